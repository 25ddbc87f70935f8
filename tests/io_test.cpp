// The IO path as a Mac makes it, seen from the host: a device that waits for sound before
// its first cycle. A host that falls behind: writer_test.cpp.
#include "check.h"

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

class idle : public testing::TestWithParam<hoststop> {};

// Nothing plays: the header, not one frame, and a stop that ends it all the same.
TEST_P(idle, stops_while_nothing_plays)
{
	job j;
	j.world = R"({"autostart":"sound","processes":[{"sound":"counter","running":false}]})";
	// Half a second after the device started, with the header read.
	haltat(j, GetParam(), {.at = (long)head0.size(), .op = "AudioDeviceStart", .ms = 500});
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

INSTANTIATE_TEST_SUITE_P(io, idle, testing::ValuesIn(hoststops), named);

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
	EXPECT_EQ(unheard(s, r), "");
	torndown(r);
}

// Reads as they came: when, in s after the start, and the frames seen by then.
struct arrival {
	double t;
	long n;
};

// Runs of reads with less than 5 ms between them, a third of a 48 kHz cycle: the writer's
// bursts as a reader that keeps up sees them.
struct burst {
	double from;		// its first read
	double to;		// its last
	long n;			// its frames
};

static std::vector<burst>
bursts(const std::vector<arrival> &as)
{
	std::vector<burst> bs;
	long seen = 0;

	for (const arrival &a : as) {
		if (a.n == seen)
			continue;
		if (bs.empty() || a.t - bs.back().to >= 0.005)
			bs.push_back({a.t, a.t, 0});
		bs.back().to = a.t;
		bs.back().n += a.n - seen;
		seen = a.n;
	}
	return bs;
}

static job
burstjob(follow &s, std::vector<arrival> &as, double t0)
{
	job j;
	j.sink = [&s, &as, t0](const char *p, size_t n) {
		see(s, p, n);
		as.push_back({secs() - t0, s.n});
	};
	return j;
}

struct burstcase {
	const char *name;
	std::vector<std::string> args;
	long ms;		// the budget
	int cycles;		// what the device delivers: a first burst of one cycle, then whole
				// budgets, then less than one, which waits for the budget's deadline
};

static const burstcase burstcases[] = {
	{"0", {"--latency-ms=0"}, 0, 60},
	{"the default, 20 ms", {}, 20, 1 + 2 * 20 + 1},
	{"50 ms", {"--latency-ms=50"}, 50, 1 + 5 * 9 + 2},
	{"100 ms", {"--latency-ms=100"}, 100, 1 + 10 * 9 + 5},
};

static void
PrintTo(const burstcase &c, std::ostream *os)
{
	*os << c.name;
}

class budgets : public testing::TestWithParam<burstcase> {};

// A reader that keeps up gets the frames in bursts of at least the budget's frames, each
// less than twice the budget after the one before; a budget of 0 gets each cycle as it
// comes. The first cycle after the IO starts goes at once, and once the device delivers
// no more, what is left goes by twice the budget without any ending to push it.
TEST_P(budgets, burst_once_a_budget)
{
	const burstcase &c = GetParam();
	long b = 48 * c.ms;
	follow s;
	s.skips = true;
	std::vector<arrival> as;
	job j = burstjob(s, as, secs());
	j.world = counter(R"(,"cycles":)" + std::to_string(c.cycles));
	j.args = c.args;
	j.end.at = (long)head0.size() + 8L * 512 * c.cycles;
	j.guard = 10000;
	outcome r = run(j);
	std::vector<burst> bs = bursts(as);

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(s.bad, -1) << s.why;
	ASSERT_EQ(s.n, 512L * c.cycles) << "the tool did not pass every frame on before the end";
	ASSERT_GE(bs.size(), 3u);
	// A loaded machine may make the device skip cycles: their silence counts as frames.
	double most = c.ms == 0 ? 0.03 : 2 * c.ms / 1000.0 + 0.03;
	for (size_t i = 1; i < bs.size(); i++) {
		if (c.ms > 0 && i + 1 < bs.size())
			EXPECT_GE(bs[i].n, b) << "burst " << i << " of " << bs.size() << " came short";
		EXPECT_LE(bs[i].from - bs[i - 1].to, most) << "burst " << i << " waited past twice the budget";
	}
	if (c.ms == 0) {
		std::vector<long> n;
		for (const burst &x : bs)
			n.push_back(x.n);
		std::sort(n.begin(), n.end());
		EXPECT_LE(n[n.size() / 2], 512) << "a budget of 0 held cycles back";
	}
	EXPECT_EQ(unheard(s, r), "");
	torndown(r);
}

INSTANTIATE_TEST_SUITE_P(io, budgets, testing::ValuesIn(burstcases), named);

// An ending while a whole budget of frames waits passes every one of them on at once: a
// budget of a second, so that after the first cycle nothing would go for two seconds, and
// a device that delivers 30 cycles (320 ms) in all; the end of input comes 700 ms after the
// first cycle reached the reader.
TEST(io, ending_passes_a_waiting_budget_on)
{
	follow s;
	std::vector<arrival> as;
	job j = burstjob(s, as, secs());
	j.world = counter(R"(,"cycles":30)");
	j.args = {"--latency-ms=1000"};
	j.end = {.at = (long)head0.size() + 8 * 512, .ms = 700};
	outcome r = run(j);
	long before = 0;
	for (const arrival &a : as)
		if (a.t * 1000 < r.endt - 10)
			before = a.n;

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_LE(before, 512) << "the budget did not hold the frames back";
	EXPECT_EQ(s.n, 512 * 30) << "the ending did not pass the waiting frames on";
	EXPECT_LT(r.exitt - r.endt, 1000) << "the ending waited for the budget's deadline";
	torndown(r);
}
