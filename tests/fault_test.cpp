// Every Core Audio call of the tool made to fail, with statuses from every corner of the
// 32-bit range: start-up ends with its one line and leaves everything to the system, the
// teardown goes on to the end whatever each of its steps answers.
#include "check.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <algorithm>
#include <signal.h>
#include <string.h>

using nlohmann::json;

struct status {
	const char *json;	// as the world file gives it
	int st;			// as the tool sees it
};

static const status statuses[] = {
	{"1", 1},
	{"-1", -1},
	{"-50", -50},
	{"2147483647", INT_MAX},
	{"-2147483648", INT_MIN},
	{"2147483648", INT_MIN},
	{"2147483649", INT_MIN + 1},
	{"4294967295", -1},
	{R"("!obj")", 560947818},
	{R"("nope")", 1852797029},
	{R"("wat?")", 2002875455},
	{R"("!dev")", 560227702},
	{R"("who?")", 2003332927},
	{"-10875", -10875},
};

static std::string
world(const std::string &fail)
{
	return counter(R"(,"fail":{)" + fail + "}");
}

static std::string
name(const json &call)
{
	return call.value("op", "") + (call.contains("selector") ? " '" + call.value("selector", "") + "'" : "");
}

// What is wrong with a run whose nth call (from 1) failed with s, against the clean run's
// calls c: "" for nothing. A stage's failure is its one line, status 1, the header only
// once it was due, and nothing more called; any other call's failure ends nothing, and
// the teardown, at the end of input, is whole. Before the failure every call is the clean
// run's, answered 0; after it, in the teardown, a step may be refused for what the failed
// one left behind (a device still running, a tap still carried).
static std::string
swept(const std::vector<json> &c, size_t n, const status &s, const outcome &r)
{
	const stage *g = stageof(c[n - 1]);
	std::string f;

	if (r.journal.size() < n)
		return "only " + std::to_string(r.journal.size()) + " calls";
	for (size_t i = 0; i < n; i++)
		if (name(r.journal[i]) != name(c[i]) || r.journal[i]["status"] != (i + 1 == n ? s.st : 0) ||
		    r.journal[i].contains("misuse"))
			f += " call " + std::to_string(i + 1) + " is " + r.journal[i].dump() + ";";
	auto start = std::find_if(c.begin(), c.end(), [](const json &o) { return o["op"] == "AudioDeviceStart"; });
	bool down = (long)n - 1 > start - c.begin();
	for (size_t i = n; i < r.journal.size() && !down; i++)
		if (r.journal[i]["status"] != 0 || r.journal[i].contains("misuse"))
			f += " call " + std::to_string(i + 1) + " after the failure is " + r.journal[i].dump() + ";";
	if (r.sig != 0)
		f += " killed by signal " + std::to_string(r.sig) + ";";
	if (g != nullptr) {
		if (r.code != 1 || r.err != failline(g->label, s.st))
			f += " exit " + std::to_string(r.code) + ", stderr " + json(r.err).dump() + ";";
		if (r.out != (g->head ? head0 : ""))
			f += " stdout " + json(r.out.substr(0, 64)).dump() + ";";
		if (r.journal.size() != n)
			f += " calls after the failure: " + testing::PrintToString(ops(r)) + ";";
		return f;
	}
	if (r.code != 0 || r.err != "")
		f += " exit " + std::to_string(r.code) + ", stderr " + json(r.err).dump() + ";";
	if (r.out.compare(0, head0.size(), head0) != 0 || (r.out.size() - head0.size()) % 8 != 0)
		f += " stdout not the header and whole frames;";
	std::string why = torn(made(r));
	if (!why.empty())
		f += " " + why + ";";
	return f;
}

class sweep : public testing::TestWithParam<status> {};

// Each call of a clean run in turn, start-up's and the teardown's, fails with the status.
TEST_P(sweep, every_call)
{
	const status &s = GetParam();
	const std::vector<json> &c = clean();
	std::vector<std::string> faults(c.size());

	ASSERT_FALSE(c.empty());
	sidebyside((int)c.size(), 8, [&](int i) {
		job j;
		j.world = counter(R"(,"failat":{"call":)" + std::to_string(i + 1) + R"(,"status":)" + s.json + "}");
		j.end.at = (long)head0.size() + 8 * 512 * 2;
		outcome r = run(j);
		faults[i] = swept(c, (size_t)i + 1, s, r);
	});
	for (size_t i = 0; i < c.size(); i++)
		EXPECT_EQ(faults[i], "") << "call " << i + 1 << ", " << name(c[i]) << ", failing; " << replay((int)i);
}

