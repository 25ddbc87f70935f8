// The checks every end-to-end test makes the same way, kept in one place so that a change
// to the tool's texts, calls or frames is made once here.
#include "check.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

using nlohmann::json;

// All of standard error after a failed start-up step.
std::string
failline(const char *label, int status)
{
	return std::string(label) + " failed (error " + std::to_string(status) + ")\n";
}

const stage *
stageof(const json &call)
{
	for (const stage &g : stages)
		if (call.value("op", "") == g.op || call.value("selector", "") == g.op)
			return &g;
	return nullptr;
}

const std::vector<json> &
clean(void)
{
	static const std::vector<json> lines = [] {
		job j;
		j.world = counter();
		j.end.at = (long)head0.size() + 8 * 512;
		outcome r = run(j);
		EXPECT_EQ(r.code, 0) << "the clean run failed: " << r.err;
		return r.journal;
	}();
	return lines;
}

std::vector<std::string>
upto(const char *op)
{
	std::vector<std::string> v = opsof(clean());

	return std::vector<std::string>(v.begin(), std::find(v.begin(), v.end(), op));
}

std::vector<json>
made(const outcome &r)
{
	std::vector<json> v;
	bool started = false;

	for (const json &o : r.journal) {
		std::string sel = o.value("selector", "");
		if (sel == "id2p" || sel == "piro" || (started && o["op"] == "AudioObjectGetPropertyData"))
			continue;
		started = started || o["op"] == "AudioDeviceStart";
		v.push_back(o);
	}
	return v;
}

// A world with one app playing the counter sound, and the keys given after it.
std::string
counter(const std::string &more)
{
	return R"({"processes":[{"sound":"counter"}])" + more + "}";
}

static uint32_t
bits(float v)
{
	uint32_t u;

	memcpy(&u, &v, 4);
	return u;
}

static float
flt(const unsigned char *p)
{
	float v;

	memcpy(&v, p, 4);
	return v;
}

// The first wrong frame is told; after it, frames are only counted.
static void
wrong(follow &s, const std::string &why)
{
	s.bad = s.n;
	s.why = "frame " + std::to_string(s.n) + why;
}

// Bit for bit: frame 0's right is -0.0.
static void
frame(follow &s, const unsigned char *p)
{
	float l = flt(p), r = flt(p + 4);

	if (!s.check || s.bad >= 0) {
		s.n++;
		return;
	}
	if (s.gaps && bits(l) == 0 && bits(r) == 0) {
		// Silence: frames the device skipped, in their place.
	} else if (s.gaps) {
		long v = (long)l;
		if (!(l >= 0 && l < 16777216.0f && (float)v == l) || bits(r) != bits(-l))
			wrong(s, " is not a counter frame");
		else if (v <= s.last)
			wrong(s, " is out of order");
		else
			s.skipped += v - s.last - 1;
		s.last = v;
	} else {
		long k = s.n;
		float cl = (float)(k % 16777216), cr = -cl;
		float wl = s.left == 'L' ? cl : cr, wr = s.right == 'L' ? cl : cr;
		bool same = bits(l) == bits(wl) && bits(r) == bits(wr);
		bool quiet = bits(l) == 0 && bits(r) == 0;
		// A skip is silence in the skipped frames' place: the stream keeps the device's time.
		if (!same && s.skips && quiet) {
			if (!s.insilence)
				s.jumps.push_back(0);
			s.jumps.back()++;
		} else if (!same) {
			wrong(s, " is (" + std::to_string(l) + ", " + std::to_string(r) + "), not (" +
			    std::to_string(wl) + ", " + std::to_string(wr) + ")");
		}
	}
	s.insilence = s.skips && s.bad < 0 && bits(l) == 0 && bits(r) == 0;
	s.n++;
}

