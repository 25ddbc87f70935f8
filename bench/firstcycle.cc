// Preloaded into valdrun-tap by e2e: keeps the deadline of the device's first IO cycle, in
// ns on CLOCK_MONOTONIC, in the 8-byte file VALDRUN_BENCH_CYCLE names; every later
// deadline follows from it. The stand-in's IO thread waits for each cycle's deadline with
// pthread_cond_timedwait and then brackets the IO block with valdrun_sim_io(1) and (0), so
// the last time a thread waited for when it first enters the block is that deadline.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

using timedwait = int (*)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *);
static timedwait real;		// libc's pthread_cond_timedwait
static int64_t *first;		// the mapped file, null when none is named
static __thread int64_t waited __attribute__((tls_model("initial-exec")));	// this thread's last deadline

__attribute__((constructor)) static void
map(void)
{
	real = (timedwait)dlsym(RTLD_NEXT, "pthread_cond_timedwait");
	const char *path = getenv("VALDRUN_BENCH_CYCLE");
	if (path == nullptr)
		return;
	int fd = open(path, O_RDWR);
	if (fd < 0)
		return;
	void *p = mmap(nullptr, sizeof *first, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	close(fd);
	if (p != MAP_FAILED)
		first = (int64_t *)p;
}

extern "C" {

int
pthread_cond_timedwait(pthread_cond_t *cv, pthread_mutex_t *m, const struct timespec *at)
{
	waited = (int64_t)at->tv_sec * 1000000000 + at->tv_nsec;
	return real(cv, m, at);
}

void
valdrun_sim_io(int entering)
{
	if (entering && first != nullptr && *first == 0)
		*first = waited;
}

}