INSTANTIATE_TEST_SUITE_P(fault, sweep, testing::ValuesIn(statuses),
    [](const testing::TestParamInfo<status> &i) { return tname(i.param.json); });

// The process-object queries failing are no errors: without PIDs nobody asks, and the tool
// runs and stops as always.
class queryfails : public testing::TestWithParam<std::tuple<const char *, status>> {};

TEST_P(queryfails, nopids)
{
	const char *sel = std::get<0>(GetParam());
	const status &s = std::get<1>(GetParam());
	job j;
	j.world = world(std::string(R"(")") + sel + R"(":)" + s.json);
	j.end.at = (long)head0.size() + 8 * 512;
	outcome r = run(j);

	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out.substr(0, head0.size()), head0);
	EXPECT_EQ((r.out.size() - head0.size()) % 8, 0u);
	EXPECT_EQ(ops(r), opsof(clean()));
	for (const json &o : r.journal)
		EXPECT_EQ(o["status"], 0) << o.dump();
}

INSTANTIATE_TEST_SUITE_P(fault, queryfails,
    testing::Combine(testing::Values("id2p", "piro", "livn"), testing::ValuesIn(statuses)),
    [](const testing::TestParamInfo<std::tuple<const char *, status>> &i) {
	    return tname(std::string(std::get<0>(i.param)) + " " + std::get<1>(i.param).json);
    });

struct hostcase {
	const char *sel;	// the query that fails
	status s;		// with this status
};

// With a PID, a failing PID query drops it and a failing running query counts as silence:
// the whole wait, then the line for the user; every query answered the injected status.
static const hostcase hostcases[] = {
	{"id2p", {"2147483648", INT_MIN}},
	{"piro", {R"("wat?")", 2002875455}},
};

class hostfails : public testing::TestWithParam<hostcase> {};

TEST_P(hostfails, notfound)
{
	const hostcase &c = GetParam();
	job j;
	j.world = std::string(R"({"processes":[{"pid":4242}],"fail":{")") + c.sel + R"(":)" + c.s.json + "}}";
	j.args = {"4242"};
	outcome r = run(j);

	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, notfound);
	EXPECT_EQ(r.out, "");
	auto q = calls(r, "AudioObjectGetPropertyData", c.sel);
	EXPECT_EQ(q.size(), 31u);
	for (const json &o : q)
		EXPECT_EQ(o["status"], c.s.st) << o.dump();
	for (const std::string &op : ops(r))
		EXPECT_EQ(op, "AudioObjectGetPropertyData");
}

INSTANTIATE_TEST_SUITE_P(fault, hostfails, testing::ValuesIn(hostcases),
    [](const testing::TestParamInfo<hostcase> &i) { return tname(std::string(i.param.sel) + " " + i.param.s.json); });

struct downcase {
	const char *name;
	std::vector<std::string> fail;	// teardown operations that fail
	status s;			// all with this status
};

static const downcase downcases[] = {
	{"stop", {"AudioDeviceStop"}, {"-1", -1}},
	{"IO proc", {"AudioDeviceDestroyIOProcID"}, {R"("!obj")", 560947818}},
	{"device", {"AudioHardwareDestroyAggregateDevice"}, {"2147483648", INT_MIN}},
	{"tap", {"AudioHardwareDestroyProcessTap"}, {"2147483647", INT_MAX}},
	{"all four",
	    {"AudioDeviceStop", "AudioDeviceDestroyIOProcID", "AudioHardwareDestroyAggregateDevice",
		"AudioHardwareDestroyProcessTap"},
	    {R"("nope")", 1852797029}},
	{"listeners", {"AudioObjectRemovePropertyListenerBlock"}, {"-1", -1}},
	{"all five",
	    {"AudioDeviceStop", "AudioDeviceDestroyIOProcID", "AudioObjectRemovePropertyListenerBlock",
		"AudioHardwareDestroyAggregateDevice", "AudioHardwareDestroyProcessTap"},
	    {R"("!dev")", 560227702}},
};

// How the run ends: the host's two stops, the device's rate changing under it (status 75),
// and a stop with both standard streams non-blocking (a socket that takes 300 bytes a
// millisecond: frames go missing, whole).
struct ending {
	const char *name;
	bool term;		// SIGTERM rather than the end of input
	bool change;		// no stop: the rate changes at cycle 3
	bool nonblock;		// standard input and output non-blocking
};

static const ending endings[] = {
	{" end of input", false, false, false},
	{" SIGTERM", true, false, false},
	{" rate change", false, true, false},
	{" non-blocking streams", false, false, true},
};

class downfails : public testing::TestWithParam<std::tuple<downcase, ending>> {};

