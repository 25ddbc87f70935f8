// The world file: what a bad one says before the stand-in stops, and the defaults.
#include "ca_run.h"

using testing::ExitedWithCode;

struct badworld {
	const char *text;	// the file, or null for one that does not exist
	const char *says;	// what standard error must match, after the file's name
};

static const badworld bads[] = {
	{nullptr, "cannot read: No such file"},
	{R"({"processes": [)", "not valid JSON"},
	{"[1, 2]", "not an object"},
	{R"({"bogus": 1})", "bogus: unknown key"},
	{R"({"processes": [{"pid": 5}, {"runing": true}]})", "processes\\[1\\]\\.runing: unknown key"},
	{R"({"processes": {}})", "processes: not an array"},
	{R"({"processes": [{"pid": "5"}]})", "processes\\[0\\]\\.pid: not an integer"},
	{R"({"processes": [{"pid": 2147483648}]})", "processes\\[0\\]\\.pid: out of range"},
	{R"({"processes": [{"object": 1}]})", "processes\\[0\\]\\.object: reserved"},
	{R"({"processes": [{"object": 0}]})", "processes\\[0\\]\\.object: reserved"},
	{R"({"processes": [{"object": 7}, {"object": 7}]})", "processes\\[1\\]\\.object: another process"},
	{R"({"processes": [{"running": 1}]})", "processes\\[0\\]\\.running: not true or false"},
	{R"({"processes": [{"running_after": -1}]})", "processes\\[0\\]\\.running_after: out of range"},
	{R"({"processes": [{"appears_after": 1.5}]})", "processes\\[0\\]\\.appears_after: not an integer"},
	{R"({"processes": [{"sound": "noise"}]})", "processes\\[0\\]\\.sound: not \"silence\""},
	{R"({"processes": [{"sound": "tone:"}]})", "processes\\[0\\]\\.sound: not"},
	{R"({"processes": [{"sound": "tone:440:x"}]})", "processes\\[0\\]\\.sound: not"},
	{R"({"processes": [{"sound": "tone:inf"}]})", "processes\\[0\\]\\.sound: not"},
	{R"({"live_pids": "yes"})", "live_pids: not true or false"},
	{R"({"format": {"rate": "fast"}})", "format\\.rate: not a number"},
	{R"({"format": {"id": "lpc"}})", "format\\.id: not a four-character code"},
	{R"({"format": {"id": 1819304813}})", "format\\.id: not a string"},
	{R"({"format": {"bits": 4294967296}})", "format\\.bits: out of range"},
	{R"({"format": {"depth": 32}})", "format\\.depth: unknown key"},
	{R"({"layout": {"null": [1]}})", "layout\\.null\\[0\\]: out of range"},
	{R"({"layout": {"buffers": 0, "null": [0]}})", "layout\\.null\\[0\\]: there are no buffers"},
	{R"({"layout": {"channels": 65536, "frames": 65536}})", "layout: more than 1 GiB"},
	{R"({"layout": {"frames": -1}})", "layout\\.frames: out of range"},
	// 50 million one-frame buffers: 1 GB of entries and data, 2.4 GB as allocated.
	{R"({"layout": {"buffers": 50000000, "channels": 1, "frames": 1}})", "layout: more than 1 GiB"},
	{R"({"processes": [{"running_after_ms": -1}]})", "processes\\[0\\]\\.running_after_ms: out of range"},
	{R"({"autostart": "later"})", R"(autostart: not "now" or "sound")"},
	{R"({"clock": "slow"})", R"(clock: not "realtime" or "fast")"},
	{R"({"cycles": true})", "cycles: not an integer"},
	{R"({"permission": "maybe"})", R"(permission: not "granted" or "denied")"},
	{R"({"fail": []})", "fail: not an object"},
	{R"({"fail": {"AudioDeviceFly": 1}})", "fail\\.AudioDeviceFly: not a Core Audio function"},
	{R"({"fail": {"AudioDeviceStart": 4294967296}})", "fail\\.AudioDeviceStart: out of range"},
	{R"({"fail": {"AudioDeviceStart": -2147483649}})", "fail\\.AudioDeviceStart: out of range"},
	{R"({"fail": {"id2p": "!ob"}})", "fail\\.id2p: not a four-character code"},
	{R"({"fail": {"piro": 1.0}})", "fail\\.piro: not an integer"},
	{R"({"fail": {"srst": 1}})", "fail\\.srst: not a Core Audio function"},
	{R"({"device_rate": "44100"})", "device_rate: not a number"},
	{R"({"rate_changes": {}})", "rate_changes: not an array"},
	{R"({"rate_changes": [{"cycle": 3}]})", "rate_changes\\[0\\]: needs \"cycle\" and \"rate\""},
	{R"({"rate_changes": [{"cycle": 3, "rate": 1, "when": 2}]})", "rate_changes\\[0\\]\\.when: unknown key"},
	{R"({"rate_changes": [{"cycle": -1, "rate": 1}]})", "rate_changes\\[0\\]\\.cycle: out of range"},
	{R"({"rate_changes": [{"cycle": 5, "rate": 1}, {"cycle": 4, "rate": 2}]})",
	    "rate_changes\\[1\\]\\.cycle: before the change"},
	{R"({"rate_changes": [{"cycle": 5, "rate": "fast"}]})", "rate_changes\\[0\\]\\.rate: not a number"},
	{R"({"clock_jumps": {}})", "clock_jumps: not an array"},
	{R"({"clock_jumps": [{"cycle": 3}]})", "clock_jumps\\[0\\]: needs \"cycle\" and \"frames\""},
	{R"({"clock_jumps": [{"cycle": 3, "frames": 0}]})", "clock_jumps\\[0\\]\\.frames: 0 is no jump"},
	{R"({"clock_jumps": [{"cycle": 3, "frames": 1.5}]})", "clock_jumps\\[0\\]\\.frames: not an integer"},
	{R"({"clock_jumps": [{"cycle": 5, "frames": 1}, {"cycle": 4, "frames": 2}]})",
	    "clock_jumps\\[1\\]\\.cycle: before the jump"},
	{R"({"untimed": 3})", "untimed: not an array"},
	{R"({"untimed": [-1]})", "untimed\\[0\\]: out of range"},
	{R"({"device_dies": -1})", "device_dies: out of range"},
	{R"({"server_restarts": "now"})", "server_restarts: not an integer"},
	{R"({"failat": {"call": 1}})", R"(failat: needs "call" and "status")"},
	{R"({"failat": {"call": 0, "status": 1}})", R"(failat\.call: out of range)"},
	{R"({"failat": {"call": 1, "status": 1, "op": "srst"}})", R"(failat\.op: not a Core Audio function)"},
	{R"({"failat": {"call": 1, "status": "!ob"}})", R"(failat\.status: not a four-character code)"},
	{R"({"failat": {"call": 1, "status": 1, "times": 2}})", R"(failat\.times: unknown key)"},
	{R"({"hang": {"call": 1}})", R"(hang: needs "op")"},
	{R"({"hang": {"op": "AudioDeviceStop", "call": 0}})", R"(hang\.call: out of range)"},
	{R"({"hang": {"op": "srst"}})", R"(hang\.op: not a Core Audio function)"},
	{R"({"slow": {"op": "AudioDeviceStop"}})", R"(slow: needs "op" and "ms")"},
	{R"({"slow": {"op": "AudioDeviceStop", "ms": -1}})", R"(slow\.ms: out of range)"},
	{R"({"slow": {"op": "AudioDeviceStop", "ms": 5, "call": 0}})", R"(slow\.call: out of range)"},
	{R"({"slow": {"op": "AudioDeviceStop", "ms": 5, "for": 1}})", R"(slow\.for: unknown key)"},
	{R"({"hang": {"op": "AudioDeviceStop", "status": 1}})", R"(hang\.status: unknown key)"},
	{R"({"hang": "AudioDeviceStop"})", R"(hang: not an object)"},
};

