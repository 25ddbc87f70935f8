// Property listeners and what the world makes them hear: a device's rate read and changed
// in place, a device that dies, a server that restarts and takes every tap and device with
// it; each listener call checked as strictly as the others.
#include "ca_run.h"

#include <math.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

using testing::ExitedWithCode;

static AudioObjectPropertyAddress
at(AudioObjectPropertySelector sel)
{
	return {sel, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

static Float64
nominal(AudioObjectID dev, OSStatus *st)
{
	AudioObjectPropertyAddress a = at(kAudioDevicePropertyNominalSampleRate);
	Float64 r = -1;
	UInt32 size = sizeof r;
	*st = AudioObjectGetPropertyData(dev, &a, 0, nullptr, &size, &r);
	return r;
}

static std::atomic<int> heard[3];	// notifications of 'nsrt', 'livn' and 'srst'
static std::atomic<int> cycles;		// IO block calls
static std::atomic<int> atchange;	// IO block calls when 'nsrt' was first heard

static void
count(UInt32 n, const AudioObjectPropertyAddress *a)
{
	for (UInt32 i = 0; i < n; i++) {
		if (a[i].mSelector == kAudioDevicePropertyNominalSampleRate && heard[0]++ == 0)
			atchange = cycles.load();
		heard[1] += a[i].mSelector == kAudioDevicePropertyDeviceIsAlive;
		heard[2] += a[i].mSelector == kAudioHardwarePropertyServiceRestarted;
		want(a[i].mScope == kAudioObjectPropertyScopeGlobal && a[i].mElement == 0, "address not global");
	}
}

static AudioObjectPropertyListenerBlock ear = ^(UInt32 n, const AudioObjectPropertyAddress *a) {
	count(n, a);
};

// A tap in a device with the three listeners on q, started with a block that counts.
static AudioObjectID
started(dispatch_queue_t q, AudioObjectID *tap, AudioDeviceIOProcID *proc)
{
	AudioObjectID dev = 0;
	CATapDescription *d = tapdesc({});
	[d setUUID:[NSUUID UUID]];
	want(AudioHardwareCreateProcessTap(d, tap) == 0, "tap");
	want(AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)devdesc(d), &dev) == 0, "device");
	AudioObjectPropertyAddress a[3] = {at(kAudioDevicePropertyNominalSampleRate),
	    at(kAudioDevicePropertyDeviceIsAlive), at(kAudioHardwarePropertyServiceRestarted)};
	for (int i = 0; i < 3; i++)
		want(AudioObjectAddPropertyListenerBlock(i < 2 ? dev : 1, &a[i], q, ear) == 0, "add " + dec(i));
	want(AudioDeviceCreateIOProcIDWithBlock(proc, dev, q,
		 ^(const AudioTimeStamp *, const AudioBufferList *, const AudioTimeStamp *, AudioBufferList *,
		     const AudioTimeStamp *) {
			 cycles++;
		 }) == 0, "IO proc");
	want(AudioDeviceStart(dev, *proc) == 0, "start");
	return dev;
}

static void
waitfor(std::atomic<int> &v, int n)
{
	for (int i = 0; i < 2000 && v.load() < n; i++)
		usleep(1000);
}

// 'nsrt' reads the device's rate, and from the 3rd delivered cycle on the changed one; the
// listener hears of it; the clock then runs at 16 kHz.
static void
changes(void)
{
	world(R"({"processes": [{"sound": "counter"}], "device_rate": 44100, "clock": "realtime",
	    "rate_changes": [{"cycle": 3, "rate": 16000}]})");
	dispatch_queue_t q = dispatch_queue_create("ears", nullptr);
	AudioObjectID tap;
	AudioDeviceIOProcID proc;
	OSStatus st;
	AudioObjectID dev = started(q, &tap, &proc);
	Float64 r = nominal(dev, &st);
	want(st == 0 && (r == 44100 || r == 16000), "rate before " + std::to_string(r));
	waitfor(heard[0], 1);
	want(heard[0] == 1 && atchange <= 3, "'nsrt' heard " + dec(heard[0]) + " times, at cycle " + dec(atchange));
	r = nominal(dev, &st);
	want(st == 0 && r == 16000, "rate after " + std::to_string(r));
	// 16 more cycles of 512 frames at 16 kHz take 512 ms; at 44.1 kHz they would take 186 ms.
	int c0 = cycles.load();
	usleep(300000);
	want(cycles.load() - c0 <= 11, "cycles at 16 kHz in 300 ms: " + dec(cycles.load() - c0));
	want(AudioDeviceStop(dev, proc) == 0, "stop");
	want(heard[1] == 0 && heard[2] == 0, "heard what did not happen");
	std::vector<nlohmann::json> j = journal();
	bool ev = false;
	for (const nlohmann::json &o : j)
		ev = ev || (o.value("event", "") == "rate" && o["rate"] == 16000 && o["device"] == dev);
	want(ev, "no rate event in the journal");
	finish();
}

