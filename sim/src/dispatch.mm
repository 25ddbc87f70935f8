// The dispatch subset the tool uses, served by real threads.
//
// All state is on the heap or in plain static data with static initializers, and none of
// it is ever freed or destroyed: the tool calls exit() from any thread while the others
// keep running.
#include "sim.h"

#include <Block.h>

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

static bool
onmain(void)
{
	return (pid_t)syscall(SYS_gettid) == getpid();
}

// ---- threads ----

struct start {
	void (*fn)(void *);
	void *arg;
};

static void *
run(void *p)
{
	start s = *(start *)p;
	free(p);
	s.fn(s.arg);
	return nullptr;
}

void
simthread(void (*fn)(void *), void *arg)
{
	if (fn == nullptr)
		misuse("simthread without a function");
	start *s = (start *)malloc(sizeof *s);
	if (s == nullptr)
		simdie("valdrun sim: out of memory starting a thread");
	s->fn = fn;
	s->arg = arg;

	// The new thread inherits this mask, so it never has a moment with signals open. The
	// signals a thread's own fault raises stay open, SIGPIPE and SIGXFSZ among them: on macOS
	// a write to a pipe nobody reads, or past the file-size limit, ends the process from
	// whatever thread makes it.
	sigset_t all, old;
	sigfillset(&all);
	for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGPIPE, SIGXFSZ})
		sigdelset(&all, sig);
	pthread_sigmask(SIG_BLOCK, &all, &old);

	pthread_attr_t a;
	pthread_attr_init(&a);
	pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
	pthread_t t;
	int e = pthread_create(&t, &a, run, s);
	pthread_attr_destroy(&a);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (e != 0)
		simdie(std::string("valdrun sim: cannot start a thread: ") + strerror(e));
}

// ---- queues ----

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
@interface OS_dispatch_source : NSObject <OS_dispatch_source>
@end
@implementation OS_dispatch_source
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

static void
checkqueue(dispatch_queue_s *q, const char *who)
{
	if (q == nullptr)
		misuse(std::string(who) + " with a null queue");
	if (!simqueue(qo(q)))
		misuse(std::string(who) + " with something that is not a queue");
}

const char *
simlabel(dispatch_queue_t o)
{
	dispatch_queue_s *q = qs(o);
	checkqueue(q, "simlabel");
	return q->label;
}

unsigned
simqos(dispatch_queue_t o)
{
	dispatch_queue_s *q = qs(o);
	checkqueue(q, "simqos");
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
	checkqueue(q, "dispatch_async");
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
	if (!onmain())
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
	checkqueue(q, "simsync");
	if (b == nullptr)
		misuse("simsync with a null block");
	if (q->k == MAIN && onmain())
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

// ---- signal sources ----

struct dispatch_source_type_s {
	int unused;
};
extern "C" const struct dispatch_source_type_s _dispatch_source_type_signal = {0};

struct dispatch_source_s {
	Class isa;		// OS_dispatch_source
	int signo;
	dispatch_queue_s *q;
	pthread_mutex_t m;
	dispatch_block_t handler;	// a copy, or null
	bool resumed;
	bool pending;		// a handler run is queued and has not begun
	bool missed;		// the signal came while suspended: delivered on resume
	dispatch_source_s *next;	// the sources of the same signal
	dispatch_source_s *nexts;	// every source
};

static pthread_mutex_t sm = PTHREAD_MUTEX_INITIALIZER;	// guards the lists below
static dispatch_source_s *sources;		// every source
static dispatch_source_s *bysig[_NSIG];	// sources per signal; a waiter per non-empty list

static void
fire(dispatch_source_s *s)
{
	pthread_mutex_lock(&s->m);
	if (!s->resumed || s->handler == nullptr || s->pending) {
		s->missed = s->missed || !s->resumed;
		pthread_mutex_unlock(&s->m);
		return;		// not delivering yet, or a run is already queued
	}
	s->pending = true;
	pthread_mutex_unlock(&s->m);
	dispatch_async(qo(s->q), ^{
		pthread_mutex_lock(&s->m);
		s->pending = false;
		dispatch_block_t h = nullptr;
		if (s->handler)
			h = Block_copy(s->handler);
		pthread_mutex_unlock(&s->m);
		if (h) {
			h();
			Block_release(h);
		}
	});
}

static sem_t sigready;	// posted by a signal waiter once it waits
static pthread_mutex_t dm = PTHREAD_MUTEX_INITIALIZER;	// a signal's action is done, or changed

// What a signal that came does, with dm held: a source does not take the signal's own
// action away, as on macOS, so unless the signal is ignored it ends the process (or runs
// its handler) here; then every source of it fires.
static void
deliver(int signo)
{
	sigset_t set;
	struct sigaction sa;

	sigemptyset(&set);
	sigaddset(&set, signo);
	sigaction(signo, nullptr, &sa);
	if (sa.sa_handler != SIG_IGN) {
		pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
		raise(signo);
		pthread_sigmask(SIG_BLOCK, &set, nullptr);
	}
	pthread_mutex_lock(&sm);
	dispatch_source_s *list = bysig[signo];
	pthread_mutex_unlock(&sm);
	for (dispatch_source_s *s = list; s != nullptr; s = s->next)
		fire(s);
}

static void
sigwaiter(void *p)
{
	int signo = (int)(intptr_t)p;
	char name[16];
	snprintf(name, sizeof name, "sim-signal-%d", signo);
	pthread_setname_np(pthread_self(), name);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, signo);
	sem_post(&sigready);
	for (;;) {
		siginfo_t info;
		int got = sigwaitinfo(&set, &info);
		if (got != signo)
			continue;	// EINTR
		pthread_mutex_lock(&dm);
		deliver(signo);
		pthread_mutex_unlock(&dm);
	}
}

