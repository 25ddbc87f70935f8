// Creating, starting, stopping and destroying out of order: each misuse is refused with
// its status and journalled with a reason; the rest goes through.
#include "ca_run.h"

#include <atomic>
#include <functional>

// The misuse cases pass null where the declarations say it must not be.
#pragma clang diagnostic ignored "-Wnonnull"

using testing::ExitedWithCode;

static std::atomic<int> calls;	// IO block calls so far

struct step {
	const char *what;
	std::function<OSStatus()> call;
	OSStatus status;
};

static AudioDeviceIOBlock
counting(void)
{
	return ^(const AudioTimeStamp *, const AudioBufferList *, const AudioTimeStamp *,
	    AudioBufferList *, const AudioTimeStamp *) {
		calls++;
	};
}

static void
order(void)
{
	world(R"({"processes": [{"pid": 4242, "object": 300}], "layout": {"frames": 48}})");
	CATapDescription *d = tapdesc({300});
	AudioObjectID tap = 0, tap2 = 0, dev = 0, dev2 = 0, spare = 0;
	AudioDeviceIOProcID proc = nullptr, proc2 = nullptr, proc3 = nullptr;
	dispatch_queue_t q = dispatch_queue_create("ca.order", nullptr);
	AudioObjectPropertyAddress fmt = {kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal, 0};
	AudioStreamBasicDescription f;
	UInt32 fsize = sizeof f;
	auto devwith = [](NSString *key, id value) {
		return @{@"name" : @"x", key : value};
	};

	std::vector<step> steps = {
		{"tap", [&] { return AudioHardwareCreateProcessTap(d, &tap); }, 0},
		{"second tap with the same UUID", [&] { return AudioHardwareCreateProcessTap(d, &spare); }, simnope},
		{"tap leaving out an unknown object", [&] { return AudioHardwareCreateProcessTap(tapdesc({12345}), &spare); }, simbadobj},
		{"tap leaving out a string", [&] {
			NSArray *strings = @[ @"300" ];
			CATapDescription *s = [[CATapDescription alloc] initStereoGlobalTapButExcludeProcesses:strings];
			return AudioHardwareCreateProcessTap(s, &spare); }, simparam},
		{"tap without description", [&] { return AudioHardwareCreateProcessTap(nil, &spare); }, simparam},
		{"tap from a dictionary", [&] { return AudioHardwareCreateProcessTap((CATapDescription *)@{}, &spare); }, simparam},
		{"tap without out pointer", [&] { return AudioHardwareCreateProcessTap(tapdesc({}), nullptr); }, simparam},
		{"second tap", [&] { return AudioHardwareCreateProcessTap(tapdesc({}), &tap2); }, 0},
		{"device", [&] { return AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)devdesc(d), &dev); }, 0},
		{"device of an unknown tap", [&] {
			return AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)devwith(@"taps",
			    @[ @{@"uid" : [[NSUUID UUID] UUIDString]} ]), &spare); }, simnope},
		{"device with an unknown key", [&] {
			return AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)devwith(@"master", @"x"), &spare); }, simparam},
		{"device with private a string", [&] {
			return AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)devwith(@"private", @"yes"), &spare); }, simparam},
		{"device with private a plain number", [&] {
			return AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)devwith(@"private", @(1u)), &spare); }, simparam},
		{"device with a tap entry not a dictionary", [&] {
			return AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)devwith(@"taps", @[ @"x" ]), &spare); }, simparam},
		{"device with a tap entry of unknown key", [&] {
			return AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)devwith(@"taps",
			    @[ @{@"uid" : [[d UUID] UUIDString], @"gain" : @YES} ]), &spare); }, simparam},
		{"device with sub-devices", [&] {
			return AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)devwith(@"subdevices", @[ @"x" ]), &spare); }, simnope},
		{"device without description", [&] { return AudioHardwareCreateAggregateDevice(nullptr, &spare); }, simparam},
		{"device without out pointer", [&] {
			return AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)devwith(@"uid", @"u"), nullptr); }, simparam},
		{"second device, no taps", [&] {
			return AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)devwith(@"uid", @"u"), &dev2); }, 0},
		{"IO proc without out pointer", [&] { return AudioDeviceCreateIOProcIDWithBlock(nullptr, dev, q, counting()); }, simparam},
		{"IO proc of an unknown device", [&] { return AudioDeviceCreateIOProcIDWithBlock(&proc3, 4242, q, counting()); }, simbadobj},
		{"IO proc of a tap", [&] { return AudioDeviceCreateIOProcIDWithBlock(&proc3, tap, q, counting()); }, simbadobj},
		{"IO proc without queue", [&] { return AudioDeviceCreateIOProcIDWithBlock(&proc3, dev, nullptr, counting()); }, simparam},
		{"IO proc without block", [&] { return AudioDeviceCreateIOProcIDWithBlock(&proc3, dev, q, nil); }, simparam},
		{"IO proc", [&] { return AudioDeviceCreateIOProcIDWithBlock(&proc, dev, q, counting()); }, 0},
		{"IO proc of the second device", [&] { return AudioDeviceCreateIOProcIDWithBlock(&proc2, dev2, q, counting()); }, 0},
		{"start with another device's proc", [&] { return AudioDeviceStart(dev, proc2); }, simnope},
		{"start with no proc", [&] { return AudioDeviceStart(dev, nullptr); }, simnope},
		{"start an unknown device", [&] { return AudioDeviceStart(4242, proc); }, simbadobj},
		{"start", [&] { return AudioDeviceStart(dev, proc); }, 0},
		{"start a running device", [&] { return AudioDeviceStart(dev, proc); }, simnope},
		{"destroy the proc of a running device", [&] { return AudioDeviceDestroyIOProcID(dev, proc); }, simnope},
		{"destroy a tap a device carries", [&] { return AudioHardwareDestroyProcessTap(tap); }, simnope},
		{"stop with another device's proc", [&] { return AudioDeviceStop(dev, proc2); }, simnope},
		{"stop an unknown device", [&] { return AudioDeviceStop(4242, proc); }, simbadobj},
		{"stop", [&] {
			while (calls < 2)
				usleep(1000);
			OSStatus st = AudioDeviceStop(dev, proc);
			int n = calls;
			usleep(20000);
			want(calls == n, "IO block ran after stop returned");
			return st; }, 0},
		{"stop a stopped device", [&] { return AudioDeviceStop(dev, proc); }, 0},
		{"destroy the proc", [&] { return AudioDeviceDestroyIOProcID(dev, proc); }, 0},
		{"destroy the proc again", [&] { return AudioDeviceDestroyIOProcID(dev, proc); }, simnope},
		{"start with a destroyed proc", [&] { return AudioDeviceStart(dev, proc); }, simnope},
		{"destroy a proc of an unknown device", [&] { return AudioDeviceDestroyIOProcID(4242, proc2); }, simbadobj},
		{"new IO proc", [&] { return AudioDeviceCreateIOProcIDWithBlock(&proc3, dev, q, counting()); }, 0},
		{"start it", [&] { return AudioDeviceStart(dev, proc3); }, 0},
		{"destroy the running device", [&] {
			while (calls < 4)
				usleep(1000);
			OSStatus st = AudioHardwareDestroyAggregateDevice(dev);
			int n = calls;
			usleep(20000);
			want(calls == n, "IO block ran after the device was destroyed");
			return st; }, 0},
		{"stop a destroyed device", [&] { return AudioDeviceStop(dev, proc3); }, simbadobj},
		{"destroy it again", [&] { return AudioHardwareDestroyAggregateDevice(dev); }, simbadobj},
		{"destroy the tap", [&] { return AudioHardwareDestroyProcessTap(tap); }, 0},
		{"format of a destroyed tap", [&] { return AudioObjectGetPropertyData(tap, &fmt, 0, nullptr, &fsize, &f); }, simbadobj},
		{"destroy the tap again", [&] { return AudioHardwareDestroyProcessTap(tap); }, simbadobj},
		{"destroy a process object as a tap", [&] { return AudioHardwareDestroyProcessTap(300); }, simbadobj},
		{"destroy a device without taps that has a proc", [&] { return AudioHardwareDestroyAggregateDevice(dev2); }, 0},
		{"destroy the second tap", [&] { return AudioHardwareDestroyProcessTap(tap2); }, 0},
	};
	for (step &s : steps) {
		OSStatus st = s.call();
		want(st == s.status, std::string(s.what) + ": status " + dec(st));
		nlohmann::json o = lastcall();
		want(o.is_object() && o["status"] == st && o.contains("misuse") == (st != 0),
		    std::string(s.what) + ": journal " + o.dump());
	}
	finish();
}

TEST(CaOrder, MisuseRefusedAndJournalled)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(order(), ExitedWithCode(0), "^$");
}
