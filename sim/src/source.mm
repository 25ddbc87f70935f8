// Signal sources: each signal with a source is blocked everywhere and taken by a waiter
// thread of its own, which does the signal's action and fires the sources.
#include "sim.h"

#include <Block.h>

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>

#include <string>

// Each object is an Objective-C object, as on macOS: its first word is its class.
@interface OS_dispatch_source : NSObject <OS_dispatch_source>
@end
@implementation OS_dispatch_source
@end

struct dispatch_source_type_s {
	int unused;
};
extern "C" const struct dispatch_source_type_s _dispatch_source_type_signal = {0};

struct dispatch_source_s {
	Class isa;		// OS_dispatch_source
	int signo;
	dispatch_queue_t q;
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
	dispatch_async(s->q, ^{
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
	if (type != DISPATCH_SOURCE_TYPE_SIGNAL)
		misuse("dispatch_source_create with a source type other than "
		       "DISPATCH_SOURCE_TYPE_SIGNAL");
	if (mask != 0)
		misuse("dispatch_source_create with mask " + std::to_string(mask));
	if (handle < 1 || handle >= (uintptr_t)_NSIG || handle == SIGKILL || handle == SIGSTOP ||
	    handle == SIGSEGV || handle == SIGBUS || handle == SIGFPE || handle == SIGILL ||
	    handle == SIGABRT || handle == SIGTRAP)
		misuse("dispatch_source_create for signal " + std::to_string(handle));
	simcheckqueue(o, "dispatch_source_create");
	if (!simonmain())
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
	s->q = o;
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