// The process's signal(): a signal with a source is blocked, so one that came but that its
// waiter has not taken yet is pending, and setting SIG_IGN would discard it. On macOS it
// has already had its action and reached the sources by then, so it gets them here first.
extern "C" sighandler_t
signal(int signo, sighandler_t handler)
{
	struct sigaction sa, old;
	sigset_t set, pend;
	struct timespec now = {0, 0};

	memset(&sa, 0, sizeof sa);
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;	// BSD semantics, as the C library's signal() has
	sigemptyset(&set);
	pthread_mutex_lock(&dm);
	if (signo > 0 && signo < _NSIG && sigaddset(&set, signo) == 0 && sigpending(&pend) == 0 &&
	    sigismember(&pend, signo) == 1 && sigtimedwait(&set, nullptr, &now) == signo)
		deliver(signo);
	int e = sigaction(signo, &sa, &old);
	pthread_mutex_unlock(&dm);
	return e == 0 ? old.sa_handler : SIG_ERR;
}

static dispatch_source_s *
ss(dispatch_object_t o)
{
	return (dispatch_source_s *)(void *)o;
}

static void
checksource(dispatch_source_s *s, const char *who)
{
	if (s == nullptr)
		misuse(std::string(who) + " with a null source");
	pthread_mutex_lock(&sm);
	dispatch_source_s *p = sources;
	while (p != nullptr && p != s)
		p = p->nexts;
	pthread_mutex_unlock(&sm);
	if (p == nullptr)
		misuse(std::string(who) + " with something that is not a source");
}

