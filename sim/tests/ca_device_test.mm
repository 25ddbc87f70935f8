// The IO cycles a started device delivers: the counter sound bit for bit in each layout,
// the filler in every other slot, and the hook around each IO block call.
#include "ca_run.h"

#include <math.h>
#include <pthread.h>
#include <string.h>

#include <atomic>

using testing::ExitedWithCode;

enum { onecounter, twocounters, denied, tone };

struct layout {
	const char *what;
	const char *world;	// the world's layout and anything beyond the processes
	UInt32 buffers;
	UInt32 channels;
	UInt32 frames;
	std::vector<UInt32> nulls;
	int mix;		// what the mix slots hold
};

static const layout layouts[] = {
	{"one stereo buffer", R"("layout": {"frames": 5})", 1, 2, 5, {}, onecounter},
	{"six channels", R"("layout": {"channels": 6, "frames": 5})", 1, 6, 5, {}, onecounter},
	{"two stereo buffers", R"("layout": {"buffers": 2, "frames": 5})", 2, 2, 5, {}, onecounter},
	{"two mono buffers", R"("layout": {"buffers": 2, "channels": 1, "frames": 5})", 2, 1, 5, {}, onecounter},
	{"four mono buffers, one null", R"("layout": {"buffers": 4, "channels": 1, "frames": 5, "null": [1]})",
	    4, 1, 5, {1}, onecounter},
	{"left buffer null", R"("layout": {"buffers": 2, "channels": 1, "frames": 5, "null": [0]})",
	    2, 1, 5, {0}, onecounter},
	{"one mono buffer", R"("layout": {"channels": 1, "frames": 5})", 1, 1, 5, {}, onecounter},
	{"three zero-channel buffers", R"("layout": {"buffers": 3, "channels": 0, "frames": 5})",
	    3, 0, 5, {}, onecounter},
	{"no buffers", R"("layout": {"buffers": 0})", 0, 2, 512, {}, onecounter},
	{"counter wraps at 2^24", R"("layout": {"frames": 4194304})", 1, 2, 4194304, {}, onecounter},
	{"two counters add", R"("layout": {"frames": 5}, "processes": [{"object": 210, "sound": "counter"}])",
	    1, 2, 5, {}, twocounters},
	{"permission denied", R"("layout": {"channels": 3, "frames": 5}, "permission": "denied")", 1, 3, 5, {}, denied},
	{"tone", R"("layout": {"frames": 64}, "format": {"rate": 44100},
	    "processes": [{"object": 200, "sound": "tone:1000:0.5"}])", 1, 2, 64, {}, tone},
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

static float
expect(int mix, uint64_t k, int side)
{
	float c = (float)(k % (1u << 24));
	switch (mix) {
	case onecounter:
		return side == 0 ? c : -c;
	case twocounters:
		return side == 0 ? c + c : -c + -c;
	case tone:
		return (float)(0.5 * sin(2 * M_PI * 1000 * (double)k / 44100));
	}
	return 0.0f;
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
	float filler = l.mix == denied ? 0.0f : 7777.0f;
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
		for (int side = 0; side < 2 && l.mix != denied; side++) {
			UInt32 sb;
			int s = slot(l, side, &sb);
			if (s >= 0 && sb == b)
				ch[side] = s;
		}
		const float *d = (const float *)ab.mData;
		for (size_t i = 0; d != nullptr && i < l.frames * stride; i++) {
			uint64_t k = (uint64_t)c * l.frames + i / stride;
			int at = (int)(i % stride);
			float w = at == ch[0] ? expect(l.mix, k, 0) : at == ch[1] ? expect(l.mix, k, 1) : filler;
			if (!same(d[i], w)) {
				wrong = "cycle " + std::to_string(c) + " buffer " + std::to_string(b) + " float " +
				    std::to_string(i) + ": " + std::to_string(d[i]) + " not " + std::to_string(w);
				return;
			}
		}
	}
}

static void
run(const layout &l)
{
	std::string w = std::string(R"({"clock": "fast", "cycles": 5, )") + l.world + "}";
	// The processes the layouts share: a counter, a host counter the tap leaves out,
	// and a counter that never runs.
	nlohmann::json j = nlohmann::json::parse(w);
	nlohmann::json p = nlohmann::json::array({
		{{"object", 200}, {"sound", "counter"}},
		{{"object", 300}, {"pid", 4242}, {"sound", "counter"}},
		{{"object", 400}, {"running", false}, {"sound", "counter"}},
	});
	if (j.contains("processes")) {
		if (j["processes"][0]["object"] == 200)
			p[0] = j["processes"][0];
		else
			p.push_back(j["processes"][0]);
	}
	j["processes"] = p;
	world(j.dump().c_str());
	cur = &l;

	CATapDescription *d = tapdesc({300});
	AudioObjectID tap = 0, dev = 0;
	AudioDeviceIOProcID proc = nullptr;
	want(AudioHardwareCreateProcessTap(d, &tap) == 0, "no tap");
	want(AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)devdesc(d), &dev) == 0, "no device");
	dispatch_queue_t q = dispatch_queue_create("ca.test", nullptr);
	want(AudioDeviceCreateIOProcIDWithBlock(&proc, dev, q,
	    ^(const AudioTimeStamp *, const AudioBufferList *in, const AudioTimeStamp *,
		AudioBufferList *, const AudioTimeStamp *) {
		    char name[16] = "";
		    pthread_getname_np(pthread_self(), name, sizeof name);
		    if (!inside && wrong.empty())
			    wrong = "block ran outside the hook";
		    if (strcmp(name, "ca.test") != 0 && wrong.empty())
			    wrong = std::string("block ran on thread ") + name;
		    if (wrong.empty())
			    check(in, cycles);
		    cycles++;
	    }) == 0, "no IO proc");
	want(AudioDeviceStart(dev, proc) == 0, "not started");
	for (int i = 0; i < 2000 && cycles < ncycles; i++)
		usleep(5000);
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