struct ending {
	const char *name;
	const char *world;	// the world, which ends the device at a cycle
	int ear;		// which listener hears it: 1 'livn', 2 'srst'
	int cycles;		// the cycles delivered before it
	OSStatus after;		// what calls on the device and the tap answer then
	int gone;		// calls noted as gone
};

static const ending endings[] = {
	// From the 4th cycle the device is dead: 'livn' reads 0, listeners hear it, no cycle
	// comes; the object is still there, so the teardown succeeds.
	{"device dies", R"({"processes": [{"sound": "counter"}], "clock": "fast", "device_dies": 4})", 1, 4, 0, 0},
	// At the 5th cycle every tap and device is gone: 'srst' is heard, the calls on them
	// answer '!obj' noted as gone, not as misuse, and the system object's listener is
	// removed as usual.
	{"server restarts", R"({"processes": [{"sound": "counter"}], "clock": "fast", "server_restarts": 5})", 2, 5,
	    0x216F626A, 6},
};

static void
ends(const ending *e)
{
	world(e->world);
	dispatch_queue_t q = dispatch_queue_create("ears", nullptr);
	AudioObjectID tap;
	AudioDeviceIOProcID proc;
	AudioObjectID dev = started(q, &tap, &proc);
	waitfor(heard[e->ear], 1);
	usleep(50000);
	want(heard[e->ear] == 1 && cycles == e->cycles, "heard " + dec(heard[e->ear]) + ", cycles " + dec(cycles));
	OSStatus st;
	UInt32 alive = q32(dev, kAudioDevicePropertyDeviceIsAlive, nullptr, &st);
	want(st == e->after && (st != 0 || alive == 0), "'livn' reads " + dec(alive) + ", status " + dec(st));
	AudioObjectPropertyAddress a = at(kAudioDevicePropertyNominalSampleRate);
	AudioObjectPropertyAddress s = at(kAudioHardwarePropertyServiceRestarted);
	want(AudioDeviceStop(dev, proc) == e->after, "stop");
	want(AudioDeviceDestroyIOProcID(dev, proc) == e->after, "destroy IO proc");
	want(AudioObjectRemovePropertyListenerBlock(dev, &a, q, ear) == e->after, "remove 'nsrt'");
	want(AudioObjectRemovePropertyListenerBlock(1, &s, q, ear) == 0, "remove 'srst'");
	want(AudioHardwareDestroyAggregateDevice(dev) == e->after, "destroy device");
	want(AudioHardwareDestroyProcessTap(tap) == e->after, "destroy tap");
	int gone = 0;
	for (const nlohmann::json &o : journal()) {
		want(!o.contains("misuse"), "misuse: " + o.dump());
		gone += o.contains("gone");
	}
	want(gone == e->gone, "calls noted as gone: " + dec(gone));
	finish();
}

TEST(CaListen, RateChanges)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(changes(), ExitedWithCode(0), "^$");
}

TEST(CaListen, DeviceEnds)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	for (const ending &e : endings)
		EXPECT_EXIT(ends(&e), ExitedWithCode(0), "^$") << e.name;
}

// Each misuse: its status, and the journal's line with a reason; nothing is added.
struct wrong {
	const char *what;
	int object;		// 0: the device, 1: the system object, 2: the tap, 3: an unknown id
	UInt32 sel;
	UInt32 scope;
	UInt32 element;
	bool noaddr, noqueue, noblock, remove;
	OSStatus want;
};

