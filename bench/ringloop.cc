// The physical limit of a real-time capture whose timed thread never blocks on the pipe: at
// each 512-frame deadline of a 48 kHz clock, from T0 on (ns on CLOCK_MONOTONIC), a timed
// thread copies one cycle of frames, 4 KiB, into a ring of 4 s and wakes a writer thread,
// which writes what the ring holds to the pipe, until the reader goes away.
//   ringloop T0
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

enum { cyclen = 8 * 512, ringn = 375 * cyclen };	// a cycle's bytes; 4 s of them at 48 kHz
static char cycle[cyclen];		// one cycle of stereo float frames
static char ring[ringn];		// what the writer has yet to write
static std::atomic<unsigned long> head;	// bytes put into the ring
static std::atomic<unsigned long> tail;	// bytes written from it
static sem_t wake;			// posted once a cycle

static void *
writer(void *)
{
	pthread_setname_np(pthread_self(), "writer");
	for (;;) {
		while (sem_wait(&wake) != 0 && errno == EINTR)
			;
		unsigned long h = head.load(std::memory_order_acquire);
		unsigned long t = tail.load(std::memory_order_relaxed);
		while (t < h) {
			unsigned long at = t % ringn, n = h - t < ringn - at ? h - t : ringn - at;
			ssize_t w = write(1, ring + at, n);
			if (w < 0 && errno != EINTR)
				exit(0);
			if (w > 0)
				tail.store(t += (unsigned long)w, std::memory_order_release);
		}
	}
}

int
main(int argc, char **argv)
{
	struct timespec at;
	pthread_t w;

	if (argc != 2)
		return 2;
	long long t0 = atoll(argv[1]);
	signal(SIGPIPE, SIG_IGN);
	memset(cycle, 0, sizeof cycle);
	sem_init(&wake, 0, 0);
	if (pthread_create(&w, nullptr, writer, nullptr) != 0)
		return 1;
	for (long i = 0;; i++) {
		long long ns = t0 + i * 512 * 1000000000LL / 48000;
		at.tv_sec = (time_t)(ns / 1000000000);
		at.tv_nsec = (long)(ns % 1000000000);
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0)
			;
		// A full ring drops the cycle, as a timed thread that must not wait would.
		unsigned long h = head.load(std::memory_order_relaxed);
		if (h - tail.load(std::memory_order_acquire) > ringn - cyclen)
			continue;
		memcpy(ring + h % ringn, cycle, cyclen);
		head.store(h + cyclen, std::memory_order_release);
		sem_post(&wake);
	}
}
