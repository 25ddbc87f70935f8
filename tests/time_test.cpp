// The stream keeps the device's time: what the device skips while the tool is held up
// becomes silence of its exact length; a sample time that moves without the host time is
// taken afresh; a gap after a host that stopped reading for longer than the ring, or a
// clock that goes back where there is no host time, ends the stream with one line and
// status 75, whole up to the break.
#include "check.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

using nlohmann::json;

static const long ringframes = 4 * 48000;	// frames the ring holds at 48 kHz

struct stopcase {
	const char *name;
	long ms;		// how long the tool is stopped
};

static const stopcase stopcases[] = {
	{"300 ms", 300},
	{"2 s", 2000},
};

static void
PrintTo(const stopcase &c, std::ostream *os)
{
	*os << c.name;
}

class stopped : public testing::TestWithParam<stopcase> {};

// The tool stopped with SIGSTOP a quarter of a second into the stream, then continued: its
// device skips what it missed, and the stream has silence of that length in its place, so
// every frame that is not silence is the counter's at its position.
TEST_P(stopped, silence_of_the_stop)
{
	const stopcase &c = GetParam();
	follow s;
	s.skips = true;
	pid_t pid = 0;
	long stopat = (long)head0.size() + second / 4;
	long seen = 0;
	bool done = false;
	job j;
	j.world = counter();
	j.started = [&](pid_t p) { pid = p; };
	j.sink = [&](const char *p, size_t n) {
		see(s, p, n);
		seen += (long)n;
		if (!done && seen >= stopat) {
			done = true;
			kill(pid, SIGSTOP);
			usleep((useconds_t)c.ms * 1000);
			kill(pid, SIGCONT);
		}
	};
	j.end.at = stopat + second * c.ms / 1000 + second / 2;
	outcome r = run(j);

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(s.head, head0);
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(s.partn, 0u);
	EXPECT_EQ(timeline(s, r), "");
	long quiet = silence(s);
	printf("stopped %ld ms: %ld frames of silence in %zu spans\n", c.ms, quiet, s.jumps.size());
	// Short of the stop by at most the cycle the IO thread was waiting for, the one it was
	// stopped in, and the moments the stop takes to land and to lift.
	EXPECT_GE(quiet, 48 * c.ms - 3 * 512);
	EXPECT_LE(quiet, 48 * c.ms + 48000 * 15 / 100);
	torndown(r);
}

INSTANTIATE_TEST_SUITE_P(time, stopped, testing::ValuesIn(stopcases), named);

struct jumpcase {
	const char *name;
	std::string more;	// world keys after the counter app, in the fast clock
	long moves;		// jumps of the sample time in the journal
	bool hostless;		// no host time: the silence of a jump stands in place of no frames
	long cycles;		// cycles the device delivers
	long frames;		// frames the stream has in all
	std::vector<long> quiet;	// its spans of silence, in order
	bool breaks;		// it ends with status 75
};

// 512-frame cycles: the 100 cycles before cycle 100 are 51200 frames. With the host time,
// the sample time's jumps are no skips; without it they are, up to a jump back.
static const std::string nohost = R"(,"time_stamps":{"host_time":false})";
static const jumpcase jumpcases[] = {
	{"no jump", "", 0, false, 200, 200 * 512, {}, false},
	{"forward by the ring", R"(,"clock_jumps":[{"cycle":100,"frames":192000}])", 1, false, 200, 200 * 512, {}, false},
	{"forward twice", R"(,"clock_jumps":[{"cycle":50,"frames":7},{"cycle":150,"frames":512}])", 2, false, 200,
	    200 * 512, {}, false},
	{"forward a frame past the ring", R"(,"clock_jumps":[{"cycle":100,"frames":192001}])", 1, false, 200, 200 * 512, {},
	    false},
	{"back by a frame", R"(,"clock_jumps":[{"cycle":100,"frames":-1}])", 1, false, 200, 200 * 512, {}, false},
	{"back to the start", R"(,"clock_jumps":[{"cycle":100,"frames":-51200}])", 1, false, 200, 200 * 512, {}, false},
	{"cycles without sample time", R"(,"untimed":[0,50,51,199])", 0, false, 200, 200 * 512, {}, false},
	{"without host time forward by the ring", R"(,"clock_jumps":[{"cycle":100,"frames":192000}])" + nohost, 1,
	    true, 200, 200 * 512 + ringframes, {ringframes}, false},
	{"without host time forward twice", R"(,"clock_jumps":[{"cycle":50,"frames":7},{"cycle":150,"frames":512}])" +
	    nohost, 2, true, 200, 200 * 512 + 519, {7, 512}, false},
	{"without host time back by a cycle", R"(,"clock_jumps":[{"cycle":100,"frames":-512}])" + nohost, 1, true,
	    200, 100 * 512, {}, true},
	{"without host time back to the start", R"(,"clock_jumps":[{"cycle":100,"frames":-51200}])" + nohost, 1, true,
	    200,
	    100 * 512, {}, true},
};

