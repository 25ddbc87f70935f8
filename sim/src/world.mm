// The simulated world: its processes, the tap's format, the shape and pace of IO cycles,
// and the failures to inject. Read once from the file VALDRUN_SIM_WORLD names.
#include "sim.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <set>

using nlohmann::json;

std::vector<simproc *> *wprocs;		// process objects in ascending id order
bool wlive;				// unlisted live PIDs get process objects
AudioStreamBasicDescription wfmt;	// what 'tfmt' answers
double wpace;				// frames per second of the clock and the tones
double wrate;				// what a device's 'nsrt' reads at first
std::vector<simchange> *wchanges;	// in-place rate changes, in cycle order
int64_t wdies;				// the cycle from which a device is dead, -1 for never
int64_t wrestarts;			// the cycle at which the server restarts, -1 for never
std::vector<simjump> *wjumps;		// jumps of a device's clock, in cycle order
std::set<int64_t> *wuntimed;		// cycles whose time stamp has no valid sample time
std::vector<simskip> *wskips;		// skips and pauses, in cycle order
std::vector<simblank> *wblanks;		// runs of cycles without data, in cycle order
double wppm;				// the sample time runs this much faster than the frames, per million
double wjitter;				// frames of jitter each time stamp may have, either way
double wcount;				// the rate the sample time counts at, 0 for the device's
UInt32 wvary;				// frames a cycle holds more or fewer than its time step, in turn
UInt32 wfill;				// frames the buffers hold and the mix fills: wframes + wvary
bool whosted = true;			// time stamps have a valid host time
UInt32 wbufs;				// buffers per IO cycle
UInt32 wchans;				// channels per buffer
UInt32 wframes;				// frames per IO cycle
std::vector<bool> *wnull;		// per buffer: its data pointer is null
bool wfast;				// cycles back to back instead of in real time
int64_t wcycles;			// cycles a device delivers, -1 for no limit
bool wdenied;				// no recording permission: every sample is 0
bool wsound;				// "tapautostart" holds IO back until a tapped process runs
void (*whook)(int);			// valdrun_sim_io, if a test library has one
pthread_mutex_t simmu = PTHREAD_MUTEX_INITIALIZER;	// guards all the simulated state

static std::map<std::string, OSStatus> *fails;	// operation -> status it returns instead
static int64_t atcall;			// "failat": the call it fails, counted from 1; 0 for none
static std::string atop;		// counting only this operation's or selector's calls, "" for all
static OSStatus atstatus;		// the status that call returns
static int64_t counted;			// calls counted towards atcall so far
static bool armed;			// the call under way is the one failat fails
static int64_t hangcall;		// "hang": the call of hangop that never returns, from 1; 0 for none
static std::string hangop;		// the operation or selector whose calls it counts
static int64_t hangs;			// calls counted towards hangcall so far
static bool hanging;			// the call under way is the one that hangs
static int64_t slowcall;		// "slow": the call of slowop that takes slowms, from 1; 0 for none
static std::string slowop;		// the operation or selector whose calls it counts
static int64_t slowms;			// how long that call takes, ms
static int64_t slows;			// calls counted towards slowcall so far
static bool slowing;			// the call under way is the slow one, not yet slept
static uint64_t nextid;			// the next id simnewid hands out
static const char *path;		// the world file, null for the default world
static int64_t born;			// when the world was read, ns on CLOCK_MONOTONIC
static bool hasrate;			// the world gives "device_rate"
static pthread_once_t once = PTHREAD_ONCE_INIT;

static const char *const ops[] = {
	"AudioObjectGetPropertyData", "AudioHardwareCreateProcessTap",
	"AudioHardwareDestroyProcessTap", "AudioHardwareCreateAggregateDevice",
	"AudioHardwareDestroyAggregateDevice", "AudioDeviceCreateIOProcIDWithBlock",
	"AudioDeviceStart", "AudioDeviceStop", "AudioDeviceDestroyIOProcID",
	"AudioObjectAddPropertyListenerBlock", "AudioObjectRemovePropertyListenerBlock",
	"id2p", "piro", "tfmt", "nsrt", "livn",
};

[[noreturn]] static void
bad(const std::string &key, const std::string &what)
{
	simdie(std::string("valdrun sim: ") + path + ": " + (key.empty() ? "" : key + ": ") + what);
}