std::string
unheard(const follow &s, const outcome &r)
{
	std::vector<json> overloads;
	std::vector<json> devs = calls(r, "AudioHardwareCreateAggregateDevice");

	for (const json &e : r.events)
		if (e["event"] == "overload")
			overloads.push_back(e);
	for (size_t i = 0; i < s.jumps.size(); i++) {
		long want = i < overloads.size() ? overloads[i].value("frames", -1L) : -1;
		// A stream that ends inside a silence, its drain cut short, ends on a frame of it.
		bool cut = s.insilence && i + 1 == s.jumps.size() && s.jumps[i] < want;
		if (want != s.jumps[i] && !cut)
			return "the counter jumped by " + std::to_string(s.jumps[i]) +
			    " frames where the journal has no such overload";
		if (devs.empty() || overloads[i]["device"] != devs[0]["device"])
			return "overload " + overloads[i].dump() + " is not on the tap's device";
	}
	return "";
}

std::string
timeline(const follow &s, const outcome &r)
{
	size_t n = 0;

	for (const json &e : r.events)
		n += e["event"] == "overload";
	std::string why = unheard(s, r);
	if (why.empty() && s.jumps.size() + 1 < n)
		why = std::to_string(n) + " overloads in the journal, " + std::to_string(s.jumps.size()) +
		    " spans of silence in the stream";
	return why;
}

// Takes the stream in pieces of any size, as reads return it.
void
PrintTo(const hoststop &c, std::ostream *os)
{
	*os << c.name;
}

void
haltat(job &j, const hoststop &c, const when &w)
{
	if (c.term)
		j.term = w;
	else
		j.end = w;
}

void
see(follow &s, const char *buf, size_t len)
{
	const unsigned char *p = (const unsigned char *)buf;

	for (; len > 0 && s.inhead; p++, len--) {
		s.head += (char)*p;
		s.inhead = *p != '\n';
	}
	for (; len > 0 && s.partn > 0; p++, len--) {
		s.part[s.partn++] = *p;
		if (s.partn == 8) {
			frame(s, s.part);
			s.partn = 0;
		}
	}
	for (; len >= 8; p += 8, len -= 8)
		frame(s, p);
	for (; len > 0; p++, len--)
		s.part[s.partn++] = *p;
}

long
silence(const follow &s)
{
	long n = 0;

	for (long k : s.jumps)
		n += k;
	return n;
}

std::function<void(const char *, size_t)>
sink(follow &s)
{
	return [&s](const char *p, size_t n) { see(s, p, n); };
}

// The one call of op, or null.
static const json *
one(const std::vector<json> &lines, const char *op)
{
	const json *r = nullptr;

	for (const json &o : lines)
		if (o["op"] == op) {
			if (r != nullptr)
				return nullptr;
			r = &o;
		}
	return r;
}

// The listeners: the device's rate and life on the device, the server's restart on the
// system object, each on the main queue; a removal for each one added, and no other.
static std::string
ears(const std::vector<json> &lines, const json &dev)
{
	std::vector<json> added, removed;

	for (const json &o : lines) {
		bool add = o["op"] == "AudioObjectAddPropertyListenerBlock";
		if (!add && o["op"] != "AudioObjectRemovePropertyListenerBlock")
			continue;
		json whose = o.value("selector", "") == "srst" ? json(1) : dev;
		if (o["object"] != whose || o.value("queue", "") != "com.apple.main-thread")
			return "a listener on the wrong object or queue: " + o.dump();
		json key = {o["object"], o["selector"], o["queue"]};
		if (add && o["status"] == 0)
			added.push_back(key);
		else if (!add)
			removed.push_back(key);
	}
	if (added != removed)
		return "listeners removed " + json(removed).dump() + ", added " + json(added).dump();
	return "";
}

