// Dispatch queues, served by real threads: serial queues, the global queues and the main
// queue, and the stand-in's way to run a block as part of a queue and wait.
#include "sim.h"

#include <Block.h>

#include <pthread.h>
#include <stdlib.h>

#include <string>

enum kind { SERIAL, GLOBAL, MAIN };

// Each object is an Objective-C object, as on macOS: its first word is its class.
@interface OS_dispatch_queue : NSObject <OS_dispatch_queue>
@end
@implementation OS_dispatch_queue
@end
@interface OS_dispatch_queue_attr : NSObject <OS_dispatch_queue_attr>
@end
@implementation OS_dispatch_queue_attr
@end

struct node {
	dispatch_block_t block;	// a copy, released after it has run; null for a caller's turn
	bool *turn;		// a caller's turn: set once the queue is the caller's
	node *next;
};

struct dispatch_queue_s {
	Class isa;		// OS_dispatch_queue
	kind k;
	char *label;		// heap copy
	unsigned qos;
	pthread_mutex_t m;
	pthread_cond_t cv;
	node *head, *tail;
	bool busy;		// serial: a block of the queue runs, on the worker or on a caller
	bool started;		// serial: the worker runs
	pthread_t worker;	// serial: valid once started
	dispatch_queue_s *nextq;	// every queue, for simqueue
};

struct dispatch_queue_attr_s {
	Class isa;		// OS_dispatch_queue_attr, set at first use
	unsigned qos;
};

static const unsigned qoses[] = {0x21, 0x19, 0x15, 0x11, 0x09, 0x00};
static dispatch_queue_attr_s attrs[6] = {{nil, 0x21}, {nil, 0x19}, {nil, 0x15}, {nil, 0x11},
    {nil, 0x09}, {nil, 0x00}};

static int
qosindex(unsigned long qos)
{
	for (int i = 0; i < 6; i++)
		if (qoses[i] == qos)
			return i;
	return -1;
}

static pthread_mutex_t qm = PTHREAD_MUTEX_INITIALIZER;	// guards the lists below
static dispatch_queue_s *queues;			// every queue made, newest first
static dispatch_queue_s *globals[6];			// by qosindex; [5] unused
static dispatch_queue_s *mainq;

static dispatch_queue_s *
newqueue(kind k, const char *label, unsigned qos)	// with qm held
{
	dispatch_queue_s *q = (dispatch_queue_s *)calloc(1, sizeof *q);
	if (q == nullptr || (q->label = strdup(label ? label : "")) == nullptr)
		simdie("valdrun sim: out of memory making a queue");
	q->isa = [OS_dispatch_queue class];
	q->k = k;
	q->qos = qos;
	pthread_mutex_init(&q->m, nullptr);
	pthread_cond_init(&q->cv, nullptr);
	q->nextq = queues;
	queues = q;
	return q;
}

// The API's object types and the structures behind them.
static dispatch_queue_s *
qs(dispatch_queue_t q)
{
	return (dispatch_queue_s *)(void *)q;
}

static dispatch_queue_t
qo(dispatch_queue_s *q)
{
	return (dispatch_queue_t)(void *)q;
}

bool
simqueue(dispatch_queue_t o)
{
	dispatch_queue_s *q = qs(o);
	pthread_mutex_lock(&qm);
	dispatch_queue_s *p = queues;
	while (p != nullptr && p != q)
		p = p->nextq;
	pthread_mutex_unlock(&qm);
	return q != nullptr && p != nullptr;
}

void
simcheckqueue(dispatch_queue_t o, const char *who)
{
	if (o == nullptr)
		misuse(std::string(who) + " with a null queue");
	if (!simqueue(o))
		misuse(std::string(who) + " with something that is not a queue");
}

const char *
simlabel(dispatch_queue_t o)
{
	dispatch_queue_s *q = qs(o);
	simcheckqueue(o, "simlabel");
	return q->label;
}

unsigned
simqos(dispatch_queue_t o)
{
	dispatch_queue_s *q = qs(o);
	simcheckqueue(o, "simqos");
	return q->qos;
}