static void
keys(const json &o, const std::string &key, std::initializer_list<const char *> known)
{
	if (!o.is_object())
		bad(key, "not an object");
	for (auto &[k, v] : o.items()) {
		bool ok = false;
		for (const char *n : known)
			ok = ok || k == n;
		if (!ok)
			bad(key.empty() ? k : key + "." + k, "unknown key");
	}
}

static int64_t
integer(const json &v, const std::string &key, int64_t lo, int64_t hi)
{
	if (!v.is_number_integer())
		bad(key, "not an integer");
	if (v.is_number_unsigned() ? v.get<uint64_t>() > (uint64_t)hi || (int64_t)v.get<uint64_t>() < lo :
	    v.get<int64_t>() < lo || v.get<int64_t>() > hi)
		bad(key, "out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
	return v.get<int64_t>();
}

static bool
boolean(const json &v, const std::string &key)
{
	if (!v.is_boolean())
		bad(key, "not true or false");
	return v.get<bool>();
}

static std::string
text(const json &v, const std::string &key)
{
	if (!v.is_string())
		bad(key, "not a string");
	return v.get<std::string>();
}

static UInt32
code(const json &v, const std::string &key)
{
	std::string s = text(v, key);
	UInt32 c = 0;

	if (s.size() != 4)
		bad(key, "not a four-character code");
	for (unsigned char ch : s) {
		if (ch < 0x20 || ch > 0x7e)
			bad(key, "not a four-character code");
		c = c << 8 | ch;
	}
	return c;
}

// A finite number, all of s.
static bool
number(const std::string &s, double *d)
{
	char *end;

	if (s.empty())
		return false;
	errno = 0;
	*d = strtod(s.c_str(), &end);
	return *end == '\0' && errno == 0 && isfinite(*d);
}

static simsound
sound(const json &v, const std::string &key)
{
	std::string s = text(v, key);
	simsound r = {sndsilence, 0, 0.25};

	if (s == "silence")
		return r;
	if (s == "counter") {
		r.kind = sndcounter;
		return r;
	}
	if (s.compare(0, 5, "tone:") == 0) {
		std::string rest = s.substr(5);
		size_t colon = rest.find(':');
		r.kind = sndtone;
		if (number(rest.substr(0, colon), &r.hz) &&
		    (colon == std::string::npos || number(rest.substr(colon + 1), &r.amp)))
			return r;
	}
	bad(key, "not \"silence\", \"counter\", \"tone:HZ\" or \"tone:HZ:AMP\"");
}

static simproc *
process(const json &v, const std::string &key)
{
	simproc *p = new simproc();

	keys(v, key, {"pid", "object", "running", "running_after", "running_after_ms", "appears_after",
	    "sound"});
	p->running = true;
	if (v.contains("pid")) {
		p->haspid = true;
		p->pid = (SInt32)integer(v["pid"], key + ".pid", INT32_MIN, INT32_MAX);
	}
	if (v.contains("object"))
		p->object = (AudioObjectID)integer(v["object"], key + ".object", 0, UINT32_MAX);
	if (v.contains("running"))
		p->running = boolean(v["running"], key + ".running");
	if (v.contains("running_after"))
		p->runafter = integer(v["running_after"], key + ".running_after", 0, INT64_MAX);
	if (v.contains("running_after_ms"))
		p->runms = integer(v["running_after_ms"], key + ".running_after_ms", 0, 86400000);
	if (v.contains("appears_after"))
		p->appear = integer(v["appears_after"], key + ".appears_after", 0, INT64_MAX);
	if (v.contains("sound"))
		p->sound = sound(v["sound"], key + ".sound");
	return p;
}

// Given ids first, then the lowest free ones from 100 up, in the list's order.
static void
processes(const json &v)
{
	std::set<AudioObjectID> used;
	AudioObjectID next = 100;

	if (!v.is_array())
		bad("processes", "not an array");
	for (size_t i = 0; i < v.size(); i++) {
		std::string key = "processes[" + std::to_string(i) + "]";
		simproc *p = process(v[i], key);
		if (v[i].contains("object")) {
			if (p->object == kAudioObjectUnknown || p->object == kAudioObjectSystemObject)
				bad(key + ".object", "reserved (0 and 1 are not process objects)");
			if (!used.insert(p->object).second)
				bad(key + ".object", "another process has this id");
		}
		wprocs->push_back(p);
	}
	for (size_t i = 0; i < v.size(); i++) {
		if (v[i].contains("object"))
			continue;
		while (used.count(next))
			next++;
		(*wprocs)[i]->object = next;
		used.insert(next);
	}
	std::sort(wprocs->begin(), wprocs->end(),
	    [](simproc *a, simproc *b) { return a->object < b->object; });
}

// A sample rate as a world gives it, nonsense included, for what the tool makes of it.
static double
rate(const json &r, const std::string &key)
{
	if (r.is_number())
		return r.get<double>();
	if (r == "nan")
		return NAN;
	if (r == "inf")
		return INFINITY;
	if (r == "-inf")
		return -INFINITY;
	bad(key, "not a number, \"nan\", \"inf\" or \"-inf\"");
}

// [{"cycle": N, "rate": R}, ...], in the order of their cycles.
static void
changes(const json &v)
{
	if (!v.is_array())
		bad("rate_changes", "not an array");
	for (size_t i = 0; i < v.size(); i++) {
		std::string key = "rate_changes[" + std::to_string(i) + "]";
		keys(v[i], key, {"cycle", "rate", "heard_after"});
		if (!v[i].contains("cycle") || !v[i].contains("rate"))
			bad(key, "needs \"cycle\" and \"rate\"");
		simchange c = {integer(v[i]["cycle"], key + ".cycle", 0, INT64_MAX), rate(v[i]["rate"], key + ".rate"),
		    v[i].contains("heard_after") ? integer(v[i]["heard_after"], key + ".heard_after", 0, INT64_MAX) : 0};
		if (!wchanges->empty() && c.cycle < wchanges->back().cycle)
			bad(key + ".cycle", "before the change listed ahead of it");
		wchanges->push_back(c);
	}
}

// [{"cycle": N, "frames": F}, ...], in the order of their cycles; F is not 0.
static void
jumps(const json &v)
{
	if (!v.is_array())
		bad("clock_jumps", "not an array");
	for (size_t i = 0; i < v.size(); i++) {
		std::string key = "clock_jumps[" + std::to_string(i) + "]";
		keys(v[i], key, {"cycle", "frames"});
		if (!v[i].contains("cycle") || !v[i].contains("frames"))
			bad(key, "needs \"cycle\" and \"frames\"");
		simjump c = {integer(v[i]["cycle"], key + ".cycle", 0, INT64_MAX),
		    integer(v[i]["frames"], key + ".frames", -(INT64_C(1) << 52), INT64_C(1) << 52)};
		if (c.frames == 0)
			bad(key + ".frames", "0 is no jump");
		if (!wjumps->empty() && c.cycle < wjumps->back().cycle)
			bad(key + ".cycle", "before the jump listed ahead of it");
		wjumps->push_back(c);
	}
}

// [N, ...]: the delivered cycles whose time stamp lacks kAudioTimeStampSampleTimeValid.
static void
untimed(const json &v)
{
	if (!v.is_array())
		bad("untimed", "not an array");
	for (size_t i = 0; i < v.size(); i++)
		wuntimed->insert(integer(v[i], "untimed[" + std::to_string(i) + "]", 0, INT64_MAX));
}

// "skips" and "pauses": [{"cycle": N, "cycles": K, "every": E, "times": T}], a pause with
// "sample": "moves" or "stands"; every E cycles, T times in all (1 without "every").
static void
skips(const json &v, const std::string &name)
{
	bool pause = name == "pauses";

	if (!v.is_array())
		bad(name, "not an array");
	for (size_t i = 0; i < v.size(); i++) {
		std::string key = name + "[" + std::to_string(i) + "]";
		if (pause)
			keys(v[i], key, {"cycle", "cycles", "sample"});
		else
			keys(v[i], key, {"cycle", "cycles", "every", "times"});
		if (!v[i].contains("cycle") || !v[i].contains("cycles"))
			bad(key, "needs \"cycle\" and \"cycles\"");
		simskip k = {integer(v[i]["cycle"], key + ".cycle", 0, INT64_MAX),
		    integer(v[i]["cycles"], key + ".cycles", 1, 1 << 30), pause, false};
		if (v[i].contains("sample")) {
			std::string m = text(v[i]["sample"], key + ".sample");
			if (m != "moves" && m != "stands")
				bad(key + ".sample", "not \"moves\" or \"stands\"");
			k.stands = m == "stands";
		}
		int64_t every = v[i].contains("every") ? integer(v[i]["every"], key + ".every", 1, INT64_MAX / 2) : 1;
		int64_t times = v[i].contains("times") ? integer(v[i]["times"], key + ".times", 1, 1000000) : 1;
		for (int64_t t = 0; t < times; t++, k.cycle += every) {
			if (!wskips->empty() && k.cycle <= wskips->back().cycle && wskips->back().pause == pause)
				bad(key + ".cycle", "not after the one listed ahead of it");
			wskips->push_back(k);
		}
	}
}

// "dataless": [{"cycle": N, "cycles": K, "buffers": "null" or "none", "stamps": "valid" or "zeroed"}].
static void
blanks(const json &v)
{
	if (!v.is_array())
		bad("dataless", "not an array");
	for (size_t i = 0; i < v.size(); i++) {
		std::string key = "dataless[" + std::to_string(i) + "]";
		keys(v[i], key, {"cycle", "cycles", "buffers", "stamps"});
		if (!v[i].contains("cycle") || !v[i].contains("cycles"))
			bad(key, "needs \"cycle\" and \"cycles\"");
		simblank b = {integer(v[i]["cycle"], key + ".cycle", 0, INT64_MAX),
		    integer(v[i]["cycles"], key + ".cycles", 1, INT64_MAX / 2), false, false};
		std::string how = v[i].contains("buffers") ? text(v[i]["buffers"], key + ".buffers") : "null";
		std::string st = v[i].contains("stamps") ? text(v[i]["stamps"], key + ".stamps") : "valid";
		if (how != "null" && how != "none")
			bad(key + ".buffers", "not \"null\" or \"none\"");
		if (st != "valid" && st != "zeroed")
			bad(key + ".stamps", "not \"valid\" or \"zeroed\"");
		b.none = how == "none";
		b.zeroed = st == "zeroed";
		if (!wblanks->empty() && b.cycle < wblanks->back().cycle + wblanks->back().cycles)
			bad(key + ".cycle", "inside or before the run listed ahead of it");
		wblanks->push_back(b);
	}
}

static double
real(const json &v, const std::string &key, double lo, double hi)
{
	if (!v.is_number() || !(v.get<double>() >= lo && v.get<double>() <= hi))
		bad(key, "not a number from " + std::to_string(lo) + " to " + std::to_string(hi));
	return v.get<double>();
}

// "time_stamps": how the device's clock runs against its frames.
static void
stamps(const json &v)
{
	keys(v, "time_stamps", {"ppm", "jitter", "counted_at", "vary", "host_time"});
	if (v.contains("ppm"))
		wppm = real(v["ppm"], "time_stamps.ppm", -10000, 10000);
	if (v.contains("jitter"))
		wjitter = real(v["jitter"], "time_stamps.jitter", 0, 1000);
	if (v.contains("counted_at"))
		wcount = real(v["counted_at"], "time_stamps.counted_at", 1, 1e7);
	if (v.contains("vary"))
		wvary = (UInt32)integer(v["vary"], "time_stamps.vary", 0, 1 << 20);
	if (v.contains("host_time"))
		whosted = boolean(v["host_time"], "time_stamps.host_time");
}

static void
format(const json &v)
{
	keys(v, "format", {"rate", "id", "flags", "bits", "channels"});
	if (v.contains("rate"))
		wfmt.mSampleRate = rate(v["rate"], "format.rate");
	if (v.contains("id"))
		wfmt.mFormatID = code(v["id"], "format.id");
	if (v.contains("flags"))
		wfmt.mFormatFlags = (UInt32)integer(v["flags"], "format.flags", 0, UINT32_MAX);
	if (v.contains("bits"))
		wfmt.mBitsPerChannel = (UInt32)integer(v["bits"], "format.bits", 0, UINT32_MAX);
	if (v.contains("channels"))
		wfmt.mChannelsPerFrame = (UInt32)integer(v["channels"], "format.channels", 0, UINT32_MAX);
}

// What the input list of a layout takes in memory: the list with its entries, and each
// of the buffers with data as the allocator holds it (16 bytes of its own, rounded up to
// 16, at least 32), so that millions of tiny buffers count for what they cost.
static uint64_t
layoutcost(uint64_t size, uint64_t data)
{
	uint64_t held = size + 16 < 32 ? 32 : (size + 16 + 15) / 16 * 16;

	return offsetof(AudioBufferList, mBuffers) + (uint64_t)wbufs * sizeof(AudioBuffer) + wbufs / 8 +
	    data * held;
}

static void
layout(const json &v)
{
	uint64_t nulls = 0;

	keys(v, "layout", {"buffers", "channels", "frames", "null"});
	if (v.contains("buffers"))
		wbufs = (UInt32)integer(v["buffers"], "layout.buffers", 0, UINT32_MAX);
	if (v.contains("channels"))
		wchans = (UInt32)integer(v["channels"], "layout.channels", 0, UINT32_MAX);
	if (v.contains("frames"))
		wframes = (UInt32)integer(v["frames"], "layout.frames", 0, UINT32_MAX);
	// mDataByteSize is 32 bits; past a GiB a cycle the machine, not the tool, is tested.
	// The list's entries alone are counted before anything is made for them.
	uint64_t size = (uint64_t)wframes * (wchans > 1 ? wchans : 1) * 4;
	if (size > UINT32_MAX || layoutcost(size, 0) > (1u << 30))
		bad("layout", "more than 1 GiB of buffers a cycle");
	wnull->assign(wbufs, false);
	if (v.contains("null")) {
		const json &n = v["null"];
		if (!n.is_array())
			bad("layout.null", "not an array");
		for (size_t i = 0; i < n.size(); i++) {
			std::string key = "layout.null[" + std::to_string(i) + "]";
			if (wbufs == 0)
				bad(key, "there are no buffers");
			std::vector<bool>::reference b = (*wnull)[integer(n[i], key, 0, (int64_t)wbufs - 1)];
			nulls += !b;
			b = true;
		}
	}
	if (layoutcost(size, wbufs - nulls) > (1u << 30))
		bad("layout", "more than 1 GiB of buffers a cycle");
}

// What a failure names: a function of the subset, or a selector of the property queries.
static void
opname(const std::string &op, const std::string &key)
{
	for (const char *n : ops)
		if (op == n)
			return;
	bad(key, "not a Core Audio function of the subset nor \"id2p\", \"piro\", \"tfmt\", "
	    "\"nsrt\" or \"livn\"");
}

static OSStatus
status(const json &s, const std::string &key)
{
	if (s.is_string())
		return (OSStatus)code(s, key);
	return (OSStatus)(UInt32)integer(s, key, INT32_MIN, UINT32_MAX);
}

static void
failures(const json &v)
{
	if (!v.is_object())
		bad("fail", "not an object");
	for (auto &[k, s] : v.items()) {
		std::string key = "fail." + k;
		opname(k, key);
		(*fails)[k] = status(s, key);
	}
}

// {"call": N, "op": name, "status": S}: the Nth call, of every operation or of the one named.
static void
failat(const json &v)
{
	keys(v, "failat", {"call", "op", "status"});
	if (!v.contains("call") || !v.contains("status"))
		bad("failat", "needs \"call\" and \"status\"");
	atcall = integer(v["call"], "failat.call", 1, INT64_MAX);
	if (v.contains("op")) {
		atop = text(v["op"], "failat.op");
		opname(atop, "failat.op");
	}
	atstatus = status(v["status"], "failat.status");
}

// {"op": name, "call": N}: the Nth call of the operation or selector named never returns.
static void
hang(const json &v)
{
	keys(v, "hang", {"op", "call"});
	if (!v.contains("op"))
		bad("hang", "needs \"op\"");
	hangop = text(v["op"], "hang.op");
	opname(hangop, "hang.op");
	hangcall = v.contains("call") ? integer(v["call"], "hang.call", 1, INT64_MAX) : 1;
}

// {"op": name, "call": N, "ms": M}: the Nth call of the operation or selector named takes M
// ms, then goes on as usual.
static void
slow(const json &v)
{
	keys(v, "slow", {"op", "call", "ms"});
	if (!v.contains("op") || !v.contains("ms"))
		bad("slow", "needs \"op\" and \"ms\"");
	slowop = text(v["op"], "slow.op");
	opname(slowop, "slow.op");
	slowcall = v.contains("call") ? integer(v["call"], "slow.call", 1, INT64_MAX) : 1;
	slowms = integer(v["ms"], "slow.ms", 0, 3600000);
}

static void
parse(const json &w)
{
	keys(w, "", {"processes", "live_pids", "format", "layout", "clock", "cycles", "permission",
	    "autostart", "device_rate", "rate_changes", "device_dies", "server_restarts", "clock_jumps", "untimed",
	    "skips", "pauses", "dataless", "time_stamps", "fail", "failat", "hang", "slow"});
	if (w.contains("processes"))
		processes(w["processes"]);
	if (w.contains("live_pids"))
		wlive = boolean(w["live_pids"], "live_pids");
	if (w.contains("format"))
		format(w["format"]);
	if (w.contains("layout"))
		layout(w["layout"]);
	if (w.contains("clock")) {
		std::string c = text(w["clock"], "clock");
		if (c != "realtime" && c != "fast")
			bad("clock", "not \"realtime\" or \"fast\"");
		wfast = c == "fast";
	}
	if (w.contains("cycles"))
		wcycles = integer(w["cycles"], "cycles", 0, INT64_MAX);
	if (w.contains("permission")) {
		std::string p = text(w["permission"], "permission");
		if (p != "granted" && p != "denied")
			bad("permission", "not \"granted\" or \"denied\"");
		wdenied = p == "denied";
	}
	if (w.contains("autostart")) {
		std::string a = text(w["autostart"], "autostart");
		if (a != "now" && a != "sound")
			bad("autostart", "not \"now\" or \"sound\"");
		wsound = a == "sound";
	}
	hasrate = w.contains("device_rate");
	if (hasrate)
		wrate = rate(w["device_rate"], "device_rate");
	if (w.contains("rate_changes"))
		changes(w["rate_changes"]);
	if (w.contains("device_dies"))
		wdies = integer(w["device_dies"], "device_dies", 0, INT64_MAX);
	if (w.contains("server_restarts"))
		wrestarts = integer(w["server_restarts"], "server_restarts", 0, INT64_MAX);
	if (w.contains("clock_jumps"))
		jumps(w["clock_jumps"]);
	if (w.contains("untimed"))
		untimed(w["untimed"]);
	if (w.contains("skips"))
		skips(w["skips"], "skips");
	if (w.contains("pauses"))
		skips(w["pauses"], "pauses");
	std::stable_sort(wskips->begin(), wskips->end(), [](const simskip &a, const simskip &b) {
		return a.cycle < b.cycle;
	});
	for (size_t i = 1; i < wskips->size(); i++)
		if ((*wskips)[i].cycle == (*wskips)[i - 1].cycle)
			bad("pauses", "a pause at the cycle of a skip");
	if (w.contains("dataless"))
		blanks(w["dataless"]);
	if (w.contains("time_stamps"))
		stamps(w["time_stamps"]);
	if (w.contains("fail"))
		failures(w["fail"]);
	if (w.contains("failat"))
		failat(w["failat"]);
	if (w.contains("hang"))
		hang(w["hang"]);
	if (w.contains("slow"))
		slow(w["slow"]);
}

// The descriptor moves to 10 or above, so that a tool started with a standard
// descriptor closed never finds its stream there. A world is a few kilobytes; the limit
// keeps an endless file (a device, a FIFO) from eating the memory.
static std::string
slurp(void)
{
	static const size_t most = 16 << 20;	// bytes a world file may hold
	std::string s;
	char buf[65536];
	int fd = open(path, O_RDONLY | O_CLOEXEC);

	if (fd >= 0 && fd < 10) {
		int hi = fcntl(fd, F_DUPFD_CLOEXEC, 10);
		close(fd);
		fd = hi;
	}
	if (fd < 0)
		bad("", std::string("cannot read: ") + strerror(errno));
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			bad("", std::string("cannot read: ") + strerror(errno));
		if (n == 0)
			break;
		if (s.size() + (size_t)n > most)
			bad("", "larger than 16 MiB");
		s.append(buf, (size_t)n);
	}
	close(fd);
	return s;
}

