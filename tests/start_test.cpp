// Start-up through discovery, run as the host runs the tool: the PIDs, the wait for the
// host's own sound, and the start-ups that end or go on without a failing call.
#include "check.h"

#include <gtest/gtest.h>

#include <signal.h>

using nlohmann::json;

// The process-object queries, one line each: "id2p 4242=100" or "piro 100=1".
static std::vector<std::string>
queries(const outcome &r)
{
	std::vector<std::string> v;

	for (const json &o : calls(r, "AudioObjectGetPropertyData")) {
		std::string sel = o.value("selector", "");
		if (sel == "id2p")
			v.push_back("id2p " + o["qualifier"].dump() + "=" + o["value"].dump());
		else if (sel == "piro")
			v.push_back("piro " + o["object"].dump() + "=" + o["value"].dump());
	}
	return v;
}

static std::vector<std::string>
rep(int n, const std::vector<std::string> &v)
{
	std::vector<std::string> r;

	for (int i = 0; i < n; i++)
		r.insert(r.end(), v.begin(), v.end());
	return r;
}

static std::vector<std::string>
cat(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// A start that reports success without starting anything: no line, and the tool runs on.
TEST(start, zerostatus)
{
	job j;
	j.world = R"({"fail":{"AudioDeviceStart":0}})";
	j.end.ms = 300;
	outcome r = run(j);

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, head0);
	EXPECT_EQ(ops(r), opsof(clean()));
}

// Without a single PID there is nothing to look up and nothing to wait for.
TEST(start, nopids)
{
	static const std::vector<std::vector<std::string>> argss = {
		{},
		{"x", "", "+", "-", " 12", "12 ", "1e3", "0x1F", "--1", "2147483648", "-2147483649"},
	};
	for (const auto &args : argss) {
		SCOPED_TRACE(testing::PrintToString(args));
		job j;
		j.world = R"({"processes":[{"pid":4242},{"pid":12}]})";
		j.args = args;
		j.end.at = (long)head0.size();
		outcome r = run(j);
		EXPECT_EQ(r.code, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out.substr(0, head0.size()), head0);
		EXPECT_EQ(calls(r, "AudioObjectGetPropertyData", "id2p").size(), 0u);
		EXPECT_EQ(calls(r, "AudioObjectGetPropertyData", "piro").size(), 0u);
		auto taps = calls(r, "AudioHardwareCreateProcessTap");
		ASSERT_EQ(taps.size(), 1u);
		EXPECT_EQ(taps[0]["exclude"], json::array());
	}
}

struct nevercase {
	const char *name;
	const char *world;
	std::vector<std::string> args;
	std::vector<std::string> round;	// the queries of each of the 31 rounds
	int piro;			// 'piro' queries in all
};

static const nevercase nevercases[] = {
	{"one PID, never running", R"({"processes":[{"pid":4242,"running":false}]})", {"4242"},
	    {"id2p 4242=100"}, 31},
	{"resolving and unresolved PIDs", R"({"processes":[{"pid":4242,"running":false}]})",
	    {"4242", "-12", "x", "999999"}, {"id2p 4242=100", "id2p -12=0", "id2p 999999=0"}, 31},
	{"running query fails", R"({"processes":[{"pid":4242}],"fail":{"piro":-1}})", {"4242"},
	    {"id2p 4242=100"}, 31},
	{"PID query fails", R"({"processes":[{"pid":4242}],"fail":{"id2p":"!obj"}})", {"4242"},
	    {"id2p 4242=0"}, 0},
};

class never : public testing::TestWithParam<nevercase> {};

// The full wait, 31 resolutions, then the one line; nothing is created.
TEST_P(never, gives_up)
{
	const nevercase &c = GetParam();
	job j;
	j.world = c.world;
	j.args = c.args;
	outcome r = run(j);

	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, notfound);
	EXPECT_EQ(r.out, "");
	std::vector<std::string> ids;
	for (const json &o : calls(r, "AudioObjectGetPropertyData", "id2p"))
		ids.push_back("id2p " + o["qualifier"].dump() + "=" +
		    (o["status"] == 0 ? o["value"].dump() : std::string("0")));
	EXPECT_EQ(ids, rep(31, c.round));
	EXPECT_EQ(calls(r, "AudioObjectGetPropertyData", "piro").size(), (size_t)c.piro);
	for (const std::string &op : ops(r))
		EXPECT_EQ(op, "AudioObjectGetPropertyData");
}

INSTANTIATE_TEST_SUITE_P(start, never, testing::ValuesIn(nevercases),
    [](const testing::TestParamInfo<nevercase> &i) { return tname(i.param.name); });

struct waitcase {
	const char *name;
	const char *world;
	std::vector<std::string> args;
	std::vector<std::string> queries;	// every id2p and piro query, in order
	json exclude;				// the tap's exclusion list
};

