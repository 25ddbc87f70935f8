// Preloaded into valdrun-tap by e2e: the time spent inside the IO block, apart from the
// stand-in's own work between cycles, written at exit to the file named by VALDRUN_IOTIME.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double entered;	// when the current IO block call began
static double inside;	// seconds spent in IO block calls
static long cycles;	// IO block calls

static double
now(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

// Called by the stand-in on the IO thread around each IO block call.
extern "C" void
valdrun_sim_io(int entering)
{
	if (entering) {
		entered = now();
		cycles++;
	} else {
		inside += now() - entered;
	}
}

__attribute__((destructor)) static void
report(void)
{
	const char *path = getenv("VALDRUN_IOTIME");
	FILE *f = path != nullptr ? fopen(path, "w") : nullptr;

	if (f == nullptr)
		return;
	fprintf(f, "%ld %.9f\n", cycles, inside);
	fclose(f);
}