static const wrong wrongs[] = {
	{"null address", 0, kAudioDevicePropertyNominalSampleRate, 'glob', 0, true, false, false, false, -50},
	{"scope not global", 0, kAudioDevicePropertyNominalSampleRate, 'inpt', 0, false, false, false, false, 'who?'},
	{"element not main", 0, kAudioDevicePropertyNominalSampleRate, 'glob', 1, false, false, false, false, 'who?'},
	{"'nsrt' of the system object", 1, kAudioDevicePropertyNominalSampleRate, 'glob', 0, false, false, false, false,
	    'who?'},
	{"'livn' of a tap", 2, kAudioDevicePropertyDeviceIsAlive, 'glob', 0, false, false, false, false, 'who?'},
	{"'srst' of a device", 0, kAudioHardwarePropertyServiceRestarted, 'glob', 0, false, false, false, false,
	    'who?'},
	{"a selector not notified", 0, kAudioTapPropertyFormat, 'glob', 0, false, false, false, false, 'who?'},
	{"unknown object", 3, kAudioDevicePropertyNominalSampleRate, 'glob', 0, false, false, false, false, '!obj'},
	{"null queue", 0, kAudioDevicePropertyNominalSampleRate, 'glob', 0, false, true, false, false, -50},
	{"null block", 0, kAudioDevicePropertyNominalSampleRate, 'glob', 0, false, false, true, false, -50},
	{"removing one never added", 0, kAudioDevicePropertyNominalSampleRate, 'glob', 0, false, false, false, true,
	    'nope'},
};

static void
misused(const wrong &w)
{
	world(R"({"processes": [{"sound": "counter"}]})");
	dispatch_queue_t q = dispatch_queue_create("ears", nullptr);
	AudioObjectID tap = 0, dev = 0;
	CATapDescription *d = tapdesc({});
	[d setUUID:[NSUUID UUID]];
	AudioHardwareCreateProcessTap(d, &tap);
	AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)devdesc(d), &dev);
	AudioObjectID objs[] = {dev, 1, tap, 777777};
	AudioObjectPropertyAddress a = {w.sel, w.scope, w.element};
	OSStatus st = w.remove ?
	    AudioObjectRemovePropertyListenerBlock(objs[w.object], &a, q, ear) :
	    AudioObjectAddPropertyListenerBlock(objs[w.object], w.noaddr ? nullptr : &a, w.noqueue ? nullptr : q,
		w.noblock ? (AudioObjectPropertyListenerBlock) nullptr : ear);
	want(st == w.want, "status " + dec(st));
	nlohmann::json o = lastcall();
	want(o.is_object() && o["status"] == st && o.contains("misuse"), "journal " + o.dump());
	// Nothing was added: removing it is refused in its turn.
	AudioObjectPropertyAddress good = at(kAudioDevicePropertyNominalSampleRate);
	want(AudioObjectRemovePropertyListenerBlock(dev, &good, q, ear) == 'nope', "a listener was added");
	finish();
}

TEST(CaListen, Misuse)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	for (const wrong &w : wrongs)
		EXPECT_EXIT(misused(w), ExitedWithCode(0), "^$") << w.what;
}

// Added twice is refused; a failing add adds nothing, without a misuse; a wrong data size
// for 'nsrt' (8 bytes) or 'livn' (4 bytes) is refused.
static void
edges(void)
{
	world(R"({"processes": [{"sound": "counter"}], "device_rate": "nan",
	    "fail": {"AudioObjectRemovePropertyListenerBlock": 7}})");
	dispatch_queue_t q = dispatch_queue_create("ears", nullptr);
	AudioObjectID tap = 0, dev = 0;
	CATapDescription *d = tapdesc({});
	[d setUUID:[NSUUID UUID]];
	AudioHardwareCreateProcessTap(d, &tap);
	AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)devdesc(d), &dev);
	AudioObjectPropertyAddress a = at(kAudioDevicePropertyNominalSampleRate);
	want(AudioObjectAddPropertyListenerBlock(dev, &a, q, ear) == 0, "add");
	want(AudioObjectAddPropertyListenerBlock(dev, &a, q, ear) == 'nope', "added twice");
	want(AudioObjectRemovePropertyListenerBlock(dev, &a, q, ear) == 7, "failing removal");
	nlohmann::json o = lastcall();
	want(o.is_object() && o["status"] == 7 && !o.contains("misuse"), "journal " + o.dump());
	OSStatus st;
	Float64 r = nominal(dev, &st);
	want(st == 0 && isnan(r), "a NaN device rate reads " + std::to_string(r));
	UInt32 v = 0, size = 4;
	want(AudioObjectGetPropertyData(dev, &a, 0, nullptr, &size, &v) == '!siz', "'nsrt' in 4 bytes");
	AudioObjectPropertyAddress l = at(kAudioDevicePropertyDeviceIsAlive);
	size = 8;
	want(AudioObjectGetPropertyData(dev, &l, 0, nullptr, &size, &r) == '!siz', "'livn' in 8 bytes");
	size = 8;
	want(AudioObjectGetPropertyData(tap, &a, 0, nullptr, &size, &r) == 'who?', "'nsrt' of a tap");
	finish();
}

TEST(CaListen, Edges)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(edges(), ExitedWithCode(0), "^$");
}