std::string
torn(const std::vector<json> &lines)
{
	const json *t = one(lines, "AudioHardwareCreateProcessTap");
	const json *d = one(lines, "AudioHardwareCreateAggregateDevice");
	const json *start = one(lines, "AudioDeviceStart");
	std::vector<std::string> v = opsof(lines);
	if (t == nullptr || d == nullptr || start == nullptr ||
	    one(lines, "AudioDeviceCreateIOProcIDWithBlock") == nullptr)
		return "start-up not once: " + testing::PrintToString(v);
	json tap = (*t)["tap"], dev = (*d)["device"];
	// After the start, the teardown: its steps once each, in order, a removal for each
	// listener added.
	std::vector<std::string> want = {"AudioDeviceStop", "AudioDeviceDestroyIOProcID"};
	for (const json &o : lines)
		if (o["op"] == "AudioObjectAddPropertyListenerBlock" && o["status"] == 0)
			want.push_back("AudioObjectRemovePropertyListenerBlock");
	want.push_back("AudioHardwareDestroyAggregateDevice");
	want.push_back("AudioHardwareDestroyProcessTap");
	std::vector<std::string> down(v.begin() + (start - &lines[0]) + 1, v.end());
	if (down != want)
		return "teardown not once and in order: " + testing::PrintToString(down);
	// Everything past the tap names what start-up made: the device as "device" or, for its
	// properties, as "object"; the tap as "tap" or, for its format, as "object".
	for (const json &o : lines) {
		if ((o.contains("device") && o["device"] != dev) || (o.contains("tap") && o["tap"] != tap))
			return "a call on objects start-up did not make: " + o.dump();
		if (o["op"] == "AudioObjectGetPropertyData" && o["object"] != (o["selector"] == "tfmt" ? tap : dev))
			return "a call on objects start-up did not make: " + o.dump();
	}
	return ears(lines, dev);
}

std::string
answered(const outcome &r, const std::vector<std::string> &fail, int st)
{
	bool failed = false;

	for (const json &o : r.journal) {
		bool mine = std::count(fail.begin(), fail.end(), o["op"].get<std::string>()) > 0;
		if (mine ? o["status"] != st : !failed && o["status"] != 0)
			return "status " + o["status"].dump() + " of " + o.dump();
		failed = failed || mine;
	}
	return "";
}

// The stop that tears down exactly once, in order, what start-up created, all of it answered 0.
void
torndown(const outcome &r)
{
	EXPECT_EQ(torn(made(r)), "");
	for (const json &o : r.journal)
		EXPECT_EQ(o["status"], 0) << o.dump();
	nomisuse(r);
}

int
endedby(const outcome &r, const follow &s, const std::vector<wayout> &may, std::string &why)
{
	std::vector<json> l = made(r);
	std::vector<std::string> v = opsof(l);
	long downs = std::count(v.begin(), v.end(), "AudioHardwareDestroyProcessTap");
	bool gone = r.dropign >= 0;
	int way = -1;

	for (size_t i = 0; i < may.size() && way < 0; i++) {
		const wayout &e = may[i];
		if (r.sig != 0 || r.code != e.code || r.err != e.err)
			continue;
		if (e.down ? downs == 1 && v == opsof(clean()) && torn(l) == "" :
			     downs == 0 && gone && v == upto("AudioDeviceStop"))
			way = (int)i;
	}
	if (r.sig != 0)
		why += " killed by signal " + std::to_string(r.sig);
	else if (way < 0)
		why += " exit " + std::to_string(r.code) + ", stderr " + json(r.err).dump() + ", calls " +
		    testing::PrintToString(v) + (torn(l).empty() ? "" : ", " + torn(l));
	if (!gone && (s.partn != 0 || s.inhead))
		why += " the stream does not end on a frame after the header";
	if (s.bad >= 0)
		why += " " + s.why;
	return way;
}

std::vector<std::string>
namesof(const std::vector<wayout> &may)
{
	std::vector<std::string> n;

	for (const wayout &w : may)
		n.push_back(w.name);
	return n;
}

std::string
misused(const outcome &r)
{
	std::string m;

	for (const json &o : r.journal)
		if (o.contains("misuse"))
			m += " misuse " + o.dump();
	return m;
}

void
nomisuse(const outcome &r)
{
	for (const json &o : r.journal)
		EXPECT_FALSE(o.contains("misuse")) << o.dump();
}

