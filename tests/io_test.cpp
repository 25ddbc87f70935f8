// The IO path as a Mac makes it, seen from the host: a device that waits for sound before
// its first cycle. A host that falls behind: writer_test.cpp.
#include "check.h"

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>


using nlohmann::json;

struct idlecase {
	const char *name;
	bool term;		// stopped by SIGTERM, else by the end of input
};

static const idlecase idlecases[] = {
	{"SIGTERM", true},
	{"end of input", false},
};

class idle : public testing::TestWithParam<idlecase> {};

// Nothing plays: the header, not one frame, and a stop that ends it all the same.
TEST_P(idle, stops_while_nothing_plays)
{
	const idlecase &c = GetParam();
	job j;
	j.world = R"({"autostart":"sound","processes":[{"sound":"counter","running":false}]})";
	if (c.term)
		j.term.ms = 600;
	else
		j.end.ms = 600;
	double t0 = secs();
	outcome r = run(j);

	EXPECT_LT(secs() - t0, 5.0) << "the stop waited for sound";
	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, head0);
	EXPECT_TRUE(r.events.empty());
	torndown(r);
}

INSTANTIATE_TEST_SUITE_P(io, idle, testing::ValuesIn(idlecases),
    [](const testing::TestParamInfo<idlecase> &i) { return tname(i.param.name); });

// Each jump of the counter is the journal's next overload, in frames and in order.
static void
announced(const follow &s, const outcome &r)
{
	auto devs = calls(r, "AudioHardwareCreateAggregateDevice");
	ASSERT_EQ(devs.size(), 1u);
	ASSERT_GE(r.events.size(), s.jumps.size());
	for (size_t i = 0; i < s.jumps.size(); i++)
		EXPECT_EQ(r.events[i], json({{"event", "overload"}, {"device", devs[0]["device"]},
		    {"frames", s.jumps[i]}})) << "jump " << i;
}

// A counter that starts 500 ms after the stand-in has come up: the header at once, no
// frame before it plays, then its frames from the first on.
TEST(io, streams_once_something_plays)
{
	follow s;
	s.skips = true;
	double t0 = secs(), header = 0, first = 0;
	job j;
	j.world = R"({"autostart":"sound","processes":[{"sound":"counter","running_after_ms":500}]})";
	j.sink = [&](const char *p, size_t n) {
		if (header == 0)
			header = secs();
		see(s, p, n);
		if (first == 0 && s.n + s.partn > 0)
			first = secs();
	};
	j.end.at = (long)head0.size() + 8 * 512 * 20;
	outcome r = run(j);

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(s.head, head0);
	EXPECT_LT(header - t0, 0.4) << "the header waited for sound";
	EXPECT_GE(first - t0, 0.5) << "a frame before anything played";
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_GE(s.n, 512 * 20);
	EXPECT_EQ(s.partn, 0u);
	// The device's clock starts with its first cycle: nothing was skipped while it waited,
	// and whatever a loaded machine made it skip later is in the journal.
	EXPECT_EQ(s.jumps.size(), r.events.size());
	announced(s, r);
	torndown(r);
}
