// The IO cycles a started device delivers: the counter sound bit for bit in each layout,
// the filler in every other slot, and the hook around each IO block call.
#include "ca_run.h"

#include <math.h>
#include <pthread.h>
#include <string.h>

#include <atomic>

using testing::ExitedWithCode;

// A case's world gives the layout and any process objects besides the three that every
// case has: 200 plays a counter (a case may replace it), 300 is the host's counter,
// which the tap leaves out, and 400 never runs.
struct layout {
	const char *what;
	const char *world;	// the world's layout, processes and anything else
	UInt32 buffers;
	UInt32 channels;
	UInt32 frames;
	std::vector<UInt32> nulls;
	std::vector<const char *> mix;	// the sounds summed, in ascending object id order
	bool denied;		// every float is 0.0
};

static const layout layouts[] = {
	{"one stereo buffer", R"("layout": {"frames": 5})", 1, 2, 5, {}, {"counter"}, false},
	{"six channels", R"("layout": {"channels": 6, "frames": 5})", 1, 6, 5, {}, {"counter"}, false},
	{"two stereo buffers", R"("layout": {"buffers": 2, "frames": 5})", 2, 2, 5, {}, {"counter"}, false},
	{"two mono buffers", R"("layout": {"buffers": 2, "channels": 1, "frames": 5})", 2, 1, 5, {}, {"counter"}, false},
	{"four mono buffers, one null", R"("layout": {"buffers": 4, "channels": 1, "frames": 5, "null": [1]})",
	    4, 1, 5, {1}, {"counter"}, false},
	{"left buffer null", R"("layout": {"buffers": 2, "channels": 1, "frames": 5, "null": [0]})",
	    2, 1, 5, {0}, {"counter"}, false},
	{"one mono buffer", R"("layout": {"channels": 1, "frames": 5})", 1, 1, 5, {}, {"counter"}, false},
	{"three zero-channel buffers", R"("layout": {"buffers": 3, "channels": 0, "frames": 5})",
	    3, 0, 5, {}, {"counter"}, false},
	{"no buffers", R"("layout": {"buffers": 0})", 0, 2, 512, {}, {"counter"}, false},
	{"counter wraps at 2^24", R"("layout": {"frames": 4194304})", 1, 2, 4194304, {}, {"counter"}, false},
	{"two counters add", R"("layout": {"frames": 5}, "processes": [{"object": 210, "sound": "counter"}])",
	    1, 2, 5, {}, {"counter", "counter"}, false},
	{"silence after a counter makes -0.0 into 0.0",
	    R"("layout": {"frames": 5}, "processes": [{"object": 210}])", 1, 2, 5, {}, {"counter", "silence"}, false},
	{"silence before a counter",
	    R"("layout": {"frames": 5}, "processes": [{"object": 150}])", 1, 2, 5, {}, {"silence", "counter"}, false},
	{"nothing running", R"("layout": {"frames": 5}, "processes": [{"object": 200, "running": false}])",
	    1, 2, 5, {}, {}, false},
	{"tone, counter, tone", R"("layout": {"buffers": 2, "channels": 1, "frames": 7}, "format": {"rate": 44100},
	    "processes": [{"object": 150, "sound": "tone:1000:0.5"}, {"object": 250, "sound": "tone:30:3000"}])",
	    2, 1, 7, {}, {"tone:1000:0.5", "counter", "tone:30:3000"}, false},
	{"after two 'piro' queries, running_after 2 plays and 3 does not",
	    R"("layout": {"frames": 5}, "processes": [{"object": 250, "running_after": 2, "sound": "counter"},
	    {"object": 260, "running_after": 3, "sound": "counter"}])",
	    1, 2, 5, {}, {"counter", "counter"}, false},
	{"permission denied", R"("layout": {"channels": 3, "frames": 5}, "permission": "denied")", 1, 3, 5, {},
	    {"counter"}, true},
	{"tone", R"("layout": {"frames": 64}, "format": {"rate": 44100},
	    "processes": [{"object": 200, "sound": "tone:1000:0.5"}])", 1, 2, 64, {}, {"tone:1000:0.5"}, false},
};

