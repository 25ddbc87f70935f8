// No Core Audio call holds an ending: each call the tool makes after the header, hung, against
// each ending, ends within the deadline with the ending's status and lines and the stream on
// a whole frame; a slow call that returns in time is an orderly stop, one that does not is
// given up.
#include "check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using nlohmann::json;

// A call that hangs: the nth of op (an operation or a selector).
struct hungcall {
	const char *op;
	int nth;
	const char *during;	// "start" for start-up's, "down" for the teardown's, else the
				// ending whose notice makes the read: "rate change", "device dies"
	int lines;		// the journal's lines naming op once it hangs: for a selector, the
				// listener's addition too
};

// The clean run's calls from the header on, then the reads the listener makes on a notice.
static const hungcall hungcalls[] = {
	{"AudioDeviceCreateIOProcIDWithBlock", 1, "start", 1},
	{"AudioDeviceStart", 1, "start", 1},
	{"AudioDeviceStop", 1, "down", 1},
	{"AudioDeviceDestroyIOProcID", 1, "down", 1},
	{"AudioObjectRemovePropertyListenerBlock", 1, "down", 1},
	{"AudioObjectRemovePropertyListenerBlock", 2, "down", 2},
	{"AudioObjectRemovePropertyListenerBlock", 3, "down", 3},
	{"AudioHardwareDestroyAggregateDevice", 1, "down", 1},
	{"AudioHardwareDestroyProcessTap", 1, "down", 1},
	{"nsrt", 2, "rate change", 3},
	{"livn", 1, "device dies", 2},
};

// An ending: the host's, or the device's at cycle 3.
struct way {
	const char *name;
	bool term;		// the host sends SIGTERM, else it closes the input; unless world is set
	const char *world;	// the world's ending, "" for none
	int code;		// the ending's status
	const std::string *line;	// its line, null for none
};

static const way ways[] = {
	{"SIGTERM", true, "", 0, nullptr},
	{"end of input", false, "", 0, nullptr},
	// Without host time, the rate's change is heard only through its notice, not in the stream.
	{"rate change", false, R"(,"rate_changes":[{"cycle":3,"rate":16000}],"time_stamps":{"host_time":false})", 75,
	    &changed},
	{"device dies", false, R"(,"device_dies":3)", 75, &wentaway},
};

struct sweepcase {
	std::string name;
	hungcall h;
	way w;
};

// Every call against every ending that can meet it: a device held in start-up delivers no
// cycle, so neither the rate nor the device's life changes under it.
static std::vector<sweepcase>
sweepcases(void)
{
	std::vector<sweepcase> v;

	for (const hungcall &h : hungcalls)
		for (const way &w : ways)
			if (std::string(h.during) != "start" || w.world[0] == '\0')
				v.push_back({std::string(h.op) + " " + std::to_string(h.nth) + " " + w.name, h, w});
	return v;
}

static void
PrintTo(const sweepcase &c, std::ostream *os)
{
	*os << c.name;
}

// What is wrong with a run whose call h hung (r.journal holds its line) or never came: ""
// for nothing. A hung call is the last; a run whose hang never came is torn down whole.
static std::string
judged(const sweepcase &c, const outcome &r, bool hit, double took)
{
	std::string f;
	bool own = hit && std::string(c.h.during) == c.w.name;
	std::string want = (own ? noanswer : c.w.line != nullptr ? *c.w.line : "") + (hit ? hungline : "");
	int code = c.w.code;

	if (r.sig != 0 || r.code != code || r.err != want)
		f += " exit " + std::to_string(r.code) + " signal " + std::to_string(r.sig) + ", stderr " +
		    json(r.err).dump() + ";";
	if (r.out.compare(0, head0.size(), head0) != 0 || (r.out.size() - head0.size()) % 8 != 0)
		f += " stdout not the header and whole frames;";
	if (hit && !r.journal.back().contains("hang"))
		f += " a call after the hung one: " + r.journal.back().dump() + ";";
	if (!hit && torn(made(r)) != "")
		f += " " + torn(made(r)) + ";";
	if (took > 3.3)
		f += " ended " + std::to_string(took) + " s after the ending;";
	f += misused(r);
	return f;
}

class hangsweep : public testing::TestWithParam<sweepcase> {};