static const waitcase waitcases[] = {
	{"output starts during the wait", R"({"processes":[{"pid":4242,"running_after":5}]})", {"4242"},
	    cat(cat({"id2p 4242=100"}, rep(5, {"piro 100=0", "id2p 4242=100"})), rep(26, {"piro 100=1"})),
	    {100}},
	{"object appears during the wait", R"({"processes":[{"pid":4242,"appears_after":3}]})", {"4242"},
	    cat(rep(3, {"id2p 4242=0"}), cat({"id2p 4242=100"}, rep(28, {"piro 100=1"}))), {100}},
	{"PID given twice", R"({"processes":[{"pid":4242}]})", {"4242", "4242"},
	    cat({"id2p 4242=100", "id2p 4242=100"}, rep(31, {"piro 100=1"})), {100, 100}},
	{"first object plays, second never asked",
	    R"({"processes":[{"pid":10,"object":100},{"pid":20,"object":101}]})", {"10", "20"},
	    cat({"id2p 10=100", "id2p 20=101"}, rep(31, {"piro 100=1"})), {100, 101}},
	{"second object plays",
	    R"({"processes":[{"pid":10,"object":100,"running":false},{"pid":20,"object":101}]})",
	    {"10", "20"}, cat({"id2p 10=100", "id2p 20=101"}, rep(31, {"piro 100=0", "piro 101=1"})),
	    {100, 101}},
	{"PID order, unresolved left out",
	    R"({"processes":[{"pid":20,"object":101},{"pid":10,"object":100}]})",
	    {"-5", "20", "abc", "10", "77777"},
	    cat({"id2p -5=0", "id2p 20=101", "id2p 10=100", "id2p 77777=0"}, rep(31, {"piro 101=1"})),
	    {101, 100}},
	{"late object missed once output plays",
	    R"({"processes":[{"pid":10,"object":100},{"pid":20,"object":101,"appears_after":1}]})",
	    {"10", "20"}, cat({"id2p 10=100", "id2p 20=0"}, rep(31, {"piro 100=1"})), {100}},
	{"silent object kept and counted",
	    R"({"processes":[{"pid":10,"object":100,"running":false},)"
	    R"({"pid":20,"object":101,"running_after":1}]})",
	    {"10", "20"},
	    cat({"id2p 10=100", "id2p 20=101", "piro 100=0", "piro 101=0", "id2p 10=100", "id2p 20=101"},
		rep(30, {"piro 100=0", "piro 101=1"})),
	    {100, 101}},
};

class waits : public testing::TestWithParam<waitcase> {};

// The queries of the wait, whole, and what the tap and the header then make of mine.
TEST_P(waits, queries)
{
	const waitcase &c = GetParam();
	job j;
	j.world = c.world;
	j.args = c.args;
	j.end.at = 1;
	outcome r = run(j);

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(queries(r), c.queries);
	auto taps = calls(r, "AudioHardwareCreateProcessTap");
	ASSERT_EQ(taps.size(), 1u);
	EXPECT_EQ(taps[0]["exclude"], c.exclude);
	std::string head = R"({"rate":48000,"own":)" + std::to_string(c.exclude.size()) + "}\n";
	EXPECT_EQ(r.out.substr(0, head.size()), head);
}

INSTANTIATE_TEST_SUITE_P(start, waits, testing::ValuesIn(waitcases),
    [](const testing::TestParamInfo<waitcase> &i) { return tname(i.param.name); });

// Before the device runs, SIGTERM keeps its default action: no teardown, no words.
TEST(start, term_during_wait)
{
	job j;
	j.world = R"({"processes":[{"pid":4242,"running":false}]})";
	j.args = {"4242"};
	j.term = {.op = "id2p", .n = 2};	// a pass of the wait has slept
	outcome r = run(j);

	EXPECT_EQ(r.sig, SIGTERM);
	EXPECT_EQ(r.code, -1);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "");
	for (const std::string &op : ops(r))
		EXPECT_EQ(op, "AudioObjectGetPropertyData");
	EXPECT_GE(calls(r, "AudioObjectGetPropertyData", "id2p").size(), 2u);
}

// Standard output closed: the header cannot go out, which ends start-up like any failure.
TEST(start, stdout_closed)
{
	job j;
	j.out.closed = true;
	outcome r = run(j);

	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "The sound stream failed (error 9)\n");
	EXPECT_EQ(ops(r), upto("AudioDeviceCreateIOProcIDWithBlock"));
}

// Nobody reads the failure line: before SIGPIPE is ignored its default action ends the
// tool, afterwards the exit status alone tells.
TEST(start, stderr_unread)
{
	job j;
	j.noerr = true;
	j.world = R"({"fail":{"AudioHardwareCreateProcessTap":-50}})";
	outcome r = run(j);
	EXPECT_EQ(r.sig, SIGPIPE);

	j.world = R"({"fail":{"AudioDeviceStart":-50}})";
	r = run(j);
	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.out, head0);
}