dispatch_queue_attr_t
dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr, dispatch_qos_class_t qos,
    int relpri)
{
	if (attr != DISPATCH_QUEUE_SERIAL)
		misuse("dispatch_queue_attr_make_with_qos_class on an attribute other than "
		       "DISPATCH_QUEUE_SERIAL");
	int i = qosindex(qos);
	if (i < 0)
		misuse("dispatch_queue_attr_make_with_qos_class with QoS class " + std::to_string(qos));
	if (relpri < -15 || relpri > 0)
		misuse("dispatch_queue_attr_make_with_qos_class with relative priority " +
		    std::to_string(relpri));
	pthread_mutex_lock(&qm);
	attrs[i].isa = [OS_dispatch_queue_attr class];
	pthread_mutex_unlock(&qm);
	return (dispatch_queue_attr_t)(void *)&attrs[i];
}

dispatch_queue_t
dispatch_queue_create(const char *label, dispatch_queue_attr_t a)
{
	dispatch_queue_attr_s *attr = (dispatch_queue_attr_s *)(void *)a;
	unsigned qos = QOS_CLASS_UNSPECIFIED;
	if (attr != nullptr) {
		if (attr < &attrs[0] || attr >= &attrs[6])
			misuse("dispatch_queue_create with an unknown attribute");
		qos = attr->qos;
	}
	pthread_mutex_lock(&qm);
	dispatch_queue_s *q = newqueue(SERIAL, label, qos);
	pthread_mutex_unlock(&qm);
	return qo(q);
}

dispatch_queue_t
dispatch_get_global_queue(intptr_t identifier, uintptr_t flags)
{
	static const char *const names[] = {
		"com.apple.root.user-interactive-qos", "com.apple.root.user-initiated-qos",
		"com.apple.root.default-qos", "com.apple.root.utility-qos",
		"com.apple.root.background-qos",
	};
	if (flags != 0)
		misuse("dispatch_get_global_queue with flags " + std::to_string(flags));
	int i = qosindex((unsigned long)identifier);
	if (identifier < 0 || i < 0)
		misuse("dispatch_get_global_queue with identifier " + std::to_string(identifier));
	if (i == 5)
		i = 2;	// QOS_CLASS_UNSPECIFIED, or the legacy DISPATCH_QUEUE_PRIORITY_DEFAULT
	pthread_mutex_lock(&qm);
	if (globals[i] == nullptr)
		globals[i] = newqueue(GLOBAL, names[i], qoses[i]);
	dispatch_queue_s *q = globals[i];
	pthread_mutex_unlock(&qm);
	return qo(q);
}

dispatch_queue_t
dispatch_get_main_queue(void)
{
	pthread_mutex_lock(&qm);
	if (mainq == nullptr)
		mainq = newqueue(MAIN, "com.apple.main-thread", QOS_CLASS_UNSPECIFIED);
	dispatch_queue_s *q = mainq;
	pthread_mutex_unlock(&qm);
	return qo(q);
}

static void
push(dispatch_queue_s *q, dispatch_block_t copy, bool *turn)
{
	node *n = (node *)malloc(sizeof *n);
	if (n == nullptr)
		simdie("valdrun sim: out of memory queueing a block");
	n->block = copy;
	n->turn = turn;
	n->next = nullptr;
	// the caller holds q->m
	if (q->tail)
		q->tail->next = n;
	else
		q->head = n;
	q->tail = n;
	pthread_cond_broadcast(&q->cv);
}

// The next block once no other block of q runs; with q->m held. A caller's turn is
// handed over here, and the queue stays busy until that caller is done.
static dispatch_block_t
pop(dispatch_queue_s *q)
{
	for (;;) {
		while (q->head == nullptr || q->busy)
			pthread_cond_wait(&q->cv, &q->m);
		node *n = q->head;
		q->head = n->next;
		if (q->head == nullptr)
			q->tail = nullptr;
		dispatch_block_t b = n->block;
		q->busy = true;
		if (b == nullptr) {
			*n->turn = true;
			pthread_cond_broadcast(&q->cv);
		}
		free(n);
		if (b != nullptr)
			return b;
	}
}

// Runs q's blocks one after another, for good.
[[noreturn]] static void
drain(dispatch_queue_s *q)
{
	for (;;) {
		pthread_mutex_lock(&q->m);
		dispatch_block_t b = pop(q);
		pthread_mutex_unlock(&q->m);
		b();
		Block_release(b);
		pthread_mutex_lock(&q->m);
		q->busy = false;
		pthread_mutex_unlock(&q->m);
	}
}

