// The physical limit of a real-time capture: a loop that wakes at each 512-frame deadline
// of a 48 kHz clock, from T0 on (ns on CLOCK_MONOTONIC), and writes one cycle of frames,
// 4 KiB, until the reader goes away.
//   refloop T0
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char cycle[8 * 512];	// one cycle of stereo float frames

int
main(int argc, char **argv)
{
	struct timespec at;

	if (argc != 2)
		return 2;
	long long t0 = atoll(argv[1]);
	signal(SIGPIPE, SIG_IGN);
	memset(cycle, 0, sizeof cycle);
	for (long i = 0;; i++) {
		long long ns = t0 + i * 512 * 1000000000LL / 48000;
		at.tv_sec = (time_t)(ns / 1000000000);
		at.tv_nsec = (long)(ns % 1000000000);
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0)
			;
		if (write(1, cycle, sizeof cycle) < 0)
			return 0;
	}
}