static const int ncycles = 5;

static const layout *cur;			// the layout under test
static std::atomic<int> cycles;		// IO block calls so far
static std::atomic<int> hooks;			// hook calls so far
static std::atomic<bool> inside;		// between hook(1) and hook(0)
static std::string wrong;			// what the IO block found, first finding only

extern "C" void
valdrun_sim_io(int on)
{
	if (cur == nullptr)
		return;
	if (inside.load() == (on != 0) && wrong.empty())
		wrong = "hook(" + std::to_string(on) + ") out of turn";
	inside = on != 0;
	hooks++;
}

// A tone as docs/stand-in.md defines it: a 32-bit phase, a 4096-step sine table and
// linear interpolation between its steps.
static float
tone(double hz, double amp, uint64_t k, double rate)
{
	double f = hz / rate - floor(hz / rate);
	uint32_t inc = (uint32_t)(uint64_t)llround(f * 4294967296.0);
	uint32_t ph = (uint32_t)(k * inc);
	uint32_t i = ph >> 20;
	double a = sin(2 * M_PI * i / 4096), b = sin(2 * M_PI * ((i + 1) % 4096) / 4096);
	double frac = (double)(ph & 0xFFFFF) / 1048576;
	double v = a + (b - a) * frac;
	return (float)(amp * v);
}

// One sound at frame k, as the world file defines it; rate 44100 for the tones.
static float
sound(const char *what, uint64_t k, int side)
{
	double hz, amp;
	float c = (float)(k % (1u << 24));
	if (strcmp(what, "counter") == 0)
		return side == 0 ? c : -c;
	if (sscanf(what, "tone:%lf:%lf", &hz, &amp) == 2)
		return tone(hz, amp, k, 44100);
	return 0.0f;
}

// The float sum in order, begun with the first sound's value.
static float
expect(const layout &l, uint64_t k, int side)
{
	if (l.mix.empty())
		return 0.0f;
	float v = sound(l.mix[0], k, side);
	for (size_t i = 1; i < l.mix.size(); i++)
		v += sound(l.mix[i], k, side);
	return v;
}

static bool
same(float a, float b)
{
	return memcmp(&a, &b, 4) == 0;
}

// Where frame i's left (side 0) or right (side 1) sample lives; -1 for nowhere.
static int
slot(const layout &l, int side, UInt32 *buf)
{
	if (l.buffers == 0)
		return -1;
	if (l.channels >= 2) {
		*buf = l.buffers - 1;
		return (int)l.channels - 2 + side;
	}
	if (l.buffers == 1 && side == 1)
		return -1;
	*buf = l.buffers - 2 + side + (l.buffers == 1 ? 1 : 0);
	return 0;
}

static void
check(const AudioBufferList *in, int c)
{
	const layout &l = *cur;
	size_t stride = l.channels > 1 ? l.channels : 1;
	float filler = l.denied ? 0.0f : 7777.0f;
	if (in->mNumberBuffers != l.buffers) {
		wrong = "buffer count " + std::to_string(in->mNumberBuffers);
		return;
	}
	for (UInt32 b = 0; b < l.buffers; b++) {
		const AudioBuffer &ab = in->mBuffers[b];
		bool null = std::find(l.nulls.begin(), l.nulls.end(), b) != l.nulls.end();
		if (ab.mNumberChannels != l.channels || ab.mDataByteSize != l.frames * stride * 4 ||
		    (ab.mData == nullptr) != null) {
			wrong = "buffer " + std::to_string(b) + " shaped wrong";
			return;
		}
		// The channels of this buffer that carry left and right, -1 for none.
		int ch[2] = {-1, -1};
		for (int side = 0; side < 2 && !l.denied; side++) {
			UInt32 sb;
			int s = slot(l, side, &sb);
			if (s >= 0 && sb == b)
				ch[side] = s;
		}
		const float *d = (const float *)ab.mData;
		for (size_t i = 0; d != nullptr && i < l.frames * stride; i++) {
			uint64_t k = (uint64_t)c * l.frames + i / stride;
			int at = (int)(i % stride);
			float w = at == ch[0] ? expect(l, k, 0) : at == ch[1] ? expect(l, k, 1) : filler;
			if (!same(d[i], w)) {
				wrong = "cycle " + std::to_string(c) + " buffer " + std::to_string(b) + " float " +
				    std::to_string(i) + ": " + std::to_string(d[i]) + " not " + std::to_string(w);
				return;
			}
		}
	}
}

