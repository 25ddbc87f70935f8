// The host's three ways of ending the tool, SIGTERM, end of input and the reader going
// away, alone and together, at random moments from the first instant of start-up to well
// into the stream, and in later runs also the device's rate changing under it or its clock
// going back, with standard streams that may be non-blocking: whatever the order, one orderly way out is
// taken, whole.
#include "check.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include <sstream>

using nlohmann::json;

static uint64_t seed;			// every run's draws follow from it and the run's number
static const int hostonly = 240;	// the first runs: the host's events alone, blocking streams
static const int inflight = 8;		// runs at the same time

enum { fastcounter, realcounter, realdefault };

struct plan {
	int kind;		// fastcounter, realcounter or realdefault
	int late;		// running queries before the host's output plays; -1: no PIDs
	bool stuck;		// AudioDeviceStop fails, so the IO cycles go on during the teardown
	bool slow;		// the host reads 64 bytes a millisecond: the tool waits in its writes
	when term;		// SIGTERM
	when end;		// end of standard input
	when drop;		// the reader of stdout goes away
	long change = -1;	// the delivered cycle at which the device's rate changes; -1: never
	long back = -1;		// the delivered cycle before which its clock goes back a cycle; -1: never
	bool nbin = false;	// standard input non-blocking
	int nbout = 0;		// standard output: 0 a blocking pipe, 1 a non-blocking pipe, 2 socket
};

static uint64_t
next(uint64_t &s)
{
	// splitmix64: the same numbers on every platform and library.
	uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
	return z ^ (z >> 31);
}

static long
pick(uint64_t &s, long n)
{
	return (long)(next(s) % (uint64_t)n);
}

static std::string
header(const plan &p)
{
	return std::string(R"({"rate":48000,"own":)") + (p.late >= 0 ? "1" : "0") + "}\n";
}

// Half the events come at a moment across start-up and the first 300 ms of the stream,
// half after some frames: up to ~2 MB in the fast clock, up to 300 ms of sound in real time.
// A slow reader takes too little for byte counts to mean much: moments only.
static when
moment(uint64_t &s, const plan &p)
{
	when w;
	long startup = (p.late > 0 ? p.late * 100 : 0) + 20;

	if (p.slow || pick(s, 2) == 0) {
		w.ms = pick(s, startup + 300);
		return w;
	}
	long frames = p.kind == fastcounter ? pick(s, 1 << (pick(s, 22) + 1)) : pick(s, 48000 * 3 / 10);
	w.at = pick(s, 8) == 0 ? 0 : (long)header(p).size() + 8 * frames + pick(s, 8);
	return w;
}

static plan
draw(int i)
{
	uint64_t s = seed * 1000003 + (uint64_t)i;
	plan p;

	p.kind = (int)pick(s, 3);
	p.late = pick(s, 2) == 0 ? -1 : (int)pick(s, p.kind == realdefault ? 1 : 6);
	p.stuck = p.kind != realdefault && pick(s, 4) == 0;
	p.slow = p.kind != realdefault && pick(s, 3) == 0;
	int events = (int)pick(s, 7) + 1;	// at least one, or nothing would end the run
	if (events & 1)
		p.term = moment(s, p);
	if (events & 2)
		p.end = moment(s, p);
	if (events & 4)
		p.drop = moment(s, p);
	// The reader going away just as a stop begins is where the two exits meet; with a slow
	// reader, a little later, while the teardown waits for a cycle stuck in its write.
	when stop = (events & 1) ? p.term : p.end;
	if ((events & 4) && (events & 3) && pick(s, 2) == 0) {
		p.drop = stop;
		if (p.drop.at > 0)
			p.drop.at += pick(s, 8 * 512 * 4);
		if (p.slow)
			p.drop.ms += 1 + pick(s, 20);
	}
	// Drawn last, so that the earlier runs draw as they always did.
	if (i < hostonly)
		return p;
	if (p.kind != realdefault && pick(s, 2) == 0)
		p.change = pick(s, p.kind == fastcounter ? 8000 : 40);
	p.nbin = pick(s, 2) == 0;
	// The fast clock never waits for a non-blocking stdout and would take the counter round
	// its 2^24 in well under a second, past what the order of frames can tell.
	p.nbout = (int)pick(s, 3);
	if (p.kind == fastcounter)
		p.nbout = 0;
	if (p.kind != realdefault && pick(s, 3) == 0)
		p.back = pick(s, p.kind == fastcounter ? 8000 : 40);
	return p;
}

