// Injected failures: the named call, or the Nth, returns the status, changes nothing, and
// the journal shows that status without a misuse.
#include "ca_run.h"

#include <string.h>

using testing::ExitedWithCode;

struct failure {
	const char *world;	// the world's key that injects it, with its value
	const char *fails;	// the call of the walk below that fails, "" for none
	OSStatus want;		// what that call returns
};

static const failure failures[] = {
	{R"("fail": {"id2p": "!obj"})", "id2p", 0x216F626A},
	{R"("fail": {"piro": -1})", "piro", -1},
	{R"("fail": {"tfmt": 4294967295})", "tfmt", -1},
	{R"("fail": {"AudioObjectGetPropertyData": 2147483648})", "AudioObjectGetPropertyData", INT32_MIN},
	{R"("fail": {"AudioHardwareCreateProcessTap": "what"})", "AudioHardwareCreateProcessTap", 0x77686174},
	{R"("fail": {"AudioHardwareCreateAggregateDevice": 1852797029})", "AudioHardwareCreateAggregateDevice",
	    0x6E6F7065},
	{R"("fail": {"AudioDeviceCreateIOProcIDWithBlock": -50})", "AudioDeviceCreateIOProcIDWithBlock", -50},
	{R"("fail": {"AudioDeviceStart": "stop"})", "AudioDeviceStart", 0x73746F70},
	{R"("fail": {"AudioDeviceStop": 7})", "AudioDeviceStop", 7},
	{R"("fail": {"AudioDeviceDestroyIOProcID": -2147483648})", "AudioDeviceDestroyIOProcID", INT32_MIN},
	{R"("fail": {"AudioHardwareDestroyAggregateDevice": 1})", "AudioHardwareDestroyAggregateDevice", 1},
	{R"("fail": {"AudioHardwareDestroyProcessTap": "!dev"})", "AudioHardwareDestroyProcessTap", 0x21646576},
	// The Nth call, of every operation or of one operation or selector, in the walk's order.
	{R"("failat": {"call": 1, "status": 5})", "id2p", 5},
	{R"("failat": {"call": 3, "status": "nope"})", "AudioHardwareCreateProcessTap", 0x6E6F7065},
	{R"("failat": {"call": 11, "status": -1})", "AudioHardwareDestroyProcessTap", -1},
	{R"("failat": {"call": 12, "status": -1})", "", 0},
	{R"("failat": {"call": 3, "op": "AudioObjectGetPropertyData", "status": 4294967295})", "tfmt", -1},
	{R"("failat": {"call": 1, "op": "tfmt", "status": "!obj"})", "tfmt", 0x216F626A},
	{R"("failat": {"call": 2, "op": "piro", "status": 9})", "", 0},
	{R"("failat": {"call": 1, "op": "AudioDeviceStop", "status": 2147483648})", "AudioDeviceStop", INT32_MIN},
	{R"("failat": {"call": 1, "op": "AudioDeviceStart", "status": 6}, "fail": {"AudioDeviceStart": 3})",
	    "AudioDeviceStart", 6},
};

static const failure *cur;	// the failure under test

// The tool's calls in its order; the failing one is checked, and once it has
// failed, what it would have changed is shown unchanged.
static OSStatus
expectst(const char *op, OSStatus st)
{
	bool failing = strcmp(cur->fails, op) == 0;
	want(st == (failing ? cur->want : 0), std::string(op) + ": status " + dec(st));
	nlohmann::json o = lastcall();
	want(o.is_object() && o["status"] == st && !o.contains("misuse"), std::string(op) + ": journal " + o.dump());
	return st;
}

