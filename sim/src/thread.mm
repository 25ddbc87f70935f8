// The stand-in's threads, and which thread is the process's main one.
#include "sim.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

bool
simonmain(void)
{
	return (pid_t)syscall(SYS_gettid) == getpid();
}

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