dispatch_source_t
dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, uintptr_t mask,
    dispatch_queue_t o)
{
	dispatch_queue_s *q = qs(o);
	if (type != DISPATCH_SOURCE_TYPE_SIGNAL)
		misuse("dispatch_source_create with a source type other than "
		       "DISPATCH_SOURCE_TYPE_SIGNAL");
	if (mask != 0)
		misuse("dispatch_source_create with mask " + std::to_string(mask));
	if (handle < 1 || handle >= (uintptr_t)_NSIG || handle == SIGKILL || handle == SIGSTOP ||
	    handle == SIGSEGV || handle == SIGBUS || handle == SIGFPE || handle == SIGILL ||
	    handle == SIGABRT || handle == SIGTRAP)
		misuse("dispatch_source_create for signal " + std::to_string(handle));
	checkqueue(q, "dispatch_source_create");
	if (!onmain())
		misuse("dispatch_source_create off the main thread");
	int signo = (int)handle;

	// Blocked in the thread-group leader, the signal is kept pending even while its
	// disposition is SIG_IGN, and the waiter takes it; every stand-in thread blocks it too.
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, signo);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);

	dispatch_source_s *s = (dispatch_source_s *)calloc(1, sizeof *s);
	if (s == nullptr)
		simdie("valdrun sim: out of memory making a source");
	s->isa = [OS_dispatch_source class];
	s->signo = signo;
	s->q = q;
	pthread_mutex_init(&s->m, nullptr);
	pthread_mutex_lock(&sm);
	bool first = bysig[signo] == nullptr;
	s->next = bysig[signo];
	bysig[signo] = s;
	s->nexts = sources;
	sources = s;
	pthread_mutex_unlock(&sm);
	// The waiter is waiting before the caller goes on: a signal that comes before the caller
	// ignores it is taken (and its default action done) before the change to SIG_IGN could
	// discard it, as a kqueue on macOS sees every signal.
	if (first) {
		sem_init(&sigready, 0, 0);
		simthread(sigwaiter, (void *)(intptr_t)signo);
		while (sem_wait(&sigready) != 0)
			;
	}
	return (dispatch_source_t)(void *)s;
}

void
dispatch_source_set_event_handler(dispatch_source_t o, dispatch_block_t handler)
{
	dispatch_source_s *s = ss(o);
	checksource(s, "dispatch_source_set_event_handler");
	dispatch_block_t copy = nullptr;
	if (handler)
		copy = Block_copy(handler);
	pthread_mutex_lock(&s->m);
	dispatch_block_t old = s->handler;
	s->handler = copy;
	pthread_mutex_unlock(&s->m);
	if (old)
		Block_release(old);	// a run in progress holds its own reference
}

void
dispatch_resume(dispatch_object_t o)
{
	dispatch_source_s *s = ss(o);
	checksource(s, "dispatch_resume");
	pthread_mutex_lock(&s->m);
	bool again = s->resumed;
	bool missed = s->missed;
	s->resumed = true;
	s->missed = false;
	pthread_mutex_unlock(&s->m);
	if (again)
		misuse("dispatch_resume on a source that is not suspended");
	// As on macOS, a suspended source keeps what came and hands it over once resumed.
	if (missed)
		fire(s);
}

// ---- time and semaphores ----

dispatch_time_t
dispatch_time(dispatch_time_t when, int64_t delta)
{
	if (when == DISPATCH_TIME_FOREVER)
		return DISPATCH_TIME_FOREVER;
	uint64_t base = when == DISPATCH_TIME_NOW ? (uint64_t)simnow() : when;
	// As libdispatch: a moment past 2^63 - 1 is forever.
	if (delta >= 0)
		return base + (uint64_t)delta > (uint64_t)INT64_MAX ? DISPATCH_TIME_FOREVER : base + (uint64_t)delta;
	// A moment in the past, but never NOW, which means the moment of the wait.
	return base > (uint64_t)-(delta + 1) + 1 ? base + (uint64_t)delta : 1;
}

@interface OS_dispatch_semaphore : NSObject <OS_dispatch_semaphore>
@end

static const unsigned semmagic = 0x73656d61;	// 'sema'

// As libdispatch has it: the value, below 0 when threads wait, and a kernel semaphore that
// only a signal that finds a waiter posts, so neither call costs a system call otherwise.
// The kernel semaphore is made at the first signal or wait that needs it, allocating then,
// as libdispatch makes its kernel object lazily. The checks read the object itself, with
// no lock: the IO block signals and waits.
struct dispatch_semaphore_s {
	Class isa;			// OS_dispatch_semaphore
	unsigned magic;			// semmagic
	std::atomic<intptr_t> value;	// what is left to take; -n while n threads wait
	intptr_t orig;			// the value it was made with
	std::atomic<sem_t *> kernel;	// the waiters' wake-ups, null until the first slow path
	dispatch_semaphore_s *next;	// every semaphore
};

