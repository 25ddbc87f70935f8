// Hangs: the call the world's "hang" names never returns. Its line, with "hang" in place of
// the status, is in the journal once it has begun, and no other Core Audio call gets through
// while it hangs, as a server holding its lock lets none through.
#include "ca_run.h"

#include <atomic>
#include <thread>

using testing::ExitedWithCode;

struct hangcase {
	const char *world;	// the world's "hang" key
	const char *op;		// the call of the walk that hangs
	const char *selector;	// its selector, for a property query
};

static const hangcase hangcases[] = {
	{R"({"op": "AudioDeviceStop"})", "AudioDeviceStop", nullptr},
	{R"({"op": "AudioDeviceDestroyIOProcID", "call": 1})", "AudioDeviceDestroyIOProcID", nullptr},
	{R"({"op": "AudioObjectRemovePropertyListenerBlock"})", "AudioObjectRemovePropertyListenerBlock", nullptr},
	{R"({"op": "AudioObjectAddPropertyListenerBlock", "call": 2})", "AudioObjectAddPropertyListenerBlock",
	    "srst"},
	{R"({"op": "AudioHardwareDestroyAggregateDevice"})", "AudioHardwareDestroyAggregateDevice", nullptr},
	{R"({"op": "AudioHardwareDestroyProcessTap"})", "AudioHardwareDestroyProcessTap", nullptr},
	{R"({"op": "tfmt"})", "AudioObjectGetPropertyData", "tfmt"},
	{R"({"op": "AudioObjectGetPropertyData", "call": 2})", "AudioObjectGetPropertyData", "nsrt"},
	{R"({"op": "AudioDeviceStart"})", "AudioDeviceStart", nullptr},
};

static const hangcase *cur;		// the hang under test
static std::atomic<int> calls{0};	// the walk's calls that have returned

// A capture's calls from start to teardown, each counted once it returns.
static void
walk(void)
{
	AudioObjectPropertyAddress a = {kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal, 0};
	AudioObjectPropertyAddress nsrt = {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
	AudioObjectPropertyAddress srst = {kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal, 0};
	AudioObjectPropertyListenerBlock ear = ^(UInt32, const AudioObjectPropertyAddress *) {
	};
	dispatch_queue_t q = dispatch_queue_create("ca.hang", nullptr);
	CATapDescription *d = tapdesc({});
	AudioStreamBasicDescription f;
	AudioObjectID tap = 0, dev = 0;
	AudioDeviceIOProcID proc = nullptr;
	Float64 r;
	UInt32 size = sizeof f;

	AudioHardwareCreateProcessTap(d, &tap), calls++;
	AudioObjectGetPropertyData(tap, &a, 0, nullptr, &size, &f), calls++;
	AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)devdesc(d), &dev), calls++;
	AudioObjectAddPropertyListenerBlock(dev, &nsrt, q, ear), calls++;
	AudioObjectAddPropertyListenerBlock(1, &srst, q, ear), calls++;
	size = sizeof r;
	AudioObjectGetPropertyData(dev, &nsrt, 0, nullptr, &size, &r), calls++;
	AudioDeviceCreateIOProcIDWithBlock(&proc, dev, q,
	    ^(const AudioTimeStamp *, const AudioBufferList *, const AudioTimeStamp *, AudioBufferList *,
		const AudioTimeStamp *) {
	    }), calls++;
	AudioDeviceStart(dev, proc), calls++;
	AudioDeviceStop(dev, proc), calls++;
	AudioDeviceDestroyIOProcID(dev, proc), calls++;
	AudioObjectRemovePropertyListenerBlock(dev, &nsrt, q, ear), calls++;
	AudioHardwareDestroyAggregateDevice(dev), calls++;
	AudioHardwareDestroyProcessTap(tap), calls++;
}

// The journal's line of the hung call, null until it is there; fails after 10 s.
static nlohmann::json
hungline(void)
{
	for (int i = 0; i < 10000; i++) {
		for (const nlohmann::json &o : journal())
			if (o.contains("hang"))
				return o;
		usleep(1000);
	}
	want(false, "no call began to hang within 10 s");
	return nullptr;
}

static void
hangs(const hangcase *c)
{
	cur = c;
	world((std::string(R"({"clock": "fast", "hang": )") + c->world + "}").c_str());
	std::thread(walk).detach();
	nlohmann::json h = hungline();
	std::vector<nlohmann::json> j = journal();
	int before = calls.load();
	want(h.value("op", "") == c->op, "the hung call is " + h.dump());
	want(c->selector == nullptr || h.value("selector", "") == c->selector, "the hung query is " + h.dump());
	want(!h.contains("status"), "the hung call has a status: " + h.dump());
	want(j.back() == h || j.back().contains("event"), "a call after the hung one: " + j.back().dump());
	want((size_t)before + 1 == j.size() - std::count_if(j.begin(), j.end(),
	    [](const nlohmann::json &o) { return o.contains("event"); }),
	    "the calls returned are not those before the hung one");
	// Another thread's call waits too. What a hang does is never to return, so the moment
	// looked at is arbitrary: a call that returns does so well within it.
	std::atomic<bool> other{false};
	std::thread([&] {
		OSStatus st;
		q32(1, kAudioHardwarePropertyTranslatePIDToProcessObject, nullptr, &st);
		other = true;
	}).detach();
	usleep(300000);
	want(calls.load() == before, "the hung call returned");
	want(!other.load(), "a call got through while another hangs");
	finish();
}

TEST(CaHang, NamedCallNeverReturns)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	for (const hangcase &c : hangcases)
		EXPECT_EXIT(hangs(&c), ExitedWithCode(0), "^$") << c.world;
}

// A slow call: the one the world's "slow" names takes its time, holding the simulated sound
// system as a hang does, then returns as usual, its line marked with the time it took.
static void
slows(const char *key, const char *op, long ms)
{
	world((std::string(R"({"clock": "fast", "slow": )") + key + "}").c_str());
	struct timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	walk();
	clock_gettime(CLOCK_MONOTONIC, &t1);
	long took = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
	int marked = 0;
	for (const nlohmann::json &o : journal()) {
		want(o.contains("event") || o.value("status", -1) == 0, "a call failed: " + o.dump());
		if (o.contains("slow")) {
			marked++;
			want(o.value("op", "") == op && o["slow"] == ms, "the slow call is " + o.dump());
		}
	}
	want(marked == 1, "slow calls marked: " + std::to_string(marked));
	want(calls.load() == 13, "the walk did not return from every call");
	want(took >= ms, "the walk took " + std::to_string(took) + " ms");
	finish();
}

TEST(CaHang, SlowCallReturns)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(slows(R"({"op": "AudioDeviceStop", "ms": 300})", "AudioDeviceStop", 300), ExitedWithCode(0), "^$");
	EXPECT_EXIT(slows(R"({"op": "AudioObjectAddPropertyListenerBlock", "call": 2, "ms": 200})",
			"AudioObjectAddPropertyListenerBlock", 200),
	    ExitedWithCode(0), "^$");
}
