// The checks every end-to-end test makes the same way, kept in one place so that a change
// to the tool's texts, calls or frames is made once here.
#include "check.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdint.h>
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

// The first n calls of a clean run: start-up up to a stage, or the quiet EPIPE exit.
std::vector<std::string>
upto(size_t n)
{
	return std::vector<std::string>(fullops.begin(), fullops.begin() + std::min(n, fullops.size()));
}

// A world with one app playing the counter sound, and the keys given after it.
std::string
counter(const std::string &more)
{
	return "{\"processes\":[{\"sound\":\"counter\"}]" + more + "}";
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
	if (s.gaps) {
		long v = (long)l;
		if (!(l >= 0 && l < 16777216.0f && (float)v == l) || bits(r) != bits(-l))
			wrong(s, " is not a counter frame");
		else if (v <= s.last)
			wrong(s, " is out of order");
		else
			s.skipped += v - s.last - 1;
		s.last = v;
	} else {
		long k = (s.per == s.f ? s.n : (s.n / s.per) * s.f + s.n % s.per) + s.ahead;
		float cl = (float)(k % 16777216), cr = -cl;
		float wl = s.left == 'L' ? cl : cr, wr = s.right == 'L' ? cl : cr;
		long v = (long)l;
		bool same = bits(l) == bits(wl) && bits(r) == bits(wr);
		// A skip jumps ahead by whole cycles, never back.
		if (!same && s.skips && l > cl && (float)v == l && bits(r) == bits(-l) && (v - (long)cl) % s.f == 0) {
			s.jumps.push_back(v - (long)cl);
			s.ahead += v - (long)cl;
		} else if (!same) {
			wrong(s, " is (" + std::to_string(l) + ", " + std::to_string(r) + "), not (" +
			    std::to_string(wl) + ", " + std::to_string(wr) + ")");
		}
	}
	s.n++;
}

std::string
unheard(const follow &s, const outcome &r)
{
	std::vector<json> overloads;

	for (const json &e : r.events)
		if (e["event"] == "overload")
			overloads.push_back(e);
	for (size_t i = 0; i < s.jumps.size(); i++)
		if (i >= overloads.size() || overloads[i].value("frames", -1L) != s.jumps[i])
			return "the counter jumped by " + std::to_string(s.jumps[i]) +
			    " frames where the journal has no such overload";
	return "";
}

// Takes the stream in pieces of any size, as reads return it.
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

std::function<void(const char *, size_t)>
sink(follow &s)
{
	return [&s](const char *p, size_t n) { see(s, p, n); };
}

// What is wrong with the calls of a run past its discovery queries: "" when they are the
// whole start-up and one teardown, in order, each naming what start-up created.
std::string
torn(const std::vector<json> &lines)
{
	std::vector<std::string> v;

	for (const json &o : lines)
		v.push_back(o.value("op", ""));
	if (v != fullops)
		return "teardown not once and in order";
	// The device's listeners and its rate name it as "object", the system object's as 1.
	json tap = lines[0]["tap"], dev = lines[2]["device"];
	for (size_t i : {7, 8, 9, 10, 14})
		if (lines[i]["device"] != dev)
			return "teardown of objects start-up did not make: " + lines[i].dump();
	for (size_t i : {3, 4, 6, 11, 12})
		if (lines[i]["object"] != dev)
			return "teardown of objects start-up did not make: " + lines[i].dump();
	for (size_t i : {5, 13})
		if (lines[i]["object"] != 1)
			return "a listener not on the system object: " + lines[i].dump();
	if (lines[15]["tap"] != tap)
		return "teardown of objects start-up did not make: " + lines[15].dump();
	return "";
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
	EXPECT_EQ(ops(r), fullops);
	if (ops(r) != fullops)
		return;
	EXPECT_EQ(torn(r.journal), "");
	for (const json &o : r.journal)
		EXPECT_EQ(o["status"], 0) << o.dump();
	nomisuse(r);
}

void
nomisuse(const outcome &r)
{
	for (const json &o : r.journal)
		EXPECT_FALSE(o.contains("misuse")) << o.dump();
}

void
sidebyside(int runs, int inflight, const std::function<void(int)> &fn)
{
	std::atomic<int> at{0};
	std::vector<std::thread> workers;

	for (int w = 0; w < inflight; w++)
		workers.emplace_back([&] {
			for (int i; (i = at++) < runs;)
				fn(i);
		});
	for (std::thread &t : workers)
		t.join();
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