static void
PrintTo(const jumpcase &c, std::ostream *os)
{
	*os << c.name;
}

class jumps : public testing::TestWithParam<jumpcase> {};

// A sample time that jumps while the host time runs on is taken afresh: every frame of the
// counter in its place, no silence. Without host time, a jump forward is silence of the
// jump and one back ends the stream with 75 after every frame before it; the teardown runs
// in its order.
TEST_P(jumps, keep_the_time_or_end)
{
	const jumpcase &c = GetParam();
	follow s;
	s.skips = !c.hostless;
	s.gaps = c.hostless;
	job j;
	j.world = counter(R"(,"clock":"fast","cycles":)" + std::to_string(c.cycles) + c.more);
	j.sink = sink(s);
	if (!c.breaks)
		j.end.at = (long)head0.size() + 8 * c.frames;
	outcome r = run(j);

	EXPECT_EQ(r.code, c.breaks ? 75 : 0);
	EXPECT_EQ(r.err, c.breaks ? untimely : "");
	EXPECT_EQ(s.head, head0);
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(r.outn, (long)head0.size() + 8 * c.frames);
	long quiet = 0;
	for (long k : c.quiet)
		quiet += k;
	if (c.hostless)
		EXPECT_EQ(s.n - (s.last + 1), quiet) << "frames of silence";
	else
		EXPECT_EQ(s.jumps, c.quiet);
	long moved = 0;
	for (const json &e : r.events)
		moved += e["event"] == "jump";
	EXPECT_EQ(moved, c.moves) << "the journal's jumps";
	torndown(r);
}

INSTANTIATE_TEST_SUITE_P(time, jumps, testing::ValuesIn(jumpcases), named);

// A jump in a cycle without a valid sample time changes nothing: the host time tells that
// no time was skipped, and every frame comes in order.
TEST(time, jump_without_sample_time_is_not_filled)
{
	follow s;
	s.gaps = true;
	job j;
	j.world = counter(R"(,"clock":"fast","cycles":200,"untimed":[100],"clock_jumps":[{"cycle":100,"frames":5120}])");
	j.sink = sink(s);
	j.end.at = (long)head0.size() + 8 * 200 * 512;
	outcome r = run(j);

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(s.n, 200 * 512);
	EXPECT_EQ(s.skipped, 0);
	torndown(r);
}

// A host that pauses 9 s: the ring is full after 4, the device then skips some 5 s, more
// than the ring holds. The stream ends with 75 and the line that the app did not keep up,
// every frame up to the break whole and the counter's at its position, the ring's four
// seconds passed on first.
TEST(time, pause_past_the_ring_ends_with_75)
{
	follow s;
	s.skips = true;
	long stallat = (long)head0.size() + second / 4;
	long seen = 0;
	bool stalled = false;
	job j;
	j.world = counter();
	j.out.pipe = 16384;
	j.sink = [&](const char *p, size_t n) {
		see(s, p, n);
		seen += (long)n;
		if (!stalled && seen >= stallat) {
			stalled = true;
			usleep(9000000);
		}
	};
	outcome r = run(j);

	EXPECT_EQ(r.code, 75);
	EXPECT_EQ(r.err, behind);
	EXPECT_EQ(s.head, head0);
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(s.partn, 0u);
	EXPECT_EQ(timeline(s, r), "");
	EXPECT_GE(r.outn, stallat + 4 * second - second / 10) << "the ring was not passed on";
	EXPECT_LE(r.outn, stallat + 5 * second);
	torndown(r);
}
