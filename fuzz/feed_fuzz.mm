// feed() on arbitrary buffer lists. Every buffer is allocated to exactly the bytes the frame
// rules read from it (none for a buffer that must not be read), so AddressSanitizer stops any
// read beyond them; what it puts in the ring must match a reference model bit for bit. The
// ring goes on from where the last input left it, so its end cuts cycles anywhere.
#include "lifecycle/tap.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum {
	maxbufs = 8,		// most buffers in one list
	maxread = 1 << 20,	// most bytes read from one buffer, so that a run stays fast
	most = 16384,		// most frames per cycle made here: a cycle fits the ring, no writer needed
};

static const uint8_t *at;	// the input not yet decoded
static size_t left;		// its length
static float want[2 * most];	// the frames the rules give
static float got[2 * most];	// what feed put in the ring

// Missing input reads as zero bytes.
static uint32_t
take(int bytes)
{
	uint32_t v = 0;

	for (int i = 0; i < bytes; i++) {
		v |= (uint32_t)(left > 0 ? *at : 0) << (8 * i);
		if (left > 0) {
			at++;
			left--;
		}
	}
	return v;
}

// Sample bits for (seed, buffer, index): every pattern can occur, NaNs included.
static float
sample(uint32_t seed, int b, uint64_t i)
{
	uint64_t z = ((uint64_t)seed << 40) ^ ((uint64_t)b << 32) ^ i;
	float f;

	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	uint32_t u = (uint32_t)(z ^ (z >> 31));
	memcpy(&f, &u, 4);
	return f;
}

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
	ringmake(&rb, 0);	// a ring of one cycle
	rate = 48000;
	clocks();
	return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	uint32_t ch[maxbufs], sz[maxbufs];
	bool null[maxbufs];
	uint64_t need[maxbufs] = {0};
	uint64_t n = 0;

	at = data;
	left = size;
	int nb = take(1) % (maxbufs + 1);
	uint32_t seed = take(1);
	for (int b = 0; b < nb; b++) {
		uint32_t f = take(1);
		null[b] = f & 1;
		ch[b] = f & 2 ? take(4) : take(1);
		sz[b] = f & 4 ? take(4) : take(2);
	}

	// The rules: the last buffer's count and stride, and what is read from which buffer.
	int last = nb - 1, prev = nb - 2;
	if (nb > 0 && !null[last]) {
		uint64_t c = ch[last];
		uint64_t k = c > 1 ? c : 1;
		n = sz[last] / (4 * k);
		if (n > most) {
			sz[last] = (uint32_t)(most * 4 * k + sz[last] % (4 * k));
			n = most;
		}
		if (c >= 2 && n * c * 4 > maxread) {
			sz[last] %= maxread + 1;
			n = sz[last] / (4 * k);
		}
		if (c >= 2) {
			need[last] = n * c * 4;
		} else {
			if (nb >= 2 && !null[prev]) {
				if (n > sz[prev] / 4)
					n = sz[prev] / 4;
				need[prev] = n * 4;
			}
			need[last] = n * 4;
		}
	}

	size_t lsize = offsetof(AudioBufferList, mBuffers) + nb * sizeof(AudioBuffer);
	AudioBufferList *list = (AudioBufferList *)malloc(lsize);
	list->mNumberBuffers = nb;
	for (int b = 0; b < nb; b++) {
		float *d = null[b] ? nullptr : (float *)malloc(need[b]);
		for (uint64_t i = 0; i < need[b] / 4; i++)
			d[i] = sample(seed, b, i);
		list->mBuffers[b] = AudioBuffer{ch[b], sz[b], d};
	}

	for (uint64_t i = 0; i < n; i++) {
		uint64_t c = ch[last];
		if (c >= 2) {
			want[2 * i] = sample(seed, last, i * c + c - 2);
			want[2 * i + 1] = sample(seed, last, i * c + c - 1);
		} else {
			bool other = nb >= 2 && !null[prev];
			want[2 * i] = sample(seed, other ? prev : last, i);
			want[2 * i + 1] = sample(seed, last, i);
		}
	}

	int64_t t = rb.tail.load();
	feed(nullptr, list);
	int64_t h = rb.head.load();
	if (h - t != (int64_t)n) {
		fprintf(stderr, "feed put %lld frames in the ring, the rules give %llu\n", (long long)(h - t),
		    (unsigned long long)n);
		abort();
	}
	for (int64_t i = 0; i < h - t; i++)
		memcpy(got + 2 * i, rb.buf + 2 * ((t + i) % rb.n), 8);
	rb.tail = h;
	if (memcmp(got, want, 8 * n) != 0) {
		fprintf(stderr, "feed put other samples in the ring than the rules give\n");
		abort();
	}

	for (int b = 0; b < nb; b++)
		free(list->mBuffers[b].mData);
	free(list);
	return 0;
}
