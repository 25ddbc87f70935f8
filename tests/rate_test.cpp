// The rate the stream states, and the endings when it no longer holds: the header takes
// the device's own rate, frames come at that pace, and a rate change, a device that dies
// or a server restart end the stream with one line and status 75, whole up to its end.
#include "check.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <numeric>

using nlohmann::json;

static std::string
head(long rate)
{
	return R"({"rate":)" + std::to_string(rate) + ",\"own\":0}\n";
}

// Whole counter frames in order; frames of cycles the device skipped may be missing.
static follow
track(void)
{
	follow s;

	s.gaps = true;
	return s;
}

// The calls past discovery are start-up as in a clean run and one whole teardown, each on
// what start-up made; statuses are the caller's to check.
static void
wholedown(const outcome &r)
{
	std::vector<json> l = made(r);
	EXPECT_EQ(opsof(l), opsof(clean()));
	EXPECT_EQ(torn(l), "");
	nomisuse(r);
}

static void
allzero(const outcome &r)
{
	for (const json &o : r.journal)
		EXPECT_EQ(o["status"], 0) << o.dump();
}

struct ratecase {
	const char *name;
	const char *world;	// keys after the counter app
	long head;		// the header's rate; 0: the start is refused
};

static const ratecase ratecases[] = {
	{"device at 44100, tap at 48000", R"(,"device_rate":44100)", 44100},
	{"device at 96000, tap at 48000", R"(,"device_rate":96000)", 96000},
	{"device at 16000", R"(,"device_rate":16000)", 16000},
	{"device fraction dropped", R"(,"device_rate":44100.999)", 44100},
	{"device at 1 Hz", R"(,"device_rate":1)", 1},
	{"device unread", R"(,"device_rate":44100,"fail":{"nsrt":"!obj"})", 48000},
	{"device unread, status 1", R"(,"device_rate":44100,"fail":{"nsrt":1})", 48000},
	{"device NaN", R"(,"device_rate":"nan")", 48000},
	{"device infinite", R"(,"device_rate":"inf")", 48000},
	{"device minus infinite", R"(,"device_rate":"-inf")", 48000},
	{"device at 0", R"(,"device_rate":0)", 48000},
	{"device negative", R"(,"device_rate":-44100)", 48000},
	{"device at half a hertz", R"(,"device_rate":0.5)", 48000},
	// On the fast clock: in real time a device that fast skips more than the ring holds
	// within a millisecond, and the stream ends with 75 unless the stop comes first.
	{"device at 2^63", R"(,"device_rate":9223372036854775808,"clock":"fast")", 48000},
	{"tap alone at 44100", R"(,"format":{"rate":44100})", 44100},
	{"tap at 44100, device unread", R"(,"format":{"rate":44100},"fail":{"nsrt":-1})", 44100},
	{"tap at 0", R"(,"format":{"rate":0})", 0},
	{"tap at 0, device at 48000", R"(,"format":{"rate":0},"device_rate":48000)", 0},
	{"tap negative", R"(,"format":{"rate":-48000})", 0},
	{"tap at half a hertz", R"(,"format":{"rate":0.5})", 0},
	{"tap lowest 64-bit", R"(,"format":{"rate":-9223372036854775808})", 0},
	{"tap NaN, device at 44100", R"(,"format":{"rate":"nan"},"device_rate":44100)", 0},
};

static void
PrintTo(const ratecase &c, std::ostream *os)
{
	*os << c.name;
}

class rates : public testing::TestWithParam<ratecase> {};

// The header states the device's rate when it can be read and is a rate at all, the tap's
// otherwise; a tap without a rate the header can state is refused as ever.
TEST_P(rates, header)
{
	const ratecase &c = GetParam();
	job j;
	j.world = counter(c.world);
	j.end.at = 1;
	outcome r = run(j);

	if (c.head == 0) {
		EXPECT_EQ(r.code, 1);
		EXPECT_EQ(r.err, badformat);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(ops(r), upto("AudioHardwareCreateAggregateDevice"));
		return;
	}
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out.substr(0, head(c.head).size()), head(c.head));
	EXPECT_EQ((r.out.size() - head(c.head).size()) % 8, 0u);
	wholedown(r);
}

INSTANTIATE_TEST_SUITE_P(rate, rates, testing::ValuesIn(ratecases), named);