// The host's ending comes once the hung call has begun, or in the stream for a call of the
// teardown; the device's comes at its cycle. The read a notice makes, hung, is the device not
// answering: the tool ends on its own, timed from the moment the read began.
TEST_P(hangsweep, ends_in_time)
{
	const sweepcase &c = GetParam();
	std::string during = c.h.during;
	bool own = during == c.w.name;		// the hung read is the one this ending's notice makes
	bool must = during == "start" || during == "down" || own;
	job j;
	j.world = counter(std::string(R"(,"hang":{"op":")") + c.h.op + R"(","call":)" + std::to_string(c.h.nth) +
	    "}" + c.w.world);
	when at = {.at = (long)head0.size() + 8 * 512 * 2};
	if (during == "start" || own)
		at = {.op = c.h.op, .n = c.h.lines};
	if (own)
		j.mark = at;
	else if (c.w.world[0] == '\0' && c.w.term)
		j.term = at;
	else if (c.w.world[0] == '\0')
		j.end = at;
	j.guard = 10000;
	outcome r = run(j);
	bool hit = std::any_of(r.journal.begin(), r.journal.end(), [](const json &o) { return o.contains("hang"); });
	long from = r.termt >= 0 ? r.termt : r.endt >= 0 ? r.endt : r.markt >= 0 ? r.markt : 0;

	EXPECT_EQ(hit, must) << "the hang " << (hit ? "came" : "never came");
	EXPECT_EQ(judged(c, r, hit, (r.exitt - from) / 1000.0), "");
}

INSTANTIATE_TEST_SUITE_P(end, hangsweep, testing::ValuesIn(sweepcases()), named);

// The sweep's calls are the clean run's from the header on, the header coming before the
// IO proc is made.
TEST(end, sweep_takes_every_call_after_the_header)
{
	const std::vector<json> &c = clean();
	auto from = std::find_if(c.begin(), c.end(), [](const json &o) {
		return o["op"] == "AudioDeviceCreateIOProcIDWithBlock";
	});
	std::vector<std::string> got, want;

	for (auto i = from; i != c.end(); i++)
		got.push_back(i->value("op", "") + " " +
		    std::to_string(std::count_if(from, i + 1, [&](const json &o) { return o["op"] == (*i)["op"]; })));
	for (const hungcall &h : hungcalls)
		if (std::string(h.during) == "start" || std::string(h.during) == "down")
			want.push_back(std::string(h.op) + " " + std::to_string(h.nth));
	EXPECT_EQ(got, want);
}

// A call that takes long and returns: within the deadline the ending is an orderly stop,
// past it the ending is given up at the deadline. A teardown back in time with a reader that
// has stopped drains for its full second, past the deadline: still an orderly stop.
struct lagcase {
	const char *name;
	const char *op;		// the slow call
	long ms;		// how long it takes
	bool term;		// SIGTERM once the IO proc is made, else the end of input in the stream
	bool stalled;		// the reader stops, a small pipe full, before the end of input
	bool given;		// given up at the deadline
};

static const lagcase lagcases[] = {
	{"stop 1.5 s", "AudioDeviceStop", 1500, false, false, false},
	{"stop 1.5 s, a drain past the deadline", "AudioDeviceStop", 1500, false, true, false},
	{"stop 2.5 s", "AudioDeviceStop", 2500, false, false, true},
	{"start 1.5 s", "AudioDeviceStart", 1500, true, false, false},
	{"start 2.5 s", "AudioDeviceStart", 2500, true, false, true},
};

static void
PrintTo(const lagcase &c, std::ostream *os)
{
	*os << c.name;
}

class slowcall : public testing::TestWithParam<lagcase> {};

TEST_P(slowcall, deadline)
{
	const lagcase &c = GetParam();
	job j;
	j.world = counter(std::string(R"(,"slow":{"op":")") + c.op + R"(","ms":)" + std::to_string(c.ms) + "}");
	if (c.term)
		j.term = {.op = "AudioDeviceCreateIOProcIDWithBlock"};
	else
		j.end = {.at = (long)head0.size() + 8 * 512 * 2};
	if (c.stalled) {
		j.out.pipe = 4096;
		j.stop = j.end;
		j.end.ms = 100;		// 4800 frames: the pipe holds 512
	}
	outcome r = run(j);
	double took = (r.exitt - (c.term ? r.termt : r.endt)) / 1000.0;
	auto s = calls(r, c.op);

	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, c.given ? hungline : "");
	EXPECT_EQ(r.out.compare(0, head0.size(), head0), 0);
	EXPECT_EQ((r.out.size() - head0.size()) % 8, 0u);
	if (c.given) {
		// Given up while the call still sleeps: its line, written once it returns, never is.
		EXPECT_TRUE(s.empty()) << s[0].dump();
		EXPECT_GE(took, 1.9);
	} else {
		ASSERT_EQ(s.size(), 1u);
		EXPECT_EQ(s[0]["slow"], c.ms);
		EXPECT_EQ(s[0]["status"], 0);
		EXPECT_EQ(torn(made(r)), "");
	}
	if (c.stalled)
		EXPECT_GT(took, 2.0) << "the drain did not run past the deadline of 2 s";
	EXPECT_LT(took, 3.3);
	nomisuse(r);
}

INSTANTIATE_TEST_SUITE_P(end, slowcall, testing::ValuesIn(lagcases), named);

// The read a rate notice makes, slow: one back within a second is heard as ever; one that
// takes longer is the device not answering, and the capture ends once it is back, in time for
// the teardown. Without host time, as in the sweep, only the notice tells of the change.
struct readcase {
	const char *name;
	long ms;			// how long the read takes
	const std::string *line;	// the ending's line
};

static const readcase readcases[] = {
	{"0.5 s", 500, &changed},
	{"1.5 s", 1500, &noanswer},
};

static void
PrintTo(const readcase &c, std::ostream *os)
{
	*os << c.name;
}

class slowread : public testing::TestWithParam<readcase> {};

TEST_P(slowread, heard_or_unanswered)
{
	const readcase &c = GetParam();
	job j;
	j.world = counter(R"(,"rate_changes":[{"cycle":3,"rate":16000}],"time_stamps":{"host_time":false},)"
	    R"("slow":{"op":"nsrt","call":2,"ms":)" +
	    std::to_string(c.ms) + "}");
	outcome r = run(j);
	auto s = calls(r, "AudioObjectGetPropertyData", "nsrt");

	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 75);
	EXPECT_EQ(r.err, *c.line);
	EXPECT_EQ(r.out.compare(0, head0.size(), head0), 0);
	EXPECT_EQ((r.out.size() - head0.size()) % 8, 0u);
	ASSERT_EQ(s.size(), 2u);
	EXPECT_EQ(s[1]["slow"], c.ms);
	EXPECT_EQ(torn(made(r)), "");
	nomisuse(r);
}

INSTANTIATE_TEST_SUITE_P(end, slowread, testing::ValuesIn(readcases), named);