// The processes every case has, with the case's own: object 200 replaces the first.
static nlohmann::json
procs(const nlohmann::json &w)
{
	nlohmann::json p = nlohmann::json::array({
		{{"object", 200}, {"sound", "counter"}},
		{{"object", 300}, {"pid", 4242}, {"sound", "counter"}},
		{{"object", 400}, {"running", false}, {"sound", "counter"}},
	});
	for (const nlohmann::json &e : w.value("processes", nlohmann::json::array())) {
		if (e["object"] == 200)
			p[0] = e;
		else
			p.push_back(e);
	}
	return p;
}

// A tap leaving out object 300 in a device with an IO proc on queue "ca.test"; each
// block call runs see(in, cycle, sample time), then counts the cycle. The block runs on
// the device's own IO thread: an idle queue needs no thread of its own for it.
static dispatch_queue_t q;		// the IO proc's queue
static AudioTimeStamp stamps[64];	// each of the first cycles' input time stamp

static void
device(AudioObjectID *dev, AudioDeviceIOProcID *proc,
    void (^see)(const AudioBufferList *, int, Float64))
{
	CATapDescription *d = tapdesc({300});
	AudioObjectID tap = 0;
	want(AudioHardwareCreateProcessTap(d, &tap) == 0, "no tap");
	want(AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)devdesc(d), dev) == 0, "no device");
	q = dispatch_queue_create("ca.test", nullptr);
	want(AudioDeviceCreateIOProcIDWithBlock(proc, *dev, q,
	    ^(const AudioTimeStamp *now, const AudioBufferList *in, const AudioTimeStamp *,
		AudioBufferList *, const AudioTimeStamp *) {
		    char name[16] = "";
		    pthread_getname_np(pthread_self(), name, sizeof name);
		    if (!inside && wrong.empty())
			    wrong = "block ran outside the hook";
		    if (strcmp(name, "sim-io") != 0 && wrong.empty())
			    wrong = std::string("block ran on thread ") + name;
		    if (cycles < 64)
			    stamps[cycles] = *now;
		    see(in, cycles, now->mSampleTime);
		    cycles++;
	    }) == 0, "no IO proc");
}

static void
waitfor(int n)
{
	for (int i = 0; i < 2000 && cycles < n; i++)
		usleep(5000);
}

static void
run(const layout &l)
{
	nlohmann::json j = nlohmann::json::parse(std::string(R"({"clock": "fast", "cycles": 5, )") + l.world + "}");
	j["processes"] = procs(j);
	world(j.dump().c_str());
	cur = &l;
	OSStatus st;
	for (int i = 0; i < 2; i++)
		for (const nlohmann::json &p : j["processes"])
			q32(p["object"], kAudioProcessPropertyIsRunningOutput, nullptr, &st);

	AudioObjectID dev = 0;
	AudioDeviceIOProcID proc = nullptr;
	// The pause lets the stand-in fill ahead; the list must still hold this cycle after it.
	device(&dev, &proc, ^(const AudioBufferList *in, int c, Float64 t) {
		usleep(1000);
		if (t != (Float64)c * l.frames && wrong.empty())
			wrong = "cycle " + std::to_string(c) + " sample time " + std::to_string(t);
		if (wrong.empty())
			check(in, c);
	});
	want(AudioDeviceStart(dev, proc) == 0, "not started");
	waitfor(ncycles);
	usleep(20000);
	want(AudioDeviceStop(dev, proc) == 0, "not stopped");
	want(cycles == ncycles, std::string(l.what) + ": " + std::to_string(cycles) + " cycles");
	want(hooks == 2 * ncycles, std::string(l.what) + ": " + std::to_string(hooks) + " hook calls");
	want(wrong.empty(), std::string(l.what) + ": " + wrong);
	finish();
}