// A failing step does not cut the teardown short: every step, in order, on what start-up
// made, then status 0 (75 for the rate change). A step after a failed one may be refused
// for what that left behind (a device still running); before the first failure every step
// succeeds.
TEST_P(downfails, goes_on)
{
	const downcase &c = std::get<0>(GetParam());
	const ending &e = std::get<1>(GetParam());
	std::string fail;
	for (const std::string &op : c.fail)
		fail += (fail.empty() ? R"(")" : R"(,")") + op + R"(":)" + c.s.json;
	job j;
	j.world = world(fail);
	if (e.change)
		j.world = counter(R"(,"rate_changes":[{"cycle":3,"rate":16000}],"fail":{)" + fail + "}");
	long at = (long)head0.size() + 8 * 512 * 3;
	if (e.term)
		j.term.at = at;
	else if (!e.change)
		j.end.at = at;
	if (e.nonblock) {
		j.nbin = true;
		j.out.sock = 3001;
		j.out.nonblock = true;
		j.readsz = 300;
		j.pausems = 1;
	}
	outcome r = run(j);

	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, e.change ? 75 : 0);
	EXPECT_EQ(r.err, e.change ? changed : "");
	EXPECT_EQ(r.out.substr(0, head0.size()), head0);
	EXPECT_EQ((r.out.size() - head0.size()) % 8, 0u);
	EXPECT_GE(r.outn, at);
	r.journal = made(r);
	EXPECT_EQ(ops(r), opsof(clean()));
	EXPECT_EQ(torn(r.journal), "");
	EXPECT_EQ(answered(r, c.fail, c.s.st), "");
}

INSTANTIATE_TEST_SUITE_P(fault, downfails, testing::Combine(testing::ValuesIn(downcases), testing::ValuesIn(endings)),
    [](const testing::TestParamInfo<std::tuple<downcase, ending>> &i) {
	    return tname(std::string(std::get<0>(i.param).name) + std::get<1>(i.param).name);
    });

struct quietcase {
	const char *op;		// what fails: the device's rate, or adding or removing listeners
	const char *world;	// the rest of the world
	const char *head;	// the header then
};

// What fails here ends nothing: the device's rate unread leaves the tap's in the header, a
// listener not added is not removed, and a removal refused changes nothing; the run
// stops at the host's end of input with status 0, the whole teardown in order. The
// device's 44100 Hz frames under a 48000 Hz header come without host time: with it, the
// tool would see them last other than their frames and end with the rate's line.
static const quietcase quietcases[] = {
	{"nsrt", R"(,"device_rate":44100,"time_stamps":{"host_time":false})", "{\"rate\":48000,\"own\":0}\n"},
	{"AudioObjectAddPropertyListenerBlock", "", "{\"rate\":48000,\"own\":0}\n"},
	{"AudioObjectRemovePropertyListenerBlock", R"(,"device_rate":44100)", "{\"rate\":44100,\"own\":0}\n"},
};

class quietfails : public testing::TestWithParam<std::tuple<quietcase, status>> {};

TEST_P(quietfails, goes_on)
{
	const quietcase &c = std::get<0>(GetParam());
	const status &s = std::get<1>(GetParam());
	job j;
	j.world = counter(std::string(c.world) + R"(,"fail":{")" + c.op + R"(":)" + s.json + "}");
	j.end.at = (long)strlen(c.head) + 8 * 512 * 2;
	outcome r = run(j);

	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out.substr(0, strlen(c.head)), c.head);
	EXPECT_EQ((r.out.size() - strlen(c.head)) % 8, 0u);
	std::vector<std::string> want = opsof(clean());
	bool added = strcmp(c.op, "AudioObjectAddPropertyListenerBlock") != 0;
	if (!added)
		want.erase(std::remove(want.begin(), want.end(), "AudioObjectRemovePropertyListenerBlock"), want.end());
	EXPECT_EQ(ops(r), want);
	EXPECT_EQ(torn(made(r)), "");
	for (const json &o : r.journal) {
		bool mine = o["op"] == c.op || (o["op"] == "AudioObjectGetPropertyData" && o["selector"] == c.op);
		EXPECT_EQ(o["status"], mine ? s.st : 0) << o.dump();
	}
	EXPECT_EQ(calls(r, added ? "AudioObjectRemovePropertyListenerBlock" : "AudioObjectAddPropertyListenerBlock").size(),
	    3u);
	nomisuse(r);
}

INSTANTIATE_TEST_SUITE_P(fault, quietfails, testing::Combine(testing::ValuesIn(quietcases), testing::ValuesIn(statuses)),
    [](const testing::TestParamInfo<std::tuple<quietcase, status>> &i) {
	    return tname(std::string(std::get<0>(i.param).op) + " " + std::get<1>(i.param).json);
    });