static simproc *
app(AudioObjectID object, double hz)
{
	simproc *p = new simproc();
	p->object = object;
	p->running = true;
	p->sound = simsound{sndtone, hz, 0.25};
	return p;
}

static void
load(void)
{
	wprocs = new std::vector<simproc *>;
	wnull = new std::vector<bool>(1, false);
	fails = new std::map<std::string, OSStatus>;
	wchanges = new std::vector<simchange>;
	wjumps = new std::vector<simjump>;
	wuntimed = new std::set<int64_t>;
	wskips = new std::vector<simskip>;
	wblanks = new std::vector<simblank>;
	wfmt = AudioStreamBasicDescription{48000, kAudioFormatLinearPCM,
	    kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 0, 1, 0, 2, 32, 0};
	wbufs = 1;
	wchans = 2;
	wframes = 512;
	wcycles = -1;
	wdies = -1;
	wrestarts = -1;
	born = simnow();
	path = getenv("VALDRUN_SIM_WORLD");
	if (path == nullptr) {
		wlive = true;
		wprocs->push_back(app(100, 440));
		wprocs->push_back(app(101, 660));
	} else {
		// No exceptions: C++ ones do not unwind through this runtime's Objective-C++ frames.
		json w = json::parse(slurp(), nullptr, false);
		if (w.is_discarded())
			bad("", "not valid JSON");
		parse(w);
	}
	wfmt.mBytesPerFrame = wfmt.mBitsPerChannel / 8 * wfmt.mChannelsPerFrame;
	wfmt.mBytesPerPacket = wfmt.mBytesPerFrame;
	// The device runs at the tap's rate unless the world says otherwise.
	if (!hasrate)
		wrate = wfmt.mSampleRate;
	wpace = simpace(wrate);
	if (wvary > wframes)
		bad("time_stamps.vary", "more than the frames of a cycle");
	wfill = wframes + wvary;
	nextid = 1000;
	for (simproc *p : *wprocs)
		if (p->object >= nextid)
			nextid = (uint64_t)p->object + 1;
	whook = (void (*)(int))dlsym(RTLD_DEFAULT, "valdrun_sim_io");
}