TEST(CaDevice, CounterBitExactInEveryLayout)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	for (const layout &l : layouts)
		EXPECT_EXIT(run(l), ExitedWithCode(0), "^$") << l.what;
}

static const layout stereo = {"stereo", "", 1, 2, 64, {}, {"counter"}, false};

static std::atomic<bool> stopping;	// AudioDeviceStop is about to be called

// Cycle 2 lasts until well after AudioDeviceStop has been called: the stop returns once it
// has ended, no cycle runs once the stop has returned, and a new start goes on from the
// last delivered frame up to the world's cycle limit.
static void
stoprestart(void)
{
	world(R"({"clock": "fast", "cycles": 12, "layout": {"frames": 64},
	    "processes": [{"object": 200, "sound": "counter"}, {"object": 300, "sound": "counter"}]})");
	cur = &stereo;
	AudioObjectID dev = 0;
	AudioDeviceIOProcID proc = nullptr;
	device(&dev, &proc, ^(const AudioBufferList *in, int c, Float64 t) {
		for (int i = 0; c == 2 && !stopping && i < 5000; i++)
			usleep(1000);
		if (c == 2)
			usleep(50000);
		if (t != (Float64)c * 64 && wrong.empty())
			wrong = "cycle " + std::to_string(c) + " sample time " + std::to_string(t);
		if (wrong.empty())
			check(in, c);
	});
	want(AudioDeviceStart(dev, proc) == 0, "not started");
	waitfor(2);
	stopping = true;
	want(AudioDeviceStop(dev, proc) == 0, "not stopped");
	want(!inside, "a cycle runs after the stop returned");
	want(cycles == 3, std::to_string(cycles) + " cycles by the stop, not 3");
	usleep(30000);
	want(cycles == 3, std::to_string(cycles) + " cycles after the stop returned, not 3");
	want(AudioDeviceStart(dev, proc) == 0, "not restarted");
	waitfor(12);
	usleep(30000);
	want(AudioDeviceStop(dev, proc) == 0, "not stopped again");
	want(cycles == 12, std::to_string(cycles) + " cycles, not 12");
	want(hooks == 2 * cycles, std::to_string(hooks) + " hook calls");
	want(wrong.empty(), wrong);
	finish();
}

TEST(CaDevice, StopEndsCyclesAndRestartGoesOn)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(stoprestart(), ExitedWithCode(0), "^$");
}

static double
now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

// In real time, cycle i begins no sooner than i * frames / rate after the start: 240
// frames at 48 kHz are 5 ms.
static void
paced(void)
{
	static double at[8];
	world(R"({"cycles": 8, "layout": {"frames": 240}, "processes": [{"object": 300}]})");
	cur = &stereo;
	AudioObjectID dev = 0;
	AudioDeviceIOProcID proc = nullptr;
	device(&dev, &proc, ^(const AudioBufferList *, int c, Float64) {
		if (c < 8)
			at[c] = now();
	});
	double t0 = now();
	want(AudioDeviceStart(dev, proc) == 0, "not started");
	waitfor(8);
	want(AudioDeviceStop(dev, proc) == 0, "not stopped");
	want(cycles == 8, std::to_string(cycles) + " cycles, not 8");
	for (int i = 0; i < 8 && i < cycles; i++)
		want(at[i] >= t0 + i * 0.005, "cycle " + std::to_string(i) + " began " +
		    std::to_string((t0 + i * 0.005 - at[i]) * 1000) + " ms early");
	want(wrong.empty(), wrong);
	finish();
}

TEST(CaDevice, RealTimeCyclesNeverEarly)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(paced(), ExitedWithCode(0), "^$");
}

