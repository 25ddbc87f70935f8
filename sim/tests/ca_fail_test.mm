// Injected failures: the named call returns the status, changes nothing, and the journal
// shows that status without a misuse.
#include "ca_run.h"

#include <string.h>

using testing::ExitedWithCode;

struct failure {
	const char *op;		// the key in the world's "fail"
	const char *status;	// its JSON value
	OSStatus want;		// what the call returns
};

static const failure failures[] = {
	{"id2p", "\"!obj\"", 0x216F626A},
	{"piro", "-1", -1},
	{"tfmt", "4294967295", -1},
	{"AudioObjectGetPropertyData", "2147483648", INT32_MIN},
	{"AudioHardwareCreateProcessTap", "\"what\"", 0x77686174},
	{"AudioHardwareCreateAggregateDevice", "1852797029", 0x6E6F7065},
	{"AudioDeviceCreateIOProcIDWithBlock", "-50", -50},
	{"AudioDeviceStart", "\"stop\"", 0x73746F70},
	{"AudioDeviceStop", "7", 7},
	{"AudioDeviceDestroyIOProcID", "-2147483648", INT32_MIN},
	{"AudioHardwareDestroyAggregateDevice", "1", 1},
	{"AudioHardwareDestroyProcessTap", "\"!dev\"", 0x21646576},
};

static const failure *cur;	// the failure under test

// The tool's calls in its order; the failing one is checked, and once it has
// failed, what it would have changed is shown unchanged.
static OSStatus
expectst(const char *op, OSStatus st)
{
	bool failing = strcmp(cur->op, op) == 0;
	want(st == (failing ? cur->want : 0), std::string(op) + ": status " + dec(st));
	std::vector<nlohmann::json> j = journal();
	want(!j.empty() && j.back()["status"] == st && !j.back().contains("misuse"),
	    std::string(op) + ": journal " + (j.empty() ? "" : j.back().dump()));
	return st;
}

static void
walk(void)
{
	std::string w = std::string(R"({"processes": [{"pid": 4242, "object": 300}], "fail": {")") +
	    cur->op + "\": " + cur->status + "}}";
	world(w.c_str());
	bool getfail = strcmp(cur->op, "AudioObjectGetPropertyData") == 0;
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
	want(false, "nothing failed");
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
		EXPECT_EXIT(walkwith(&f), ExitedWithCode(0), "^$") << f.op;
}
