// feed() per input layout, against a memcpy of the same output bytes followed by the same
// single write; fd 1 points at /dev/null while a benchmark runs, so only the copy and
// one system call are left to compare.
#include "lifecycle/tap.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int saved = -1;	// the real standard output while fd 1 is /dev/null

static void
quiet(void)
{
	int fd = open("/dev/null", O_WRONLY);

	fflush(stdout);
	saved = dup(1);
	dup2(fd, 1);
	close(fd);
}

static void
loud(void)
{
	dup2(saved, 1);
	close(saved);
}

// A buffer list of nb buffers of c channels and n frames each, samples counting up.
static AudioBufferList *
layout(int nb, int c, int64_t n)
{
	AudioBufferList *l = (AudioBufferList *)malloc(offsetof(AudioBufferList, mBuffers) +
	    nb * sizeof(AudioBuffer));

	l->mNumberBuffers = nb;
	for (int b = 0; b < nb; b++) {
		float *d = (float *)malloc(4 * c * n);
		for (int64_t i = 0; i < c * n; i++)
			d[i] = (float)(b * c * n + i);
		l->mBuffers[b] = AudioBuffer{(UInt32)c, (UInt32)(4 * c * n), d};
	}
	return l;
}

static void
release(AudioBufferList *l)
{
	for (UInt32 b = 0; b < l->mNumberBuffers; b++)
		free(l->mBuffers[b].mData);
	free(l);
}

// range(0): buffers, range(1): channels per buffer, range(2): frames per cycle.
static void
bm_feed(benchmark::State &state)
{
	int64_t n = state.range(2);
	AudioBufferList *l = layout(state.range(0), state.range(1), n);

	quiet();
	for (auto _ : state) {
		feed(l);
		benchmark::ClobberMemory();
	}
	loud();
	state.SetBytesProcessed(state.iterations() * 8 * n);
	release(l);
}

// The same source buffer and the same destination, out, as stereo feed.
static void
bm_memcpy(benchmark::State &state)
{
	int64_t n = state.range(0);
	AudioBufferList *l = layout(1, 2, n);

	quiet();
	for (auto _ : state) {
		memcpy(out, l->mBuffers[0].mData, 8 * n);
		benchmark::ClobberMemory();
		if (write(1, out, 8 * n) < 0)
			state.SkipWithError("write failed");
	}
	loud();
	state.SetBytesProcessed(state.iterations() * 8 * n);
	release(l);
}

BENCHMARK(bm_feed)->ArgNames({"buffers", "channels", "frames"})
	->Args({1, 2, 512})->Args({1, 2, 16384})
	->Args({1, 6, 512})->Args({1, 6, 16384})
	->Args({2, 1, 512})->Args({2, 1, 16384});
BENCHMARK(bm_memcpy)->ArgNames({"frames"})->Arg(512)->Arg(16384);

int
main(int argc, char **argv)
{
	alloc();
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
