// feed() per input layout, against a memcpy of the same bytes into the ring: feed puts each
// cycle in the ring and the writer takes it on, so the copy is all that is left to compare.
// The ring is emptied by hand between calls, as the writer would, and no writer runs. Each
// cycle's time stamp, sample and host time, follows on from the last; bm_gap's come after a
// gap of the ring.
#include "lifecycle/tap.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

static const UInt64 tick = 500;	// host clock ticks of a frame at 48 kHz: 24 MHz, as the stand-in's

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

// Each run of a benchmark starts its clock afresh: a cycle without sample time makes feed
// forget the last run's, and the ring is empty again.
static void
restart(const AudioBufferList *l)
{
	AudioTimeStamp none = {};

	rb.broke.store(0);
	feed(&none, l);
	rb.tail.store(rb.head.load());
	rb.gapout.store(rb.gapin.load());
}

// range(0): buffers, range(1): channels per buffer, range(2): frames per cycle.
static void
bm_feed(benchmark::State &state)
{
	int64_t n = state.range(2);
	AudioBufferList *l = layout(state.range(0), state.range(1), n);

	AudioTimeStamp ts = {};

	ts.mFlags = kAudioTimeStampSampleHostTimeValid;
	restart(l);
	for (auto _ : state) {
		feed(&ts, l);
		benchmark::ClobberMemory();
		rb.tail.store(rb.head.load());
		ts.mSampleTime += n;
		ts.mHostTime += n * tick;
	}
	state.SetBytesProcessed(state.iterations() * 8 * n);
	release(l);
}

// A stereo cycle of range(0) frames that comes a whole ring (4 s) after the last one ended:
// feed marks the gap, and the writer's part, taking the mark, is done by hand.
static void
bm_gap(benchmark::State &state)
{
	int64_t n = state.range(0);
	AudioBufferList *l = layout(1, 2, n);
	AudioTimeStamp ts = {};

	ts.mFlags = kAudioTimeStampSampleHostTimeValid;
	restart(l);
	feed(&ts, l);
	for (auto _ : state) {
		rb.tail.store(rb.head.load());
		rb.gapout.store(rb.gapin.load());
		ts.mSampleTime += n + rb.n;
		ts.mHostTime += (n + rb.n) * tick;
		feed(&ts, l);
		benchmark::ClobberMemory();
	}
	if (rb.broke.load() || rb.gapin.load() == 0)
		state.SkipWithError("feed marked no gap");
	state.SetBytesProcessed(state.iterations() * 8 * n);
	release(l);
}

// The same source buffer into the same places in the ring as stereo feed: each call goes on
// where the last one ended, cut in two at the ring's end.
static void
bm_memcpy(benchmark::State &state)
{
	int64_t n = state.range(0);
	AudioBufferList *l = layout(1, 2, n);

	const char *src = (const char *)l->mBuffers[0].mData;
	int64_t at = 0;

	for (auto _ : state) {
		int64_t k = std::min(n, rb.n - at);
		memcpy(rb.buf + 2 * at, src, 8 * k);
		memcpy(rb.buf, src + 8 * k, 8 * (n - k));
		at = (at + n) % rb.n;
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * 8 * n);
	release(l);
}

BENCHMARK(bm_feed)->ArgNames({"buffers", "channels", "frames"})
	->Args({1, 2, 512})->Args({1, 2, 16384})
	->Args({1, 6, 512})->Args({1, 6, 16384})
	->Args({2, 1, 512})->Args({2, 1, 16384});
BENCHMARK(bm_memcpy)->ArgNames({"frames"})->Arg(512)->Arg(16384);
BENCHMARK(bm_gap)->ArgNames({"frames"})->Arg(512)->Arg(16384);

int
main(int argc, char **argv)
{
	ringmake(&rb, 48000);
	rate = 48000;
	clocks();
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