static std::string
said(const char *what, const when &w)
{
	if (w.ms >= 0)
		return std::string(what) + " at " + std::to_string(w.ms) + " ms";
	if (w.at >= 0)
		return std::string(what) + " at stdout byte " + std::to_string(w.at);
	return "";
}

static std::string
describe(int i, const plan &p)
{
	static const char *kinds[] = {"fast counter", "real-time counter", "default world"};
	std::string d = "run " + std::to_string(i) + " of seed " + std::to_string(seed) + ": " + kinds[p.kind];

	if (p.late >= 0)
		d += ", host PID playing after " + std::to_string(p.late) + " queries";
	if (p.stuck)
		d += ", AudioDeviceStop fails";
	if (p.slow)
		d += ", slow reader";
	if (p.change >= 0)
		d += ", rate change at cycle " + std::to_string(p.change);
	if (p.back >= 0)
		d += ", clock back at cycle " + std::to_string(p.back);
	if (p.nbin)
		d += ", non-blocking stdin";
	if (p.nbout)
		d += p.nbout == 1 ? ", non-blocking stdout pipe" : ", non-blocking stdout socket";
	for (const std::string &e : {said("SIGTERM", p.term), said("end of input", p.end), said("reader gone", p.drop)})
		if (!e.empty())
			d += "; " + e;
	return d;
}

static job
make(const plan &p)
{
	job j;

	if (p.kind == realdefault) {
		if (p.late >= 0)
			j.args = {std::to_string(getpid())};
	} else {
		std::string procs = R"({"sound":"counter"})";
		if (p.late >= 0) {
			procs = R"({"pid":4242,"running_after":)" + std::to_string(p.late) + "}," + procs;
			j.args = {"4242"};
		}
		j.world = R"({"processes":[)" + procs + "]" + (p.kind == fastcounter ? R"(,"clock":"fast")" : "") +
		    (p.stuck ? R"(,"fail":{"AudioDeviceStop":-1})" : "") +
		    (p.change >= 0 ? R"(,"rate_changes":[{"cycle":)" + std::to_string(p.change) + R"(,"rate":16000}])" :
			"") +
		    (p.back >= 0 ? R"(,"clock_jumps":[{"cycle":)" + std::to_string(p.back) + R"(,"frames":-512}])" : "") +
		    "}";
	}
	j.nbin = p.nbin;
	if (p.nbout == 1)
		j.out.pipe = 4096;
	if (p.nbout == 2)
		j.out.sock = 3001;
	j.out.nonblock = p.nbout != 0;
	if (p.slow) {
		j.readsz = 64;
		j.pausems = 1;
	}
	j.term = p.term;
	j.end = p.end;
	j.drop = p.drop;	// at 0 closes stdout at the start, before the header
	return j;
}

static bool
teardown(const std::string &op)
{
	return op == "AudioDeviceStop" || op.find("Destroy") != std::string::npos;
}

// Which way out a run took, for the summary: killed by SIGTERM, by SIGPIPE, the EPIPE
// exit, the teardown, the status-75 ending, or anything else.
static int
way(const outcome &r)
{
	if (r.sig == SIGTERM)
		return 0;
	if (r.sig == SIGPIPE)
		return 1;
	if (r.sig == 0 && r.code == 75)
		return 4;
	if (r.sig != 0 || r.code != 0)
		return 5;
	return calls(r, "AudioDeviceStop").empty() ? 2 : 3;
}