static void
load(const char *text)
{
	if (text != nullptr) {
		world(text);
	} else {
		setenv("VALDRUN_SIM_WORLD", "/nonexistent/ca_world.json", 1);
		unsetenv("VALDRUN_SIM_JOURNAL");
	}
	OSStatus st;
	SInt32 pid = 1;
	q32(kAudioObjectSystemObject, kAudioHardwarePropertyTranslatePIDToProcessObject, &pid, &st);
	want(false, "the world loaded");
	finish();
}

TEST(CaWorld, BadFileStopsNamingTheFileAndKey)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	for (const badworld &b : bads) {
		std::string re = std::string("^valdrun sim: [^ ]+: ") + b.says;
		EXPECT_EXIT(load(b.text), ExitedWithCode(97), re) << (b.text ? b.text : "(no file)");
	}
}

// A file without end is refused once past the limit, not read until memory runs out.
static void
endless(void)
{
	setenv("VALDRUN_SIM_WORLD", "/dev/zero", 1);
	unsetenv("VALDRUN_SIM_JOURNAL");
	OSStatus st;
	q32(100, kAudioProcessPropertyIsRunningOutput, nullptr, &st);
	want(false, "the world loaded");
	finish();
}

TEST(CaWorld, EndlessFileIsRefused)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(endless(), ExitedWithCode(97), "^valdrun sim: /dev/zero: larger than 16 MiB\n$");
}