static pthread_mutex_t semm = PTHREAD_MUTEX_INITIALIZER;	// guards semas
static dispatch_semaphore_s *semas;	// every semaphore made, kept like every other object

@implementation OS_dispatch_semaphore
// As libdispatch traps when a semaphore goes while it is in use. The stand-in frees nothing,
// so this is only the check.
- (oneway void)release
{
	dispatch_semaphore_s *s = (dispatch_semaphore_s *)(void *)self;
	if (s->value.load() < s->orig)
		misuse("a dispatch semaphore released while its value is below its initial value");
}
@end

static dispatch_semaphore_s *
vetsem(dispatch_semaphore_t o, const char *who)
{
	dispatch_semaphore_s *s = (dispatch_semaphore_s *)(void *)o;
	if (s == nullptr)
		misuse(std::string(who) + " with a null semaphore");
	if (s->magic != semmagic)
		misuse(std::string(who) + " with something that is not a semaphore");
	return s;
}

dispatch_semaphore_t
dispatch_semaphore_create(intptr_t value)
{
	if (value < 0)
		misuse("dispatch_semaphore_create with value " + std::to_string(value));
	dispatch_semaphore_s *s = (dispatch_semaphore_s *)calloc(1, sizeof *s);
	if (s == nullptr)
		simdie("valdrun sim: out of memory making a semaphore");
	s->isa = [OS_dispatch_semaphore class];
	s->magic = semmagic;
	new (&s->value) std::atomic<intptr_t>(value);
	s->orig = value;
	new (&s->kernel) std::atomic<sem_t *>(nullptr);
	pthread_mutex_lock(&semm);
	s->next = semas;
	semas = s;
	pthread_mutex_unlock(&semm);
	return (dispatch_semaphore_t)(void *)s;
}

// The kernel semaphore, made now if no slow path has made it yet. Two threads may race to
// make it; the one that loses frees its own.
static sem_t *
kernel(dispatch_semaphore_s *s)
{
	sem_t *k = s->kernel.load();
	if (k != nullptr)
		return k;
	sem_t *mine = (sem_t *)malloc(sizeof *mine);
	if (mine == nullptr)
		simdie("valdrun sim: out of memory making a semaphore");
	sem_init(mine, 0, 0);
	if (s->kernel.compare_exchange_strong(k, mine))
		return mine;
	sem_destroy(mine);
	free(mine);
	return k;
}

bool
simsemmade(dispatch_semaphore_t o)
{
	return vetsem(o, "simsemmade")->kernel.load() != nullptr;
}

intptr_t
dispatch_semaphore_signal(dispatch_semaphore_t o)
{
	dispatch_semaphore_s *s = vetsem(o, "dispatch_semaphore_signal");
	if (s->value.fetch_add(1) + 1 > 0)
		return 0;
	sem_post(kernel(s));
	return 1;
}

static void
take(sem_t *k)
{
	while (sem_wait(k) != 0)
		;
}

intptr_t
dispatch_semaphore_wait(dispatch_semaphore_t o, dispatch_time_t timeout)
{
	dispatch_semaphore_s *s = vetsem(o, "dispatch_semaphore_wait");
	if (s->value.fetch_sub(1) - 1 >= 0)
		return 0;
	// The slow path makes the kernel semaphore first, a wait that does not wait too.
	sem_t *k = kernel(s);
	if (timeout == DISPATCH_TIME_FOREVER) {
		take(k);
		return 0;
	}
	if (timeout != DISPATCH_TIME_NOW) {
		struct timespec t = {(time_t)(timeout / NSEC_PER_SEC), (long)(timeout % NSEC_PER_SEC)};
		int r;
		while ((r = sem_clockwait(k, CLOCK_MONOTONIC, &t)) != 0 && errno == EINTR)
			;
		if (r == 0)
			return 0;
	}
	// Timed out: this waiter leaves, unless a signal has already counted it in, whose
	// wake-up is then on its way and taken.
	intptr_t v = s->value.load();
	while (v < 0)
		if (s->value.compare_exchange_weak(v, v + 1))
			return 49;	// KERN_OPERATION_TIMED_OUT, as libdispatch answers
	take(k);
	return 0;
}
