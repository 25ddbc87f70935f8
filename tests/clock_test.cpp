// Time that holds on each way a Mac's clock may run: where no time is skipped the stream has
// no silence and every frame in its place, whatever the sample time does; what the device
// really skips is silence of its length; and every ending says truly why.
#include "check.h"

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

using nlohmann::json;

// The silence spans a run's journal owes the stream, in order: each overload, pause and
// run of cycles without data on the device, in frames.
static std::vector<long>
owed(const outcome &r)
{
	std::vector<long> v;

	for (const json &e : r.events)
		if (e["event"] == "overload" || e["event"] == "pause" || e["event"] == "dataless")
			v.push_back(e["frames"]);
	return v;
}

struct clockcase {
	const char *name;
	std::string more;	// world keys after the counter app
	long rate;		// the header's rate
};

// 128-frame cycles on the fast clock, 12000 of them; each world has three real skips but
// those whose frames vary around the time step, where a skip's silence may be off by the
// variation.
static const std::string skips = R"(,"skips":[{"cycle":1000,"cycles":3,"every":3000,"times":3}])";
static const clockcase clockcases[] = {
	{"exact", skips, 48000},
	{"100 ppm fast", R"(,"time_stamps":{"ppm":100})" + skips, 48000},
	{"100 ppm slow", R"(,"time_stamps":{"ppm":-100})" + skips, 48000},
	{"jitter of 0.2 frames", R"(,"time_stamps":{"jitter":0.2})" + skips, 48000},
	{"counted at 48 kHz for 44.1 kHz", R"(,"device_rate":44100,"time_stamps":{"counted_at":48000})" + skips, 44100},
	{"frames 1 off the time step", R"(,"time_stamps":{"vary":1})", 48000},
	{"frames 3 off the time step", R"(,"time_stamps":{"vary":3})", 48000},
	{"counter reset and moved", R"(,"clock_jumps":[{"cycle":2500,"frames":-320000},{"cycle":8000,"frames":99999}])" +
	    skips, 48000},
	{"from 2^52, moved back", R"(,"clock_jumps":[{"cycle":0,"frames":4503599627370496},)"
	    R"({"cycle":5000,"frames":-2251799813685248}])" + skips, 48000},
	{"paused, the sample time moving", R"(,"pauses":[{"cycle":2500,"cycles":3000,"sample":"moves"}])" + skips,
	    48000},
	{"paused, the sample time standing", R"(,"pauses":[{"cycle":2500,"cycles":3000,"sample":"stands"}])" + skips,
	    48000},
	{"null and empty buffers for 6 s", R"(,"dataless":[{"cycle":1500,"cycles":2250,"buffers":"null"},)"
	    R"({"cycle":4500,"cycles":2250,"buffers":"none"}])" + skips, 48000},
	{"zeroed stamps, empty lists", R"(,"dataless":[{"cycle":2500,"cycles":100,"buffers":"none","stamps":"zeroed"}])" +
	    skips, 48000},
	{"without sample time at times", R"(,"untimed":[5,500,501,502,1000,4000,4001])" + skips, 48000},
	{"without host time", R"(,"time_stamps":{"host_time":false})" + skips, 48000},
};

static void
PrintTo(const clockcase &c, std::ostream *os)
{
	*os << c.name;
}

class clocks : public testing::TestWithParam<clockcase> {};

TEST_P(clocks, keep_time)
{
	const clockcase &c = GetParam();
	const long cycles = 12000;
	std::string head = "{\"rate\":" + std::to_string(c.rate) + ",\"own\":0}\n";
	follow s;
	s.skips = true;
	long quiet = 0;
	job j;
	j.world = counter(R"(,"clock":"fast","cycles":)" + std::to_string(cycles) +
	    R"(,"layout":{"frames":128})" + c.more);
	j.sink = sink(s);
	// The end once every frame and every silence the world makes has come: a skip or a
	// pause adds its cycles' time to the delivered cycles', a run without data is of them.
	std::vector<long> want;
	json w = json::parse(j.world);
	for (const char *k : {"skips", "pauses", "dataless"})
		for (const json &e : w.value(k, json::array()))
			for (long t = 0; t < e.value("times", 1L); t++) {
				want.push_back(e["cycles"].get<long>() * 128);
				quiet += std::string(k) != "dataless" ? e["cycles"].get<long>() * 128 : 0;
			}
	j.end.at = (long)head.size() + 8 * (cycles * 128 + quiet);
	outcome r = run(j);

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(s.head, head);
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(s.partn, 0u);
	EXPECT_EQ(s.n, cycles * 128 + quiet);
	EXPECT_EQ(s.jumps, owed(r)) << "the silence is not the journal's skips";
	EXPECT_EQ(owed(r).size(), want.size()) << "the journal's skips are not the world's";
	torndown(r);
}