// A count or a seed from the environment: all of the variable, in decimal.
static bool
envnum(const char *name, unsigned long long *v)
{
	const char *s = getenv(name);
	char *end;

	if (s == nullptr || *s == '\0')
		return false;
	errno = 0;
	*v = strtoull(s, &end, 10);
	if (*end != '\0' || errno != 0) {
		ADD_FAILURE() << name << "=" << s << " is not a number";
		return false;
	}
	return true;
}

void
sidebyside(int runs, int inflight, const std::function<void(int)> &fn)
{
	std::atomic<int> at{0};
	std::vector<std::thread> workers;
	unsigned long long only;

	if (envnum("VALDRUN_TEST_RUN", &only)) {
		if (only < (unsigned long long)runs)
			fn((int)only);
		else
			ADD_FAILURE() << "VALDRUN_TEST_RUN=" << only << ": the test makes " << runs << " runs";
		return;
	}
	for (int w = 0; w < inflight; w++)
		workers.emplace_back([&] {
			for (int i; (i = at++) < runs;)
				fn(i);
		});
	for (std::thread &t : workers)
		t.join();
}

int
runsof(int runs)
{
	unsigned long long v;

	return envnum("VALDRUN_TEST_RUNS", &v) && v > 0 && v <= 1000000 ? (int)v : runs;
}

uint64_t
seedof(uint64_t seed)
{
	unsigned long long v;

	return envnum("VALDRUN_TEST_SEED", &v) ? (uint64_t)v : seed;
}

std::string
replay(int i, uint64_t seed)
{
	const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
	char exe[4096];
	ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);

	exe[n > 0 ? n : 0] = '\0';
	std::string c = "VALDRUN_TEST_RUN=" + std::to_string(i);
	if (seed != 0)
		c = "VALDRUN_TEST_SEED=" + std::to_string(seed) + " " + c;
	if (getenv("VALDRUN_TEST_RUNS") != nullptr)
		c += std::string(" VALDRUN_TEST_RUNS=") + getenv("VALDRUN_TEST_RUNS");
	return c + " " + exe + " --gtest_filter='" + t->test_suite_name() + "." + t->name() + "'";
}

void
manyruns(int runs, int inflight, const std::vector<std::string> &names, const std::function<verdict(int)> &fn,
    uint64_t seed, const std::function<std::string(int)> &what)
{
	std::vector<verdict> v(runs);
	std::vector<int> tally(names.size());
	int ran = 0;

	sidebyside(runs, inflight, [&](int i) { v[i] = fn(i); });
	for (const verdict &r : v)
		if (r.way >= 0 && r.way < (int)names.size()) {
			tally[r.way]++;
			ran++;
		}
	if (seed != 0)
		printf("seed %llu, ", (unsigned long long)seed);
	printf("%d of %d runs:", ran, runs);
	for (size_t k = 0; k < names.size(); k++)
		printf("%s %d %s", k > 0 ? "," : "", tally[k], names[k].c_str());
	printf("\n");
	for (int i = 0; i < runs; i++)
		for (const std::string &f : v[i].faults)
			if (!f.empty())
				ADD_FAILURE() << (what ? what(i) : "run " + std::to_string(i)) << ": " << f
					      << "\nreplay: " << replay(i, seed);
}

// A connected TCP socket pair on the loopback: *c for the tool, *s the reader's.
void
tcppair(int *c, int *s)
{
	struct sockaddr_in a;
	socklen_t len = sizeof a;
	int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

	memset(&a, 0, sizeof a);
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(l, (struct sockaddr *)&a, sizeof a), 0);
	ASSERT_EQ(listen(l, 1), 0);
	ASSERT_EQ(getsockname(l, (struct sockaddr *)&a, &len), 0);
	*c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_EQ(connect(*c, (struct sockaddr *)&a, sizeof a), 0);
	*s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
	ASSERT_GE(*s, 0);
	close(l);
}
