// The running tool, as the host sees it: the header, the frames bit for bit, the objects it
// asks Core Audio for, the formats it refuses, and every way it stops.
#include "check.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <regex>

using nlohmann::json;

struct headcase {
	const char *name;
	std::string world;
	std::vector<std::string> args;
	std::string head;
};

static const headcase headcases[] = {
	{"48000", counter(""), {}, head0},
	{"fraction dropped", counter(R"(,"format":{"rate":44100.5})"), {}, "{\"rate\":44100,\"own\":0}\n"},
	{"fraction near one", counter(R"(,"format":{"rate":44100.999})"), {}, "{\"rate\":44100,\"own\":0}\n"},
	// A clock that fast would skip nearly every cycle.
	{"beyond 32 bits", counter(R"(,"clock":"fast","format":{"rate":4294967296.5})"), {},
	    "{\"rate\":4294967296,\"own\":0}\n"},
	{"one of mine", R"({"processes":[{"pid":4242},{"sound":"counter"}]})", {"4242"},
	    "{\"rate\":48000,\"own\":1}\n"},
	{"two of mine", R"({"processes":[{"pid":4242},{"pid":77},{"sound":"counter"}]})", {"77", "4242"},
	    "{\"rate\":48000,\"own\":2}\n"},
};

class heads : public testing::TestWithParam<headcase> {};

// The header byte for byte, and after it nothing but whole counter frames.
TEST_P(heads, line)
{
	const headcase &c = GetParam();
	follow s;
	s.skips = true;		// a loaded machine may make the device skip, as a Mac would
	job j;
	j.world = c.world;
	j.args = c.args;
	j.sink = sink(s);
	j.end.at = (long)c.head.size() + 8 * 512 * 3;
	outcome r = run(j);

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(s.head, c.head);
	EXPECT_EQ(s.partn, 0u);
	EXPECT_GE(s.n, 512 * 3);
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(unheard(s, r), "");
}

INSTANTIATE_TEST_SUITE_P(stream, heads, testing::ValuesIn(headcases), named);

struct layoutcase {
	const char *name;
	const char *layout;	// the world's layout object
	long f;			// frames per cycle, every one of which reaches the stream
	char left, right;	// the tap's channel each side carries
};

static const layoutcase layoutcases[] = {
	{"one stereo buffer", "{}", 512, 'L', 'R'},
	{"one 6-channel buffer", R"({"channels":6})", 512, 'L', 'R'},
	{"three 6-channel buffers", R"({"buffers":3,"channels":6,"frames":4096})", 4096, 'L', 'R'},
	{"two stereo buffers", R"({"buffers":2})", 512, 'L', 'R'},
	{"two one-channel buffers", R"({"buffers":2,"channels":1})", 512, 'L', 'R'},
	{"four one-channel buffers", R"({"buffers":4,"channels":1})", 512, 'L', 'R'},
	{"two 0-channel buffers", R"({"buffers":2,"channels":0})", 512, 'L', 'R'},
	{"one one-channel buffer", R"({"channels":1})", 512, 'L', 'L'},
	{"one-channel pair, first null", R"({"buffers":2,"channels":1,"null":[0]})", 512, 'R', 'R'},
	{"odd cycle size", R"({"frames":37})", 37, 'L', 'R'},
	{"cycles of exactly 16384", R"({"frames":16384})", 16384, 'L', 'R'},
	{"cycles over 16384, every frame", R"({"frames":20000})", 20000, 'L', 'R'},
	{"one-channel cycles over 16384, every frame", R"({"buffers":2,"channels":1,"frames":20000})", 20000, 'L', 'R'},
};

class layouts : public testing::TestWithParam<layoutcase> {};

// A million frames or more, every one bit for bit, and not one more than the device gave.
TEST_P(layouts, frames)
{
	const layoutcase &c = GetParam();
	long cycles = (1000000 + c.f - 1) / c.f;
	follow s;
	s.left = c.left;
	s.right = c.right;
	job j;
	j.world = counter(std::string(R"(,"clock":"fast","cycles":)") + std::to_string(cycles) +
	    R"(,"layout":)" + c.layout);
	j.sink = sink(s);
	j.end.at = (long)head0.size() + 8 * c.f * cycles;
	outcome r = run(j);

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(s.head, head0);
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(s.n, c.f * cycles);
	EXPECT_EQ(r.outn, j.end.at);
	torndown(r);
}

