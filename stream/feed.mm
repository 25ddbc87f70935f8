// The IO block: each cycle's input becomes interleaved stereo frames in the ring, which the
// writer takes on to standard output. Nothing here waits on the host unless the ring is full.
#include "lifecycle/tap.h"

#include <algorithm>

void
startio(void)
{
	proc = nullptr;
	dispatch_queue_attr_t attr = dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL,
	    QOS_CLASS_USER_INTERACTIVE, 0);
	dispatch_queue_t q = dispatch_queue_create("velmo", attr);
	check(AudioDeviceCreateIOProcIDWithBlock(&proc, agg, q,
	    ^(const AudioTimeStamp *, const AudioBufferList *in, const AudioTimeStamp *,
		AudioBufferList *, const AudioTimeStamp *) {
		    feed(in);
	    }), "The tap reader");
	check(AudioDeviceStart(agg, proc), "Starting the tap");
}

// Frames from to from + n - 1 of the cycle into dst, interleaved: d is the last buffer's
// data, c its channel count, l the left buffer's data when the buffers hold one channel.
static void
conv(const float *l, const float *d, int64_t c, int64_t from, int64_t n, float *dst)
{
	if (c == 2) {
		// Plain stereo is a straight copy, which the compiler turns into vector moves.
		d += 2 * from;
		for (int64_t i = 0; i < n; i++) {
			dst[2 * i] = d[2 * i];
			dst[2 * i + 1] = d[2 * i + 1];
		}
	} else if (c > 2) {
		// Both samples are loaded before either is stored: the compiler cannot rule out that
		// dst overlaps the input, and this order lets it move each frame as one 8-byte unit.
		const float *s = d + (c - 2) + from * c;
		for (int64_t i = 0; i < n; i++) {
			float lv = s[i * c];
			float rv = s[i * c + 1];
			dst[2 * i] = lv;
			dst[2 * i + 1] = rv;
		}
	} else {
		l += from;
		d += from;
		for (int64_t i = 0; i < n; i++) {
			dst[2 * i] = l[i];
			dst[2 * i + 1] = d[i];
		}
	}
}

// Puts the cycle's n frames in the ring, in the pieces its end cuts them into, then wakes
// the writer if it sleeps.
static void
fill(const float *l, const float *d, int64_t c, int64_t n)
{
	for (int64_t done = 0; done < n;) {
		int64_t k;
		float *at = ringspace(&rb, &k);
		if (k == 0) {
			if (!ringroom(&rb, &ending))
				break;
			continue;
		}
		k = std::min(k, n - done);
		conv(l, d, c, done, k, at);
		done += k;
		ringput(&rb, k);
	}
	ringwake(&rb);
}

void
feed(const AudioBufferList *in)
{
	UInt32 nb = in->mNumberBuffers;
	if (nb == 0)
		return;
	const AudioBuffer *b = &in->mBuffers[nb - 1];
	const float *d = (const float *)b->mData;
	if (d == nullptr)
		return;
	int64_t c = b->mNumberChannels;
	int64_t k = c > 1 ? c : 1;
	int64_t n = b->mDataByteSize / (4 * k);
	if (n > cap)
		n = cap;
	const float *l = d;
	const AudioBuffer *lb = c < 2 && nb >= 2 ? &in->mBuffers[nb - 2] : nullptr;
	if (lb != nullptr && lb->mData != nullptr) {
		// Never read past the shorter of the two buffers.
		l = (const float *)lb->mData;
		if (n > (int64_t)(lb->mDataByteSize / 4))
			n = lb->mDataByteSize / 4;
	}
	if (n == 0)
		return;
	// Once an ending has begun no frame enters the ring (stream/ring.h).
	feeding.store(1);
	if (ending.load() == 0)
		fill(l, d, c, n);
	feeding.store(0);
}