// The frames come at the device's pace, not the tap's: the counter, which numbers every
// frame the device makes (skipped ones included), advances 44100 a second. Frames arrive
// a cycle (512 frames, 11.6 ms) at a time, so each end of the measure may be off by one
// cycle and a few ms of scheduling: 2 * 16 ms over 1.5 s is 2 %. 48000 is 8.8 % away.
TEST(rate, pace)
{
	follow s = track();
	std::vector<std::pair<double, long>> seen;	// (seconds, the last counter value) after each read
	job j;
	j.world = counter(R"(,"device_rate":44100)");
	j.sink = [&s, &seen](const char *b, size_t n) {
		see(s, b, n);
		if (s.last >= 0)
			seen.emplace_back(secs(), s.last);
	};
	j.end.at = (long)head(44100).size() + 8 * 44100 * 2;	// two seconds of sound
	outcome r = run(j);

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(s.head, head(44100));
	EXPECT_EQ(s.bad, -1) << s.why;
	ASSERT_FALSE(seen.empty());
	double t0 = seen.front().first;
	auto a = std::find_if(seen.begin(), seen.end(), [t0](auto &p) { return p.first >= t0 + 0.3; });
	auto b = std::find_if(seen.begin(), seen.end(), [t0](auto &p) { return p.first >= t0 + 1.8; });
	ASSERT_TRUE(a != seen.end() && b != seen.end()) << "the stream ran less than 1.8 s";
	double pace = (b->second - a->second) / (b->first - a->first);
	printf("pace %.0f frames/s over %.2f s\n", pace, b->first - a->first);
	EXPECT_NEAR(pace, 44100, 44100 * 0.03);
}

struct endcase {
	const char *name;
	const char *world;	// keys after the counter app
	const std::string *line;	// all of standard error
	bool exact;		// every cycle before the event reaches the stream, and no other
	bool gone;		// the server restarted: the objects are gone
};

static const endcase endcases[] = {
	{"rate drops to 16000", R"(,"rate_changes":[{"cycle":40,"rate":16000}])", &changed, false, false},
	{"rate rises to 96000", R"(,"rate_changes":[{"cycle":40,"rate":96000}])", &changed, false, false},
	{"44100 device goes to 48000", R"(,"device_rate":44100,"rate_changes":[{"cycle":40,"rate":48000}])",
	    &changed, false, false},
	{"same rate, then another", R"(,"rate_changes":[{"cycle":20,"rate":48000},{"cycle":40,"rate":24000}])",
	    &changed, false, false},
	{"device dies", R"(,"device_dies":40)", &wentaway, true, false},
	{"device dies, its life unread", R"(,"device_dies":40,"fail":{"livn":"!obj"})", &wentaway, true, false},
	{"server restarts", R"(,"server_restarts":40)", &restarted, true, true},
};

static void
PrintTo(const endcase &c, std::ostream *os)
{
	*os << c.name;
}

class endings : public testing::TestWithParam<endcase> {};

// One line, status 75, the whole teardown in order, and the stream intact to its last frame.
TEST_P(endings, status75)
{
	const endcase &c = GetParam();
	follow s = track();
	// Where every cycle is to reach the stream, each frame is at its device time; a loaded
	// machine may still make the device skip, which leaves silence of the skip's length.
	s.gaps = !c.exact;
	s.skips = c.exact;
	job j;
	j.world = counter(c.world);
	j.sink = sink(s);
	outcome r = run(j);

	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 75);
	EXPECT_EQ(r.err, *c.line);
	EXPECT_EQ(s.head, std::string(c.world).find("44100") != std::string::npos ? head(44100) : head(48000));
	EXPECT_EQ(s.partn, 0u);
	EXPECT_EQ(s.bad, -1) << s.why;
	if (c.exact) {
		EXPECT_EQ(timeline(s, r), "");
		EXPECT_EQ(s.n, 40 * 512 + std::accumulate(s.jumps.begin(), s.jumps.end(), 0L));
	} else {
		EXPECT_GE(s.n, 40 * 512);
	}
	wholedown(r);
	if (!c.gone) {
		for (const json &o : r.journal)
			if (o["op"] != "AudioObjectGetPropertyData" || o["selector"] != "livn")
				EXPECT_EQ(o["status"], 0) << o.dump();
		return;
	}
	// After the restart, in the teardown, every call on what the tool made answers '!obj',
	// as gone, not misused.
	std::vector<json> l = made(r);
	auto start = std::find_if(l.begin(), l.end(), [](const json &o) { return o["op"] == "AudioDeviceStart"; });
	ASSERT_NE(start, l.end());
	for (auto o = start + 1; o != l.end(); o++) {
		bool mine = o->value("object", 0) != 1;
		EXPECT_EQ((*o)["status"], mine ? 560947818 : 0) << o->dump();
		EXPECT_EQ(o->contains("gone"), mine) << o->dump();
	}
	std::vector<std::string> events;
	for (const json &e : r.events)
		if (e["event"] != "overload")
			events.push_back(e["event"]);
	EXPECT_EQ(events, std::vector<std::string>{"restart"});
}

INSTANTIATE_TEST_SUITE_P(rate, endings, testing::ValuesIn(endcases), named);

struct goescase {
	const char *name;
	const char *world;	// keys after the counter app
	int reads;		// 'nsrt' reads in all
	bool heard;		// the listeners were added
	bool unheard;		// and were removed
	long frames;		// all the frames the device delivers, 0 for no limit
};

