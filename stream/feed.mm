// The IO block: each cycle's input becomes interleaved stereo frames in the ring, which the
// writer takes on to standard output. Nothing here waits on the host unless the ring is full.
#include "lifecycle/tap.h"

#include <algorithm>

#include <math.h>

static double fpt;		// frames per host clock tick at the header's rate
static bool fine;		// a tick is at most a frame: the host clock can tell frames apart
static UInt64 blankt;		// host clock ticks of blankms
static double sexp;		// the sample time the next cycle is expected to start at
static bool timed;		// sexp holds: the last cycle had a valid sample time
static UInt64 hlast;		// the last cycle's host time
static int64_t nlast;		// and its frames
static bool hosted;		// hlast holds: the last cycle had a valid host time
static bool waited;		// feed waited for the host to make room in the ring since the last cycle began
static int odd;			// cycles in a row whose host time says another rate than their frames
static int64_t pend;		// silence the last such cycle may owe, if the next one is true to its frames
static UInt64 blank;		// the host time of the first of the cycles without time or frames, 0 for none
static int64_t owed;		// frames of silence the stream owes the device's time, not yet marked

// The host clock's units at the header's rate: before the device starts. Where a tick is
// longer than a frame (rates above the host clock's), host time cannot judge frames.
void
clocks(void)
{
	fpt = (double)rate / (double)AudioConvertNanosToHostTime(1000000000);
	fine = fpt <= 1;
	blankt = AudioConvertNanosToHostTime(blankms * NSEC_PER_MSEC);
}

void
startio(void)
{
	proc = nullptr;
	dispatch_queue_attr_t attr = dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL,
	    QOS_CLASS_USER_INTERACTIVE, 0);
	dispatch_queue_t q = dispatch_queue_create("io", attr);
	clocks();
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
			waited = true;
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

// The nearest whole number of frames to f, which is more than tol.
static int64_t
whole(double f)
{
	return (int64_t)(f + 0.5);
}

// The frames the device skipped before this cycle, from the host time's gap gh and, where
// sok, the sample time's gs, each in frames past the last cycle's end: where the host time
// passed, the sample time gives the silence if it agrees, else the host time does. A sample
// time that moves alone was moved (a new origin, another rate, drift): nothing is skipped.
// A cycle that lasted other than its frames while the sample time follows them is either
// a pause the sample time stood through or frames at another rate than the header's: one
// that lasted more than 96 times its frames (beyond the ratio of any two rates a Mac runs,
// 8 to 768 kHz) is a pause; a shorter one owes its silence only if the next cycle is true
// to its frames, and a second in a row means another rate: -1.
static int64_t
judge(double gh, bool sok, double gs)
{
	int64_t late = pend;

	pend = 0;
	if (fabs(gh) > tol && sok && fabs(gs) <= tol) {
		if (++odd == 2)
			return -1;
		if (gh < 96.0 * (double)nlast) {
			pend = gh > tol ? whole(gh) : 0;
			return late;
		}
	} else {
		odd = 0;
	}
	if (gh <= tol)
		return late;
	if (sok && fabs(gs - gh) <= tol + gh / 1000)
		return late + whole(gs);
	return late + whole(gh);
}

// What passed since the last cycle: the silence it owes, or -1 when the stream cannot stay
// true, with the cause in *c. Without a valid host time the sample time alone tells, and
// one gone back ends the stream.
static int64_t
passed(const AudioTimeStamp *ts, bool hok, bool sok, int *c)
{
	double gs = sok && timed ? ts->mSampleTime - sexp : 0;

	*c = crate;
	if (hok && hosted)
		return judge((double)(int64_t)(ts->mHostTime - hlast) * fpt - (double)nlast, sok && timed, gs);
	odd = 0;
	pend = 0;
	*c = cback;
	if (gs < -tol)
		return -1;
	return gs > tol ? whole(gs) : 0;
}

// The common cycle: both clocks valid and held at the last cycle, following on from its end
// by the sample time and within tol by the host time, nothing owed or pending. True once
// it is kept, as hold would keep it; else false, and nothing changed.
static bool
prompt(const AudioTimeStamp *ts, int64_t n)
{
	if (ts == nullptr || (~ts->mFlags & kAudioTimeStampSampleHostTimeValid) != 0 || !fine ||
	    !hosted || !timed || pend != 0 || owed != 0 || ts->mSampleTime != sexp || sexp >= 0x1p53)
		return false;
	if (fabs((double)(int64_t)(ts->mHostTime - hlast) * fpt - (double)nlast) > tol)
		return false;
	odd = 0;
	blank = 0;
	hlast = ts->mHostTime;
	nlast = n;
	sexp += (double)n;
	waited = false;
	return true;
}

// The device's time of the cycle at ts, of n frames: 0 when the stream stays true, else
// the cause of its end. Time that passed without frames is owed as silence, marked before
// the next frames that enter the ring (or at once once it is hush frames long), so that the
// frame at stream position N stays the device's frame origin + N. A gap that follows feed
// waiting for the host may be as long as the ring, another one afar rings. Cycles with
// neither time nor frames end the stream once they have lasted 2 s. Out of line, so that
// keep's common path sets up no frame for it.
__attribute__((noinline)) static int
hold(const AudioTimeStamp *ts, int64_t n)
{
	bool hok = fine && ts != nullptr && (ts->mFlags & kAudioTimeStampHostTimeValid) != 0;
	bool sok = ts != nullptr && (ts->mFlags & kAudioTimeStampSampleTimeValid) != 0 &&
	    ts->mSampleTime > -0x1p53 && ts->mSampleTime < 0x1p53;
	int c = 0;

	if (!hok && !sok && n == 0) {
		UInt64 now = AudioGetCurrentHostTime();
		if (blank == 0)
			blank = now;
		return now - blank >= blankt ? cblank : 0;
	}
	blank = 0;
	int64_t g = passed(ts, hok, sok, &c);
	if (g < 0)
		return c;
	if (g > 0 && owed + g > (waited ? rb.n : afar * rb.n))
		return waited ? cslow : cidle;
	owed += g;
	hosted = hok;
	hlast = hok ? ts->mHostTime : 0;
	nlast = n;
	timed = sok;
	sexp = sok ? ts->mSampleTime + (double)n : 0;
	waited = false;
	if (owed == 0 || (n == 0 && owed < hush))
		return 0;
	if (!ringgap(&rb, owed))
		return cmarks;
	owed = 0;
	return 0;
}

// The device's time of the cycle at ts, as hold judges it, the common cycle in few steps.
// Kept out of feed's body: inlined there, it cost the conversion loops more than itself.
__attribute__((noinline)) static int
keep(const AudioTimeStamp *ts, int64_t n)
{
	if (prompt(ts, n))
		return 0;
	return hold(ts, n);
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
		int why = keep(ts, n);
		if (why != 0)
			ringbreak(&rb, why);
		else if (n > 0)
			fill(l, d, c, n);
	}
	feedout();
}