INSTANTIATE_TEST_SUITE_P(stream, layouts, testing::ValuesIn(layoutcases), named);

// A last buffer without data gives no frames, never an earlier buffer instead: its cycles'
// time is silence.
TEST(stream, null_last_buffer)
{
	job j;
	j.world = counter(R"(,"clock":"fast","cycles":200,"layout":{"buffers":2,"null":[1]})");
	j.end = {.at = (long)head0.size(), .op = "AudioDeviceStart", .ms = 300};	// the fast cycles are over
	outcome r = run(j);

	EXPECT_EQ(r.code, 0);
	ASSERT_EQ(r.out.substr(0, head0.size()), head0);
	std::string rest = r.out.substr(head0.size());
	EXPECT_EQ(rest, std::string(rest.size(), '\0')) << "not silence";
	EXPECT_EQ(rest.size() % 8, 0u);
	EXPECT_LE(rest.size(), 8u * 200 * 512);
	torndown(r);
}

static bool
isuuid(const json &v)
{
	static const std::regex re("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

	return v.is_string() && std::regex_match(v.get<std::string>(), re);
}

// The tap and device start-up asks for, as the journal recorded them; fresh UUIDs each run.
TEST(stream, objects)
{
	std::vector<std::string> seen;

	for (int n = 0; n < 2; n++) {
		job j;
		j.world = R"({"processes":[{"pid":4242,"object":300},{"pid":99,"object":200}]})";
		j.args = {"4242", "99", "4242"};
		j.end.at = 1;
		outcome r = run(j);
		EXPECT_EQ(r.code, 0);
		EXPECT_EQ(r.err, "");

		auto taps = calls(r, "AudioHardwareCreateProcessTap");
		ASSERT_EQ(taps.size(), 1u);
		json t = taps[0];
		EXPECT_EQ(t["exclude"], json({300, 200, 300}));
		EXPECT_EQ(t["name"], "Valdrun");
		EXPECT_EQ(t["private"], true);
		EXPECT_EQ(t["mute"], 2);
		EXPECT_TRUE(isuuid(t["uuid"])) << t.dump();

		auto devs = calls(r, "AudioHardwareCreateAggregateDevice");
		ASSERT_EQ(devs.size(), 1u);
		json d = devs[0]["description"];
		json want = {
			{"name", "Valdrun tap"},
			{"uid", d.value("uid", json())},
			{"private", true},
			{"stacked", false},
			{"tapautostart", true},
			{"subdevices", json::array()},
			{"taps", json::array({{{"uid", t["uuid"]}, {"drift", true}}})},
		};
		EXPECT_EQ(d, want);
		EXPECT_TRUE(isuuid(d["uid"])) << d.dump();
		EXPECT_NE(d["uid"], t["uuid"]);

		auto procs = calls(r, "AudioDeviceCreateIOProcIDWithBlock");
		ASSERT_EQ(procs.size(), 1u);
		EXPECT_EQ(procs[0]["device"], devs[0]["device"]);
		EXPECT_EQ(procs[0]["queue"], "io");
		EXPECT_EQ(procs[0]["qos"], "user-interactive");
		EXPECT_EQ(r.out.substr(0, 23), "{\"rate\":48000,\"own\":3}\n");

		for (const json &u : {t["uuid"], d["uid"]}) {
			std::string s = u.is_string() ? u.get<std::string>() : "";
			EXPECT_EQ(std::count(seen.begin(), seen.end(), s), 0) << s << " used again";
			seen.push_back(s);
		}
	}
}

struct formatcase {
	const char *name;
	const char *format;	// the world's format object
	bool ok;		// accepted
};

static const formatcase formatcases[] = {
	{"64-bit float", R"({"bits":64})", false},
	{"16-bit float", R"({"bits":16})", false},
	{"32-bit integer", R"({"flags":8})", false},
	{"no flags", R"({"flags":0})", false},
	{"all flags but float", R"({"flags":4294967294})", false},
	{"not PCM", R"({"id":"ima4"})", false},
	{"PCM in capitals", R"({"id":"LPCM"})", false},
	{"rate NaN", R"({"rate":"nan"})", false},
	{"rate infinite", R"({"rate":"inf"})", false},
	{"rate minus infinite", R"({"rate":"-inf"})", false},
	{"rate 1e19", R"({"rate":1e19})", false},
	{"rate -1e19", R"({"rate":-1e19})", false},
	{"rate 2^63", R"({"rate":9223372036854775808})", false},
	{"rate zero", R"({"rate":0})", false},
	{"rate negative", R"({"rate":-1.5})", false},
	{"rate below 1 Hz", R"({"rate":0.999})", false},
	{"rate lowest 64-bit", R"({"rate":-9223372036854775808})", false},
	{"one channel", R"({"channels":1})", true},
	{"six channels", R"({"channels":6})", true},
	{"no channels", R"({"channels":0})", true},
	{"non-interleaved", R"({"flags":41})", true},
	{"float flag alone", R"({"flags":1})", true},
	{"every flag", R"({"flags":4294967295})", true},
};

class formats : public testing::TestWithParam<formatcase> {};

TEST_P(formats, vetted)
{
	const formatcase &c = GetParam();
	job j;
	j.world = std::string(R"({"format":)") + c.format + "}";
	j.end.at = 1;
	outcome r = run(j);

	if (c.ok) {
		EXPECT_EQ(r.code, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out.substr(0, head0.size()), head0);
		torndown(r);
		return;
	}
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, "The sound tap gives a format this app does not read\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(ops(r), upto("AudioHardwareCreateAggregateDevice"));
}

INSTANTIATE_TEST_SUITE_P(stream, formats, testing::ValuesIn(formatcases), named);

struct stopcase {
	const char *name;
	bool nullin;		// standard input at its end from the start
	bool term;		// SIGTERM once frames flow
	bool close;		// end of input once frames flow
	bool lines;		// lines and a long unended line written first
};

static const stopcase stopcases[] = {
	{"SIGTERM", false, true, false, false},
	{"end of input", false, false, true, false},
	{"both at once", false, true, true, false},
	{"input at end from the start", true, false, false, false},
	{"lines on input, then its end", false, false, true, true},
	{"lines on input, then SIGTERM", false, true, false, true},
};

class stops : public testing::TestWithParam<stopcase> {};

// Every orderly stop: status 0, one teardown in order, the stream intact up to the end.
TEST_P(stops, teardown)
{
	const stopcase &c = GetParam();
	long at = (long)head0.size() + 8 * 512 * 4;
	follow s;
	s.skips = true;		// a loaded machine may make the device skip, as a Mac would
	job j;
	j.world = counter("");
	j.sink = sink(s);
	j.nullin = c.nullin;
	if (c.close)
		j.end.at = at;
	if (c.term)
		j.term.at = at;
	if (c.lines)
		j.input = "stop\nquit\n\n\x04\n" + std::string(5 << 20, 'x');
	outcome r = run(j);

	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(s.head, head0);
	EXPECT_EQ(s.partn, 0u);
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(unheard(s, r), "");
	if (c.close || c.term)
		EXPECT_GE(r.outn, at);
	if (c.lines)
		EXPECT_GE(r.inputat, 0) << "the input was not taken whole";
	torndown(r);
}

INSTANTIATE_TEST_SUITE_P(stream, stops, testing::ValuesIn(stopcases), named);

struct gonecase {
	const char *name;
	long dropat;		// stdout bytes at which the reader goes: 0 for none from the start
	bool close;		// and the end of input at that moment
	int sig;		// the signal that ends the tool, 0 for an exit with status 0
	const char *upto;	// start-up's calls up to this one, or the teardown if close
	int runs;		// times it is run
};

static const gonecase gonecases[] = {
	// The next write ends the tool quietly, and nothing is torn down.
	{"reader gone", (long)head0.size() + 8 * 1000 + 3, false, 0, "AudioDeviceStop", 1},
	// The header write meets SIGPIPE's default action.
	{"no reader from the start", 0, false, SIGPIPE, "AudioDeviceCreateIOProcIDWithBlock", 1},
	// The reader going and the end of input at once: one of the two exits, whole.
	{"reader gone while stopping", (long)head0.size() + 8 * 512 * 2, true, 0, "AudioDeviceStop", 4},
};

class gone : public testing::TestWithParam<gonecase> {};

// The host stops reading: no line, whole frames in order up to the end, and the quiet
// exit's calls, or with the end of input at the same moment, the teardown's.
TEST_P(gone, quietly)
{
	const gonecase &c = GetParam();

	sidebyside(c.runs > 1 ? runsof(c.runs) : 1, 1, [&](int n) {
		SCOPED_TRACE("run " + std::to_string(n) + "; replay: " + replay(n));
		follow s;
		s.skips = true;		// a loaded machine may make the device skip, as a Mac would
		job j;
		j.world = counter("");
		j.sink = sink(s);
		j.drop.at = c.dropat;
		if (c.close)
			j.end.at = c.dropat;
		outcome r = run(j);
		EXPECT_EQ(r.sig, c.sig);
		EXPECT_EQ(r.code, c.sig != 0 ? -1 : 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(s.bad, -1) << s.why;
		EXPECT_EQ(unheard(s, r), "");
		// With the end of input at the same moment, the stop's teardown may come first.
		if (c.close && !calls(r, "AudioDeviceStop").empty())
			torndown(r);
		else
			EXPECT_EQ(ops(r), upto(c.upto));
	});
}

INSTANTIATE_TEST_SUITE_P(stream, gone, testing::ValuesIn(gonecases), named);

// The signals the tool leaves alone end it by their default action, with no teardown.
TEST(stream, other_signals)
{
	for (int sig : {SIGINT, SIGHUP, SIGUSR1, SIGALRM}) {
		SCOPED_TRACE(strsignal(sig));
		job j;
		j.world = counter("");
		j.signo = sig;
		j.term.at = (long)head0.size() + 8 * 512;
		outcome r = run(j);
		EXPECT_EQ(r.sig, sig);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(ops(r), upto("AudioDeviceStop"));
	}
}

struct shortcase {
	const char *name;
	int pipesz;		// stdout a pipe of this size
	int sockbuf;		// or a socket with this send buffer
};

static const shortcase shortcases[] = {
	{"one-page pipe", 4096, 0},
	{"socket", 0, 3001},
};

class shorts : public testing::TestWithParam<shortcase> {};

// Standard output that takes only part of what the writer offers: the rest goes out with
// the next write, so no frame goes missing or in pieces, of cycles of 20000 frames too.
TEST_P(shorts, whole_frames)
{
	const shortcase &c = GetParam();
	follow s;
	s.skips = true;		// a loaded machine may make the device skip, as a Mac would
	job j;
	j.world = counter(R"(,"format":{"rate":4800000},"layout":{"frames":20000})");
	j.sink = sink(s);
	j.out.pipe = c.pipesz;
	j.out.sock = c.sockbuf;
	j.out.nonblock = c.pipesz > 0 || c.sockbuf > 0;
	j.readsz = 777;
	j.pausems = 1;
	j.end.at = 200000;
	outcome r = run(j);

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(s.head, "{\"rate\":4800000,\"own\":0}\n");
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(unheard(s, r), "");
	EXPECT_GT(s.n, 20000);
	EXPECT_EQ(s.partn, 0u);
	torndown(r);
}

INSTANTIATE_TEST_SUITE_P(stream, shorts, testing::ValuesIn(shortcases), named);

// Without a world file: the host's own live process is found and left out.
TEST(stream, default_world)
{
	job j;
	j.args = {std::to_string(getpid())};
	j.end.at = 23 + 8 * 512;
	outcome r = run(j);

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out.substr(0, 23), "{\"rate\":48000,\"own\":1}\n");
	EXPECT_EQ((r.out.size() - 23) % 8, 0u);
	auto taps = calls(r, "AudioHardwareCreateProcessTap");
	ASSERT_EQ(taps.size(), 1u);
	EXPECT_EQ(taps[0]["exclude"].size(), 1u);
}