// Calls are counted as they take simmu, which each holds until its line is journalled: the
// Nth call counted is the journal's Nth line of a call.
void
simenter(const nlohmann::ordered_json &line)
{
	pthread_once(&once, load);
	pthread_mutex_lock(&simmu);
	armed = false;
	hanging = hangcall != 0 && (line["op"] == hangop || line.value("selector", "") == hangop) &&
	    ++hangs == hangcall;
	slowing = slowcall != 0 && (line["op"] == slowop || line.value("selector", "") == slowop) &&
	    ++slows == slowcall;
	if (atcall == 0 || (!atop.empty() && line["op"] != atop && line.value("selector", "") != atop))
		return;
	armed = ++counted == atcall;
}

void
simleave(void)
{
	pthread_mutex_unlock(&simmu);
}

bool
simfailed(nlohmann::ordered_json &line, const std::string &op, OSStatus *status)
{
	if (hanging) {
		line.erase("status");
		line["hang"] = "never returns";
		simjot(line);
		for (;;)
			pause();
	}
	if (slowing) {
		slowing = false;
		line["slow"] = slowms;
		struct timespec t = {(time_t)(slowms / 1000), (long)(slowms % 1000) * 1000000};
		while (nanosleep(&t, &t) != 0)
			;
	}
	if (armed) {
		armed = false;
		*status = atstatus;
		return true;
	}
	auto f = fails->find(op);
	if (f == fails->end())
		return false;
	*status = f->second;
	return true;
}

int64_t
simnow(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

int64_t
simwake(const simproc *p)
{
	return born + p->runms * 1000000;
}

bool
simruns(const simproc *p)
{
	return p->running && p->piros >= p->runafter && (p->runms == 0 || simnow() >= simwake(p));
}

// A rate no header can state (2^63 and above) is nonsense too, paced as the others are.
double
simpace(double rate)
{
	return isfinite(rate) && rate > 0 && rate < 0x1p63 ? rate : 48000;
}

AudioObjectID
simnewid(void)
{
	if (nextid > UINT32_MAX)
		simdie("valdrun sim: out of object ids");
	return (AudioObjectID)nextid++;
}

std::string
simcode(UInt32 c)
{
	char s[16];
	bool text = true;

	for (int i = 0; i < 4; i++) {
		unsigned char ch = (unsigned char)(c >> (24 - 8 * i));
		text = text && ch >= 0x20 && ch <= 0x7e;
		s[i] = (char)ch;
	}
	if (!text)
		snprintf(s, sizeof s, "0x%08X", c);
	else
		s[4] = '\0';
	return s;
}