// The overload lines of the journal, in order: the frames each one skipped.
static std::vector<long>
overloads(AudioObjectID dev)
{
	std::vector<long> v;
	for (const nlohmann::json &o : journal()) {
		if (!o.contains("event"))
			continue;
		want(o["event"] == "overload" && o["device"] == dev && o.size() == 3, "odd line " + o.dump());
		v.push_back(o.value("frames", -1L));
	}
	return v;
}

static Float64 times[64];	// each delivered cycle's mSampleTime
static float lefts[64];		// and its first frame's left sample
static double ats[64];		// and when it began

// Cycle 1 outlasts the next three deadlines (10 ms cycles): they are skipped, the next
// cycle comes at its own deadline, and its sample time and its sound have moved on by
// the skipped frames, as the journal's one overload line says. Load on the machine may
// add overloads of its own; each must still agree with a jump.
static void
overload(void)
{
	world(R"({"cycles": 8, "layout": {"frames": 480},
	    "processes": [{"object": 200, "sound": "counter"}, {"object": 300, "sound": "counter"}]})");
	cur = &stereo;
	AudioObjectID dev = 0;
	AudioDeviceIOProcID proc = nullptr;
	device(&dev, &proc, ^(const AudioBufferList *in, int c, Float64 t) {
		times[c] = t;
		lefts[c] = ((const float *)in->mBuffers[0].mData)[0];
		ats[c] = now();
		if (c == 1)
			usleep(35000);
	});
	double t0 = now();
	want(AudioDeviceStart(dev, proc) == 0, "not started");
	waitfor(8);
	want(AudioDeviceStop(dev, proc) == 0, "not stopped");
	want(cycles == 8, std::to_string(cycles) + " cycles, not 8");
	std::vector<long> gaps;
	for (int c = 0; c < 8 && c < cycles; c++) {
		Float64 was = c == 0 ? -480 : times[c - 1];
		if (times[c] != was + 480)
			gaps.push_back((long)(times[c] - was - 480));
		want(lefts[c] == (float)times[c], "cycle " + std::to_string(c) + " sounds of frame " +
		    std::to_string(lefts[c]) + ", not " + std::to_string(times[c]));
		want(ats[c] >= t0 + times[c] / 48000, "cycle " + std::to_string(c) + " early");
		want((long)times[c] % 480 == 0, "cycle " + std::to_string(c) + " off the clock");
	}
	want(times[0] == 0 && times[1] == 480, "the first two cycles are not frames 0 and 480");
	want(times[2] >= 480 * 5, "cycle 2 is frame " + std::to_string(times[2]) + ", not at least 2400");
	want(gaps == overloads(dev), "the jumps are not the journal's overloads");
	want(wrong.empty(), wrong);
	finish();
}

TEST(CaDevice, OverloadSkipsTheCyclesItMissed)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(overload(), ExitedWithCode(0), "^$");
}

