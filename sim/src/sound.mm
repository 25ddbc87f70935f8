// The sounds a tap mixes, computed into a cycle's buffers: silence, the counter and tones,
// each defined to the bit, so that tests can tell every frame from the one it should be.
#include "sim.h"

#include <math.h>

// The mix is the float sum in source order, begun with the first source's value rather
// than 0.0f, so that a lone counter's right channel keeps its -0.0 at frame 0.
static void
silence(float *f, size_t stride, bool first)
{
	if (f == nullptr)
		return;
	if (first)
		for (UInt32 i = 0; i < wfill; i++)
			f[i * stride] = 0.0f;
	else
		for (UInt32 i = 0; i < wfill; i++)
			f[i * stride] += 0.0f;	// turns -0.0 into 0.0, as the sum does
}

// Frame k0 + i is (float)((k0 + i) mod 2^24), negated on the right; 32-bit arithmetic
// suffices, as 2^24 divides 2^32.
static void
counter(float *f, size_t stride, uint64_t k0, bool right, bool first)
{
	uint32_t k = (uint32_t)k0;
	float sign = right ? -1.0f : 1.0f;

	if (f == nullptr)
		return;
	for (UInt32 i = 0; i < wfill; i++) {
		float c = sign * (float)(int32_t)((k + i) & 0xFFFFFF);
		f[i * stride] = first ? c : f[i * stride] + c;
	}
}

enum { rampmax = 16384 };		// frames a cycle of the ramp below covers
static float ramp[2 * rampmax];		// frame i of a counter that starts at 0: i, -i

// The x86-64 baseline has only 16-byte vectors, which leave this loop at twice a memcpy's
// cost; the wider units are picked at load time where the CPU has them. Not under
// ThreadSanitizer, whose runtime is not ready yet when the loader makes that pick.
#ifndef __has_feature
#define __has_feature(x) 0
#endif
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && !__has_feature(thread_sanitizer)
#define wide __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define wide
#endif

// A lone counter with left and right side by side, the usual stereo buffer: while the
// cycle does not wrap at 2^24, frame i is the ramp's plus (k, -k), exact in float as
// every value is an integer below 2^24.
wide static bool
counters(float *__restrict f, uint64_t k0)
{
	uint32_t k = (uint32_t)k0 & 0xFFFFFF;
	UInt32 n = wfill;

	if (n > rampmax || k + n > 1u << 24)
		return false;
	float l = (float)k, r = -l;
	for (UInt32 i = 0; i < n; i++) {
		f[2 * i] = ramp[2 * i] + l;
		f[2 * i + 1] = ramp[2 * i + 1] + r;
	}
	return true;
}

enum { sinebits = 12 };			// a table of 2^12 steps a turn
static double sines[(1 << sinebits) + 1];	// sin(2 pi i / 4096), the last one again sin(0)
static double slopes[1 << sinebits];		// from each step of the table to the next

// A tone's phase is a 32-bit fraction of a turn: frame k is at (k * step) mod 2^32, where
// step is hz / rate of a turn, rounded to the nearest 2^-32. Its value interpolates the
// table linearly between the two steps around the phase.
static uint32_t
step(double hz, double rate)
{
	double f = hz / rate;

	f -= floor(f);
	return (uint32_t)(uint64_t)llround(f * 4294967296.0);
}

// Made once, with simmu held, before any device runs.
void
simtables(void)
{
	if (sines[1] != 0)
		return;
	for (int i = 0; i <= 1 << sinebits; i++)
		sines[i] = sin(2 * M_PI * (i & ((1 << sinebits) - 1)) / (1 << sinebits));
	for (int i = 0; i < 1 << sinebits; i++)
		slopes[i] = sines[i + 1] - sines[i];
	for (int i = 0; i < rampmax; i++) {
		ramp[2 * i] = (float)i;
		ramp[2 * i + 1] = -(float)i;
	}
}

// Frame i of the cycle at phase ph; slopes[j] is sines[j + 1] - sines[j], as computed.
static inline float
sine(double amp, uint32_t ph)
{
	uint32_t at = ph >> (32 - sinebits);
	double frac = (double)(ph & ((1u << (32 - sinebits)) - 1)) / (1u << (32 - sinebits));

	return (float)(amp * (sines[at] + slopes[at] * frac));
}

// One loop per case, so that no test is left inside the loops.
static void
tone(const simsound &s, float *l, float *r, size_t stride, uint64_t k0, double rate, bool first)
{
	uint32_t inc = step(s.hz, rate);
	uint32_t ph = (uint32_t)(k0 * inc);
	UInt32 n = wfill;
	double amp = s.amp;

	if (l != nullptr && r != nullptr && first) {
		for (UInt32 i = 0; i < n; i++, ph += inc)
			l[i * stride] = r[i * stride] = sine(amp, ph);
		return;
	}
	if (l != nullptr && r != nullptr) {
		for (UInt32 i = 0; i < n; i++, ph += inc) {
			float a = sine(amp, ph);
			l[i * stride] += a;
			r[i * stride] += a;
		}
		return;
	}
	float *f = l != nullptr ? l : r;
	if (f != nullptr && first)
		for (UInt32 i = 0; i < n; i++, ph += inc)
			f[i * stride] = sine(amp, ph);
	else if (f != nullptr)
		for (UInt32 i = 0; i < n; i++, ph += inc)
			f[i * stride] += sine(amp, ph);
}

// The mix of the cycle that begins at frame k0, one source at a time.
void
simmix(const std::vector<simsound> &mix, float *left, float *right, uint64_t k0, double rate)
{
	size_t stride = wchans > 1 ? wchans : 1;

	if (wdenied)
		return;
	if (mix.empty()) {
		silence(left, stride, true);
		silence(right, stride, true);
	}
	if (mix.size() == 1 && mix[0].kind == sndcounter && stride == 2 && left != nullptr &&
	    right == left + 1 && counters(left, k0))
		return;
	for (size_t i = 0; i < mix.size(); i++) {
		const simsound &s = mix[i];
		if (s.kind == sndcounter) {
			counter(left, stride, k0, false, i == 0);
			counter(right, stride, k0, true, i == 0);
		} else if (s.kind == sndtone) {
			tone(s, left, right, stride, k0, rate, i == 0);
		} else {
			silence(left, stride, i == 0);
			silence(right, stride, i == 0);
		}
	}
}