// The outcomes a run may have, each under the condition that allows it; anything else
// is written down as a fault of the run.
static std::vector<std::string>
judge(const plan &p, const outcome &r, const follow &s)
{
	std::vector<std::string> bad;
	std::vector<json> lines = made(r);
	std::vector<std::string> v = opsof(lines);
	bool gone = r.dropign >= 0;
	int downs = 0;

	for (const std::string &op : v)
		downs += teardown(op);
	// A status-75 ending the world made, with its line.
	bool why75 = (p.change >= 0 && r.err == changed) || (p.back >= 0 && r.err == untimely);
	bool lost = r.sig == 0 && r.code == 75 && (p.change >= 0 || p.back >= 0);
	if (!r.err.empty() && !(lost && why75))
		bad.push_back("standard error: " + r.err);
	// A device that did not stop still runs when its IO proc is to go; that refusal is the world's doing.
	for (const json &o : r.journal)
		if (o.contains("misuse") && !(p.stuck && o["op"] == "AudioDeviceDestroyIOProcID"))
			bad.push_back("misuse: " + o.dump());
	if (r.outn > 0 && (s.inhead || s.head != header(p)))
		bad.push_back("header " + json(s.head).dump());
	std::string why = unheard(s, r);
	if (!why.empty())
		bad.push_back(why);
	bool overloads = false;
	for (const json &e : r.events)
		overloads = overloads || e["event"] == "overload";
	if (p.kind == fastcounter && overloads)
		bad.push_back("an overload in the fast clock");

	if (r.sig == SIGTERM) {
		if (r.termign != 0)
			bad.push_back("killed by SIGTERM sent after the tool ignored it");
		// 20 real-time cycles out means the device has run for over 200 ms: start-up is long over.
		if (p.kind != fastcounter && r.termn > (long)header(p).size() + 20 * 512 * 8)
			bad.push_back("killed by SIGTERM long after the device started");
		if (downs > 0)
			bad.push_back("killed by SIGTERM during the teardown");
	} else if (r.sig == SIGPIPE) {
		if (r.dropign != 0 || r.outn > 0 || v != upto("AudioDeviceCreateIOProcIDWithBlock"))
			bad.push_back("killed by SIGPIPE once the header was out");
	} else {
		// The stop's teardown once SIGTERM or the end of input was sent, the quiet exit once
		// the reader went, status 75 once the rate could change or the clock go back.
		std::vector<wayout> may;
		if (r.termign >= 0 || r.endin)
			may.push_back(bystop);
		if (gone)
			may.push_back(bygone);
		if (p.change >= 0)
			may.push_back(by75);
		if (p.back >= 0)
			may.push_back(bybreak);
		std::string why;
		if (endedby(r, s, may, why) < 0)
			why += r.termign == 1 ? ", SIGTERM sent after the tool ignored it" : "";
		if (!why.empty())
			bad.push_back("not one of the endings sent:" + why);
	}
	if (r.sig != 0 && s.bad >= 0)
		bad.push_back(s.why);
	return bad;
}

// The matrix: a few runs in flight at a time, every run judged on its own; a failing run
// is reported with its number, its draws and the command that replays it.
TEST(race, matrix)
{
	seed = seedof(20240611);
	manyruns(runsof(360), inflight, {"killed by SIGTERM", "killed by SIGPIPE", "EPIPE exits", "teardowns",
	    "status 75", "other"}, [&](int i) {
		plan p = draw(i);
		follow s;
		s.check = p.kind != realdefault;
		// A non-blocking stdout drops whole frames anywhere; a blocking one, only the
		// cycles the device skips.
		s.gaps = p.nbout != 0;
		s.skips = p.nbout == 0;
		job j = make(p);
		j.sink = sink(s);
		outcome r = run(j);
		return verdict{way(r), judge(p, r, s)};
	}, seed, [](int i) { return describe(i, draw(i)); });
}