static const goescase goescases[] = {
	{"same rate", R"(,"rate_changes":[{"cycle":10,"rate":48000}])", 2, true, true, 0},
	{"same whole rate", R"(,"rate_changes":[{"cycle":10,"rate":48000.5},{"cycle":20,"rate":48000}])", 3,
	    true, true, 0},
	{"to no rate at all", R"(,"rate_changes":[{"cycle":10,"rate":"nan"},{"cycle":20,"rate":0}])", 3,
	    true, true, 0},
	{"rate unread", R"(,"rate_changes":[{"cycle":10,"rate":16000}],"fail":{"nsrt":-1})", 2, true, true, 0},
	// Unheard, the change and the death go by: the stream just stops coming, as before.
	{"no listener", R"(,"rate_changes":[{"cycle":10,"rate":16000}],"device_dies":20,)"
	    R"("fail":{"AudioObjectAddPropertyListenerBlock":-1})", 1, false, false, 20 * 512},
	{"listeners not removed", R"(,"fail":{"AudioObjectRemovePropertyListenerBlock":"nope"})", 1, true, false, 0},
};

static void
PrintTo(const goescase &c, std::ostream *os)
{
	*os << c.name;
}

class goes : public testing::TestWithParam<goescase> {};

// What leaves the stream true changes nothing: it runs on to the host's stop, status 0.
// The events come by cycle 20; the stop once the stream is past it, or has all the frames
// there are, and the tool has read the rate as often as it will.
TEST_P(goes, on)
{
	const goescase &c = GetParam();
	follow s = track();
	job j;
	j.world = counter(c.world);
	j.sink = sink(s);
	j.end = {.at = (long)head(48000).size() + 8 * (c.frames > 0 ? c.frames : 512 * 22), .op = "nsrt", .n = c.reads};
	outcome r = run(j);

	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(s.head, head(48000));
	EXPECT_EQ(s.partn, 0u);
	EXPECT_EQ(s.bad, -1) << s.why;
	if (c.frames > 0)
		EXPECT_EQ(s.n, c.frames);
	else
		EXPECT_GE(s.n, 512 * 20);
	EXPECT_EQ(calls(r, "AudioObjectGetPropertyData", "nsrt").size(), (size_t)c.reads);
	EXPECT_EQ(calls(r, "AudioObjectAddPropertyListenerBlock").size(), 3u);
	EXPECT_EQ(calls(r, "AudioObjectRemovePropertyListenerBlock").size(), c.heard ? 3u : 0u);
	for (const json &o : calls(r, "AudioObjectRemovePropertyListenerBlock"))
		EXPECT_EQ(o["status"], c.unheard ? 0 : 1852797029) << o.dump();
	EXPECT_EQ(calls(r, "AudioHardwareDestroyProcessTap").size(), 1u);
	for (const json &o : r.journal)
		EXPECT_FALSE(o.contains("misuse")) << o.dump();
}

INSTANTIATE_TEST_SUITE_P(rate, goes, testing::ValuesIn(goescases), named);

// A clean stop calls and answers as before, with the listeners and the rate in their
// places: the whole list of calls, stated.
TEST(rate, clean_stop)
{
	job j;
	j.world = counter("");
	j.end.at = (long)head(48000).size() + 8 * 512 * 3;
	outcome r = run(j);

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(ops(r), fullops);
	std::vector<std::string> sels;
	for (const json &o : r.journal)
		if (o.contains("selector"))
			sels.push_back(o["selector"]);
	EXPECT_EQ(sels, std::vector<std::string>({"tfmt", "nsrt", "livn", "srst", "nsrt", "nsrt", "livn", "srst"}));
	wholedown(r);
	allzero(r);
}

struct racecase {
	const char *name;
	bool term;		// SIGTERM at the moment
	bool end;		// end of input at the moment
	bool drop;		// the reader goes away at the moment
};

static const racecase racecases[] = {
	{"SIGTERM", true, false, false},
	{"end of input", false, true, false},
	{"reader gone", false, false, true},
	{"all three", true, true, true},
};

static void
PrintTo(const racecase &c, std::ostream *os)
{
	*os << c.name;
}

class races : public testing::TestWithParam<racecase> {};

// The host's stop and the rate change at about the same moment, many times over: exactly
// one ending, whole. Which one wins is the race's; each one is as it would be alone.
TEST_P(races, one_ending)
{
	const racecase &c = GetParam();
	std::vector<wayout> may = {by75};
	if (c.term || c.end)
		may.push_back(bystop);
	if (c.drop)
		may.push_back(bygone);

	manyruns(runsof(48), 6, namesof(may), [&](int i) {
		follow s = track();
		job j;
		j.world = counter(R"(,"rate_changes":[{"cycle":20,"rate":16000}])");
		j.sink = sink(s);
		// From 4 cycles before the change to 4 after, in steps of a quarter cycle.
		long moment = (long)head(48000).size() + 8 * (512 * 16 + 128 * (i % 32)) + i % 5;
		if (c.term)
			j.term.at = moment;
		if (c.end)
			j.end.at = moment;
		if (c.drop)
			j.drop.at = moment;
		outcome r = run(j);
		std::string f;
		int way = endedby(r, s, may, f);
		return verdict{way, {f + misused(r)}};
	});
}

INSTANTIATE_TEST_SUITE_P(rate, races, testing::ValuesIn(racecases), named);
