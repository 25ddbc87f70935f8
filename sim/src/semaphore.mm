// Dispatch time and semaphores.
#include "sim.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <new>
#include <string>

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
