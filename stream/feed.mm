// The IO block: each cycle's input becomes interleaved stereo frames in the ring, which the
// writer takes on to standard output. Nothing here waits on the host unless the ring is full.
#include "lifecycle/tap.h"

#include <algorithm>

static int64_t expect;		// the device frame the next cycle is expected to start at
static bool timed;		// expect holds: the last cycle had a valid sample time
static int64_t owed;		// frames of silence the stream owes the device's time, not yet marked

void
startio(void)
{
	proc = nullptr;
	dispatch_queue_attr_t attr = dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL,
	    QOS_CLASS_USER_INTERACTIVE, 0);
	dispatch_queue_t q = dispatch_queue_create("io", attr);
	check(AudioDeviceCreateIOProcIDWithBlock(&proc, agg, q,
	    ^(const AudioTimeStamp *, const AudioBufferList *in, const AudioTimeStamp *at,
		AudioBufferList *, const AudioTimeStamp *) {
		    feed(at, in);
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
// the writer if it sleeps and the latency budget is in.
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
	ringdue(&rb);
}

// The device's time of the cycle at ts, of n frames. A cycle later than the last one's end
// owes the stream silence of the gap, and the silence owed is marked before the next frames
// that enter the ring, so that the frame at stream position N stays the device's frame
// origin + N. False when the stream cannot stay true: more owed than the ring holds, a
// clock gone back, or no mark left. A time stamp without a valid sample time sets no
// expectation; the next valid one does.
static bool
keep(const AudioTimeStamp *ts, int64_t n)
{
	if (ts == nullptr || (ts->mFlags & kAudioTimeStampSampleTimeValid) == 0 ||
	    !(ts->mSampleTime > -0x1p52 && ts->mSampleTime < 0x1p52)) {
		timed = false;
	} else {
		int64_t s = (int64_t)ts->mSampleTime;
		if (timed) {
			int64_t g = s - expect;
			if (g < 0 || owed + g > rb.n)
				return false;
			owed += g;
		}
		timed = true;
		expect = s + n;
	}
	if (n == 0 || owed == 0)
		return true;
	if (!ringgap(&rb, owed))
		return false;
	owed = 0;
	return true;
}

void
feed(const AudioTimeStamp *ts, const AudioBufferList *in)
{
	UInt32 nb = in->mNumberBuffers;
	const AudioBuffer *b = nb > 0 ? &in->mBuffers[nb - 1] : nullptr;
	const float *d = b != nullptr ? (const float *)b->mData : nullptr;
	int64_t c = b != nullptr ? b->mNumberChannels : 0;
	int64_t k = c > 1 ? c : 1;
	int64_t n = d != nullptr ? b->mDataByteSize / (4 * k) : 0;
	const float *l = d;
	const AudioBuffer *lb = c < 2 && nb >= 2 ? &in->mBuffers[nb - 2] : nullptr;
	if (lb != nullptr && lb->mData != nullptr) {
		// Never read past the shorter of the two buffers.
		l = (const float *)lb->mData;
		if (n > (int64_t)(lb->mDataByteSize / 4))
			n = lb->mDataByteSize / 4;
	}
	// Once an ending has begun, or the stream has broken off, no frame enters the ring
	// (stream/end.h).
	if (feedin() && rb.broke.load() == ontime) {
		if (!keep(ts, n))
			ringbreak(&rb);
		else if (n > 0)
			fill(l, d, c, n);
	}
	feedout();
}