static int64_t
nsnow(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// The world's clock jumps, in the journal in order, move the sample time alone, not the
// sound (a jump back past sample time 0 stops there); an untimed cycle has no valid sample time, the
// others have sample and host time valid, the host time in 24 MHz ticks of the cycle's
// deadline.
static void
stamped(void)
{
	static float lefts[8];
	world(R"({"clock": "fast", "cycles": 8, "layout": {"frames": 100}, "untimed": [5],
	    "clock_jumps": [{"cycle": 2, "frames": 1000}, {"cycle": 4, "frames": -1300}, {"cycle": 4, "frames": 7},
		{"cycle": 6, "frames": -100000}],
	    "processes": [{"object": 200, "sound": "counter"}, {"object": 300, "sound": "counter"}]})");
	cur = &stereo;
	AudioObjectID dev = 0;
	AudioDeviceIOProcID proc = nullptr;
	device(&dev, &proc, ^(const AudioBufferList *in, int c, Float64) {
		lefts[c % 8] = ((const float *)in->mBuffers[0].mData)[0];
	});
	int64_t t0 = nsnow();
	want(AudioDeviceStart(dev, proc) == 0, "not started");
	waitfor(8);
	want(AudioDeviceStop(dev, proc) == 0, "not stopped");
	int64_t t1 = nsnow();
	want(cycles == 8, std::to_string(cycles) + " cycles, not 8");
	static const double frame[8] = {0, 100, 1200, 1300, 107, 207, 0, 100};
	for (int c = 0; c < 8 && c < cycles; c++) {
		const AudioTimeStamp &t = stamps[c];
		std::string at = "cycle " + std::to_string(c) + ": ";
		UInt32 flags = c == 5 ? kAudioTimeStampHostTimeValid : kAudioTimeStampSampleHostTimeValid;
		want(t.mFlags == flags, at + "flags " + std::to_string(t.mFlags));
		want(c == 5 ? isnan(t.mSampleTime) : t.mSampleTime == frame[c], at + "sample time " +
		    std::to_string(t.mSampleTime));
		want(lefts[c] == (float)(c * 100), at + "sounds of frame " + std::to_string(lefts[c]));
		// The deadline: the start, then 100 frames at 48 kHz a cycle, as the fast clock counts.
		int64_t ns = (int64_t)AudioConvertHostTimeToNanos(t.mHostTime);
		int64_t first = (int64_t)AudioConvertHostTimeToNanos(stamps[0].mHostTime);
		int64_t d = ns - first - (int64_t)(c * 100 / 48000.0 * 1e9);
		want(first >= t0 - 42 && first <= t1 && d >= -42 && d <= 42, at + "host time " +
		    std::to_string(t.mHostTime) + " is not 24 MHz ticks of the cycle's deadline");
	}
	std::vector<nlohmann::json> jumps;
	for (const nlohmann::json &o : journal())
		if (o.contains("event"))
			jumps.push_back(o);
	nlohmann::json want_ = nlohmann::json::array();
	for (long f : {1000L, -1300L, 7L, -307L})
		want_.push_back({{"event", "jump"}, {"device", dev}, {"frames", f}});
	want(nlohmann::json(jumps) == want_, "jumps " + nlohmann::json(jumps).dump());
	int64_t a = nsnow();
	UInt64 h = AudioGetCurrentHostTime();
	int64_t b = nsnow();
	int64_t hn = (int64_t)AudioConvertHostTimeToNanos(h);
	want(hn >= a - 42 && hn <= b && AudioConvertNanosToHostTime(3000000000) == 72000000,
	    "the host clock is not 24 MHz of the monotonic clock");
	want(wrong.empty(), wrong);
	finish();
}

TEST(CaDevice, TimeStampsJumpsAndHostTicks)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(stamped(), ExitedWithCode(0), "^$");
}

// The IO block runs as part of its queue: a block queued there first holds the cycle back
// (a fast clock, so that the wait is all the queue's), and the two never overlap.
static void
serialized(void)
{
	static std::atomic<bool> other;
	world(R"({"clock": "fast", "cycles": 20, "layout": {"frames": 64},
	    "processes": [{"object": 200, "sound": "counter"}, {"object": 300, "sound": "counter"}]})");
	cur = &stereo;
	AudioObjectID dev = 0;
	AudioDeviceIOProcID proc = nullptr;
	device(&dev, &proc, ^(const AudioBufferList *, int c, Float64) {
		if (other && wrong.empty())
			wrong = "cycle " + std::to_string(c) + " ran while the queue ran another block";
		ats[c % 64] = now();
	});
	static double held;
	dispatch_async(q, ^{
		other = true;
		usleep(50000);
		held = now();
		other = false;
	});
	usleep(10000);
	want(AudioDeviceStart(dev, proc) == 0, "not started");
	waitfor(20);
	want(AudioDeviceStop(dev, proc) == 0, "not stopped");
	want(cycles == 20, std::to_string(cycles) + " cycles, not 20");
	want(ats[0] >= held, "cycle 0 ran before the queued block had returned");
	want(overloads(dev).empty(), "an overload in the fast clock");
	want(wrong.empty(), wrong);
	finish();
}