INSTANTIATE_TEST_SUITE_P(clock, clocks, testing::ValuesIn(clockcases), named);

// A rate change whose first cycles at the new rate come 50 cycles before its notification:
// the stream has at most two cycles of the new rate, then ends with the rate's line.
TEST(clock, rate_change_before_its_notification)
{
	follow s;
	s.skips = true;
	job j;
	j.world = counter(R"(,"clock":"fast","cycles":4000,"layout":{"frames":128},)"
	    R"("rate_changes":[{"cycle":2000,"rate":96000,"heard_after":50}])");
	j.sink = sink(s);
	outcome r = run(j);

	EXPECT_EQ(r.code, 75);
	EXPECT_EQ(r.err, changed);
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_TRUE(s.jumps.empty());
	EXPECT_GE(s.n, 2000 * 128);
	EXPECT_LE(s.n, 2002 * 128) << "frames of the new rate beyond two cycles";
	torndown(r);
}

static long
msnow(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// 16-frame cycles, the device skipping one before each it delivers, while the reader
// pauses 3.5 s: more gaps wait in the ring than 4096, and every one is silence of its length.
TEST(clock, tiny_cycles_and_many_skips_through_a_pause)
{
	follow s;
	s.skips = true;
	long second = 8 * 48000;
	long stallat = (long)head0.size() + second / 4;
	long seen = 0;
	bool stalled = false;
	job j;
	j.world = counter(R"(,"layout":{"frames":16},"skips":[{"cycle":100,"cycles":1,"every":1,"times":9000}])");
	j.sink = [&](const char *p, size_t n) {
		see(s, p, n);
		seen += (long)n;
		if (!stalled && seen >= stallat) {
			stalled = true;
			usleep(3500000);
		}
	};
	j.end.at = stallat + 5 * second;
	outcome r = run(j);

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(s.bad, -1) << s.why;
	// The drain's second may not pass on the last of so many pieces to a slow machine.
	EXPECT_EQ(unheard(s, r), "");
	EXPECT_GT(s.jumps.size(), 4096u);
	torndown(r);
}

// A reader that takes 24000 frames a second, half the device's: the ring fills, the
// silence of the gaps it causes grows, and the stream ends with the line that the app did
// not keep up, every frame before it in its place (the drain's second passes on only some
// of the ring to so slow a reader, so not every skip shows).
TEST(clock, half_speed_reader_did_not_keep_up)
{
	follow s;
	s.skips = true;
	long t0 = 0, got = 0;
	job j;
	j.world = counter();
	j.readsz = 8192;
	j.sink = [&](const char *p, size_t n) {
		see(s, p, n);
		if (t0 == 0)
			t0 = msnow();
		got += (long)n;
		long due = t0 + got * 1000 / (8 * 24000);
		long now = msnow();
		if (due > now)
			usleep((useconds_t)(due - now) * 1000);
	};
	j.guard = 90000;
	outcome r = run(j);

	EXPECT_EQ(r.code, 75);
	EXPECT_EQ(r.err, behind);
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(unheard(s, r), "");
	torndown(r);
}

// Cycles with neither a valid time stamp nor data for 3 s: the stream ends with their own
// line once they have lasted 2 s, the frames before them whole.
TEST(clock, neither_time_nor_data_for_2_s)
{
	follow s;
	s.skips = true;
	job j;
	j.world = counter(R"(,"dataless":[{"cycle":50,"cycles":300,"buffers":"none","stamps":"zeroed"}])");
	j.sink = sink(s);
	outcome r = run(j);

	EXPECT_EQ(r.code, 75);
	EXPECT_EQ(r.err, blanked);
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(s.n, 50 * 512);
	EXPECT_GE(r.exitt, 2000);
	torndown(r);
}