// What is wrong with a run whose call h of the clean run's calls c (from 0) hung: "" for
// nothing. The calls up to it are the clean run's, answered 0, the hung one began and never
// returned, and no call came after it; the stream is the header and whole frames.
static std::string
hung(const std::vector<json> &c, size_t h, const outcome &r)
{
	std::string f;

	if (r.journal.size() != h + 1)
		return "calls " + testing::PrintToString(ops(r)) + ";";
	for (size_t i = 0; i < h; i++)
		if (name(r.journal[i]) != name(c[i]) || r.journal[i]["status"] != 0)
			f += " call " + std::to_string(i + 1) + " is " + r.journal[i].dump() + ";";
	if (name(r.journal[h]) != name(c[h]) || !r.journal[h].contains("hang"))
		f += " the last call is " + r.journal[h].dump() + ";";
	if (r.out.compare(0, head0.size(), head0) != 0 || (r.out.size() - head0.size()) % 8 != 0)
		f += " stdout not the header and whole frames;";
	return f;
}

// Each call of the teardown in turn never returns: the tool ends within 3 s of the end of
// input all the same, with the status of the stop and the line that says it did not wait.
TEST(fault, every_teardown_call_hangs)
{
	const std::vector<json> &c = clean();
	auto start = std::find_if(c.begin(), c.end(), [](const json &o) { return o["op"] == "AudioDeviceStart"; });
	ASSERT_NE(start, c.end());
	size_t first = (size_t)(start - c.begin()) + 1;
	std::vector<std::string> faults(c.size());

	ASSERT_LT(first, c.size());
	sidebyside((int)(c.size() - first), 8, [&](int i) {
		size_t h = first + (size_t)i;
		long nth = std::count_if(c.begin(), c.begin() + (long)h + 1,
		    [&](const json &o) { return o["op"] == c[h]["op"]; });
		job j;
		j.world = counter(R"(,"hang":{"op":")" + c[h].value("op", "") + R"(","call":)" + std::to_string(nth) + "}");
		j.end = {.op = "AudioDeviceStart", .ms = 300};
		outcome r = run(j);
		double took = (r.exitt - r.endt) / 1000.0;
		std::string w = hung(c, h, r);
		if (r.sig != 0 || r.code != 0 || r.err != hungline)
			w += " exit " + std::to_string(r.code) + " signal " + std::to_string(r.sig) + ", stderr " +
			    json(r.err).dump() + ";";
		if (took > 3.0)
			w += " ended " + std::to_string(took) + " s after the end of input;";
		faults[h] = w;
	});
	for (size_t h = first; h < c.size(); h++)
		EXPECT_EQ(faults[h], "") << "call " << h + 1 << ", " << name(c[h]) << ", hanging; "
					 << replay((int)(h - first));
}

struct hangend {
	const char *name;
	bool term;		// SIGTERM, else the end of input
	bool change;		// the rate changes at cycle 3: status 75
	int code;		// the ending's status
	std::string err;	// and what it says
};

static const hangend hangends[] = {
	{"end of input", false, false, 0, hungline},
	{"SIGTERM", true, false, 0, hungline},
	{"rate change", false, true, 75, changed + hungline},
};

static void
PrintTo(const hangend &c, std::ostream *os)
{
	*os << c.name;
}

class hangends_ : public testing::TestWithParam<hangend> {};

// A stop that never returns, after each kind of ending: its own status, its own line if it
// has one, then the line of the teardown given up.
TEST_P(hangends_, own_status)
{
	const hangend &c = GetParam();
	job j;
	j.world = counter(std::string(R"(,"hang":{"op":"AudioDeviceStop"})") +
	    (c.change ? R"(,"rate_changes":[{"cycle":3,"rate":16000}])" : ""));
	if (c.term)
		j.term = {.op = "AudioDeviceStart", .ms = 300};
	else if (!c.change)
		j.end = {.op = "AudioDeviceStart", .ms = 300};
	outcome r = run(j);
	double took = (r.exitt - (c.term ? r.termt : c.change ? 0 : r.endt)) / 1000.0;

	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, c.code);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.out.substr(0, head0.size()), head0);
	EXPECT_EQ((r.out.size() - head0.size()) % 8, 0u);
	auto stops = calls(r, "AudioDeviceStop");
	ASSERT_EQ(stops.size(), 1u);
	EXPECT_TRUE(stops[0].contains("hang")) << stops[0].dump();
	EXPECT_EQ(ops(r).back(), "AudioDeviceStop");
	EXPECT_LT(took, 3.3) << "the ending took longer than its deadline";
}

INSTANTIATE_TEST_SUITE_P(fault, hangends_, testing::ValuesIn(hangends), named);