// The stop message is exactly one line.
static void
oneline(void)
{
	world(R"({"cycles": 1, "bogus": 2})");
	OSStatus st;
	q32(kAudioObjectSystemObject, kAudioProcessPropertyIsRunningOutput, nullptr, &st);
}

TEST(CaWorld, StopMessageIsOneLine)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(oneline(), ExitedWithCode(97), "^valdrun sim: [^ ]+: bogus: unknown key\n$");
}

// The default world: live PIDs, two apps, and the stated format.
static void
defaults(void)
{
	world(nullptr);
	OSStatus st;
	SInt32 me = getpid();
	UInt32 o = q32(kAudioObjectSystemObject, kAudioHardwarePropertyTranslatePIDToProcessObject, &me, &st);
	want(st == 0 && o >= 1000, "own PID gives no live object: " + std::to_string(o));
	want(q32(100, kAudioProcessPropertyIsRunningOutput, nullptr, &st) == 1 && st == 0, "app 100 not running");
	want(q32(101, kAudioProcessPropertyIsRunningOutput, nullptr, &st) == 1 && st == 0, "app 101 not running");
	q32(102, kAudioProcessPropertyIsRunningOutput, nullptr, &st);
	want(st == simbadobj, "a third app exists");
	AudioObjectID tap = 0;
	want(AudioHardwareCreateProcessTap(tapdesc({o}), &tap) == 0, "no tap");
	AudioStreamBasicDescription f;
	UInt32 size = sizeof f;
	AudioObjectPropertyAddress a = {kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal, 0};
	want(AudioObjectGetPropertyData(tap, &a, 0, nullptr, &size, &f) == 0, "no format");
	want(f.mSampleRate == 48000 && f.mFormatID == kAudioFormatLinearPCM && f.mFormatFlags == 9 &&
	    f.mBitsPerChannel == 32 && f.mChannelsPerFrame == 2 && f.mBytesPerFrame == 8 &&
	    f.mBytesPerPacket == 8 && f.mFramesPerPacket == 1 && f.mReserved == 0, "wrong default format");
	finish();
}

TEST(CaWorld, DefaultWorld)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(defaults(), ExitedWithCode(0), "^$");
}