TEST(CaDevice, BlockIsSerializedWithItsQueue)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(serialized(), ExitedWithCode(0), "^$");
}

struct autocase {
	const char *what;
	const char *autostart;	// the world's "autostart"
	bool tapautostart;	// the device description's
	long runms;		// the counter's running_after_ms, -1: never runs
	bool waits;		// no cycle until the counter runs
};

static const autocase autocases[] = {
	{"now", "now", true, 300, false},
	{"sound, device without tapautostart", "sound", false, 300, false},
	{"sound, something plays later", "sound", true, 300, true},
	{"sound, nothing ever plays", "sound", true, -1, true},
};

// Under "sound" the start returns at once and the first cycle comes once the tapped
// counter runs, as frame 0; a stop while the device waits returns at once.
static void
autostart(const autocase &a)
{
	nlohmann::json w = {{"autostart", a.autostart}, {"layout", {{"frames", 480}}},
	    {"processes", {{{"object", 200}, {"sound", "counter"}, {"running", a.runms >= 0}},
		{{"object", 300}, {"sound", "counter"}}}}};
	if (a.runms >= 0)
		w["processes"][0]["running_after_ms"] = a.runms;
	world(w.dump().c_str());
	double born = now();
	OSStatus st;
	q32(200, kAudioProcessPropertyIsRunningOutput, nullptr, &st);	// reads the world
	cur = &stereo;
	CATapDescription *d = tapdesc({300});
	AudioObjectID tap = 0, dev = 0;
	AudioDeviceIOProcID proc = nullptr;
	want(AudioHardwareCreateProcessTap(d, &tap) == 0, "no tap");
	NSDictionary *desc = @{
		@"name" : @"test tap",
		@"uid" : [[NSUUID UUID] UUIDString],
		@"private" : @YES,
		@"tapautostart" : a.tapautostart ? @YES : @NO,
		@"taps" : @[ @{@"uid" : [[d UUID] UUIDString]} ],
	};
	want(AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)desc, &dev) == 0, "no device");
	want(AudioDeviceCreateIOProcIDWithBlock(&proc, dev, dispatch_queue_create("ca.test", nullptr),
	    ^(const AudioTimeStamp *ts, const AudioBufferList *in, const AudioTimeStamp *,
		AudioBufferList *, const AudioTimeStamp *) {
		    if (cycles < 64) {
			    ats[cycles] = now();
			    times[cycles] = ts->mSampleTime;
			    lefts[cycles] = ((const float *)in->mBuffers[0].mData)[0];
		    }
		    cycles++;
	    }) == 0, "no IO proc");
	double t = now();
	want(AudioDeviceStart(dev, proc) == 0, "not started");
	want(now() - t < 0.1, "the start waited");
	usleep(150000);
	if (a.waits) {
		want(cycles == 0, std::to_string(cycles) + " cycles while nothing played");
	} else {
		want(cycles > 0, "no cycle at once");
		want(ats[0] - t < 0.1, "the first cycle came late");
	}
	if (a.runms < 0) {
		t = now();
		want(AudioDeviceStop(dev, proc) == 0, "not stopped");
		want(now() - t < 0.1, "the stop waited");
		usleep(50000);
		want(cycles == 0, "a cycle after the stop");
		finish();
	}
	waitfor(5);
	want(AudioDeviceStop(dev, proc) == 0, "not stopped");
	want(cycles >= 5, "no cycles once it played");
	if (a.waits) {
		want(ats[0] >= born + a.runms / 1000.0, "the first cycle came before anything played");
		want(times[0] == 0 && lefts[0] == 0, "the first cycle is not frame 0 of the counter");
	}
	finish();
}

TEST(CaDevice, AutostartWaitsForSound)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	for (const autocase &a : autocases)
		EXPECT_EXIT(autostart(a), ExitedWithCode(0), "^$") << a.what;
}