static void
serve(void *p)
{
	dispatch_queue_s *q = (dispatch_queue_s *)p;
	if (q->k == SERIAL && q->label[0] != 0) {
		char name[16];
		strncpy(name, q->label, 15);
		name[15] = 0;
		pthread_setname_np(pthread_self(), name);
	}
	pthread_mutex_lock(&q->m);
	q->worker = pthread_self();
	pthread_mutex_unlock(&q->m);
	drain(q);
}

static void
runonce(void *p)	// a global queue's block, on its own thread
{
	pthread_setname_np(pthread_self(), "sim-global");	// not the name of the thread that made it
	dispatch_block_t b = (dispatch_block_t)p;
	b();
	Block_release(b);
}

void
dispatch_async(dispatch_queue_t o, dispatch_block_t block)
{
	dispatch_queue_s *q = qs(o);
	simcheckqueue(o, "dispatch_async");
	if (block == nullptr)
		misuse("dispatch_async with a null block");
	dispatch_block_t copy = Block_copy(block);
	if (q->k == GLOBAL) {
		simthread(runonce, (void *)copy);
		return;
	}
	pthread_mutex_lock(&q->m);
	push(q, copy, nullptr);
	bool start = q->k == SERIAL && !q->started;
	q->started = q->started || start;
	pthread_mutex_unlock(&q->m);
	if (start)
		simthread(serve, q);
}

// As dispatch_sync does on macOS: on a serial queue the block runs on the calling
// thread, as part of the queue, once what was queued before it has run; on an idle queue
// at once, with no other thread involved and nothing allocated.
void
simcall(dispatch_queue_t o, dispatch_block_t b)
{
	dispatch_queue_s *q = qs(o);
	bool turn = false;

	// q is the queue of an IO proc, vetted when the proc was made. A global queue runs
	// blocks side by side, on the caller's thread; the main queue's run on the main thread.
	if (q->k == GLOBAL) {
		b();
		return;
	}
	if (q->k == MAIN) {
		simsync(o, b);
		return;
	}
	pthread_mutex_lock(&q->m);
	if (q->busy || q->head != nullptr) {
		if (q->started && pthread_equal(q->worker, pthread_self()))
			misuse(std::string("simcall onto queue \"") + q->label + "\" from its own block");
		push(q, nullptr, &turn);
		bool start = !q->started;
		q->started = true;
		if (start)
			simthread(serve, q);
		while (!turn)
			pthread_cond_wait(&q->cv, &q->m);
	}
	q->busy = true;
	pthread_mutex_unlock(&q->m);
	b();
	pthread_mutex_lock(&q->m);
	q->busy = false;
	if (q->head != nullptr)
		pthread_cond_broadcast(&q->cv);
	pthread_mutex_unlock(&q->m);
}

void
dispatch_main(void)
{
	if (!simonmain())
		misuse("dispatch_main off the main thread");
	drain(qs(dispatch_get_main_queue()));
}

// The caller waits on its own stack; the block signals it when b has returned.
struct waiter {
	pthread_mutex_t m;
	pthread_cond_t cv;
	bool done;
};

void
simsync(dispatch_queue_t o, dispatch_block_t b)
{
	dispatch_queue_s *q = qs(o);
	simcheckqueue(o, "simsync");
	if (b == nullptr)
		misuse("simsync with a null block");
	if (q->k == MAIN && simonmain())
		misuse("simsync onto the main queue from the main thread");
	if (q->k == SERIAL) {
		pthread_mutex_lock(&q->m);
		bool self = q->started && pthread_equal(q->worker, pthread_self());
		pthread_mutex_unlock(&q->m);
		if (self)
			misuse(std::string("simsync onto queue \"") + q->label + "\" from its own thread");
	}
	waiter w = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, false};
	waiter *wp = &w;
	dispatch_async(o, ^{
		b();
		pthread_mutex_lock(&wp->m);
		wp->done = true;
		pthread_cond_signal(&wp->cv);
		pthread_mutex_unlock(&wp->m);
	});
	pthread_mutex_lock(&w.m);
	while (!w.done)
		pthread_cond_wait(&w.cv, &w.m);
	pthread_mutex_unlock(&w.m);
}