static void
walk(void)
{
	std::string w = std::string(R"({"processes": [{"pid": 4242, "object": 300}], )") + cur->world + "}";
	world(w.c_str());
	bool getfail = strcmp(cur->fails, "AudioObjectGetPropertyData") == 0;
	OSStatus st;
	SInt32 pid = 4242;
	UInt32 v = q32(1, kAudioHardwarePropertyTranslatePIDToProcessObject, &pid, &st);
	if (expectst(getfail ? "AudioObjectGetPropertyData" : "id2p", st) != 0) {
		want(v == 0, "id2p wrote on failure");
		finish();
	}
	v = 0xAB;
	UInt32 size = 4;
	AudioObjectPropertyAddress a = {kAudioProcessPropertyIsRunningOutput, kAudioObjectPropertyScopeGlobal, 0};
	if (expectst("piro", AudioObjectGetPropertyData(300, &a, 0, nullptr, &size, &v)) != 0) {
		want(v == 0xAB, "piro wrote on failure");
		finish();
	}
	CATapDescription *d = tapdesc({300});
	AudioObjectID tap = 77;
	if (expectst("AudioHardwareCreateProcessTap", AudioHardwareCreateProcessTap(d, &tap)) != 0) {
		want(tap == 77, "tap id written on failure");
		finish();
	}
	AudioStreamBasicDescription f, z;
	memset(&f, 0xCD, sizeof f);
	memcpy(&z, &f, sizeof f);
	size = sizeof f;
	a.mSelector = kAudioTapPropertyFormat;
	if (expectst("tfmt", AudioObjectGetPropertyData(tap, &a, 0, nullptr, &size, &f)) != 0) {
		want(memcmp(&f, &z, sizeof f) == 0 && size == sizeof f, "format written on failure");
		finish();
	}
	AudioObjectID dev = 77;
	if (expectst("AudioHardwareCreateAggregateDevice",
		AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)devdesc(d), &dev)) != 0) {
		want(dev == 77, "device id written on failure");
		want(AudioHardwareDestroyProcessTap(tap) == 0, "a device holds the tap after failing");
		finish();
	}
	AudioDeviceIOProcID proc = nullptr;
	dispatch_queue_t q = dispatch_queue_create("ca.fail", nullptr);
	if (expectst("AudioDeviceCreateIOProcIDWithBlock", AudioDeviceCreateIOProcIDWithBlock(&proc, dev, q,
		^(const AudioTimeStamp *, const AudioBufferList *, const AudioTimeStamp *, AudioBufferList *,
		    const AudioTimeStamp *) {
		})) != 0) {
		want(proc == nullptr, "proc id written on failure");
		finish();
	}
	if (expectst("AudioDeviceStart", AudioDeviceStart(dev, proc)) != 0) {
		want(AudioDeviceDestroyIOProcID(dev, proc) == 0, "the device runs after failing to start");
		finish();
	}
	if (expectst("AudioDeviceStop", AudioDeviceStop(dev, proc)) != 0) {
		want(AudioDeviceDestroyIOProcID(dev, proc) == simnope, "the device stopped after failing to");
		finish();
	}
	if (expectst("AudioDeviceDestroyIOProcID", AudioDeviceDestroyIOProcID(dev, proc)) != 0) {
		want(AudioDeviceStart(dev, proc) == 0, "the proc is gone after failing to destroy it");
		finish();
	}
	if (expectst("AudioHardwareDestroyAggregateDevice", AudioHardwareDestroyAggregateDevice(dev)) != 0) {
		want(AudioHardwareDestroyProcessTap(tap) == simnope, "the device is gone after failing");
		finish();
	}
	if (expectst("AudioHardwareDestroyProcessTap", AudioHardwareDestroyProcessTap(tap)) != 0) {
		size = sizeof f;
		a.mSelector = kAudioTapPropertyFormat;
		want(AudioObjectGetPropertyData(tap, &a, 0, nullptr, &size, &f) == 0, "the tap is gone after failing");
		finish();
	}
	want(cur->fails[0] == '\0', "nothing failed");
	finish();
}

static void
walkwith(const failure *f)
{
	cur = f;
	walk();
}

TEST(CaFail, InjectedStatusWithoutEffect)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	for (const failure &f : failures)
		EXPECT_EXIT(walkwith(&f), ExitedWithCode(0), "^$") << f.world;
}
