// The tool met by a person rather than a host: --help and --version answer on standard
// output, and a terminal as standard output is refused before the sound system is asked
// anything, while a pipe keeps every argument's old meaning.
#include "check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

static const std::string refusal =
    "valdrun-tap streams raw sound for a host app, not for a terminal; see valdrun-tap --help\n";

static void
nocalls(const outcome &r)
{
	EXPECT_TRUE(r.journal.empty()) << r.journal.size() << " Core Audio calls, the first " << r.journal[0].dump();
}

struct refusecase {
	const char *name;
	std::vector<std::string> args;
};

static const refusecase refusecases[] = {
	{"no argument", {}},
	{"a PID", {"4242"}},
	{"an unknown option", {"--bogus"}},
	{"a lone dash", {"-"}},
};

class refused : public testing::TestWithParam<refusecase> {};

// One line, status 1, not a byte on the screen, and the sound system never asked.
TEST_P(refused, on_terminal)
{
	job j;
	j.args = GetParam().args;
	j.nullin = true;
	j.out.tty = true;
	outcome r = run(j);

	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, refusal);
	EXPECT_EQ(r.out, "");
	nocalls(r);
}

INSTANTIATE_TEST_SUITE_P(term, refused, testing::ValuesIn(refusecases), named);

struct helpcase {
	const char *name;
	std::vector<std::string> args;
	bool version;		// the version line rather than the usage
};

static const helpcase helpcases[] = {
	{"-h", {"-h"}, false},
	{"--help", {"--help"}, false},
	{"--help after PIDs", {"4242", "77", "--help"}, false},
	{"--help before --version", {"--help", "--version"}, false},
	{"--version", {"--version"}, true},
	{"--version before -h", {"12", "--version", "-h"}, true},
};

// What a person or a host reads, a terminal showing each line feed as a carriage return
// and a line feed.
static std::string
screen(const std::string &s, bool tty)
{
	std::string r;

	for (char c : s)
		r += c == '\n' && tty ? "\r\n" : std::string(1, c);
	return r;
}

class helps : public testing::TestWithParam<std::tuple<helpcase, bool>> {};

// On a terminal and through a pipe alike: the answer on standard output, status 0, no
// Core Audio call, and the world's PIDs never waited for.
TEST_P(helps, answer)
{
	const helpcase &c = std::get<0>(GetParam());
	bool tty = std::get<1>(GetParam());
	job j;
	j.world = R"({"processes":[{"pid":4242,"running":false}]})";
	j.args = c.args;
	j.nullin = tty;
	j.out.tty = tty;
	outcome r = run(j);

	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	nocalls(r);
	if (c.version) {
		EXPECT_EQ(r.out, screen("valdrun-tap " TAPVERSION "\n", tty));
		return;
	}
	std::string head = screen("usage: valdrun-tap [--latency-ms=N] [pid ...]\n", tty);
	EXPECT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
	for (const char *s : {"SIGTERM", "standard input", R"("rate")", "32-bit float", " 0 ", " 1 ", " 75 ",
		 "--latency-ms=N", "default 20", "man valdrun-tap\n"})
		EXPECT_NE(r.out.find(screen(s, tty)), std::string::npos) << "the usage does not say " << s;
	EXPECT_EQ(r.out.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(term, helps, testing::Combine(testing::ValuesIn(helpcases), testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<helpcase, bool>> &i) {
	    return tname(std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? " on terminal" : ""));
    });

// Any other argument on a pipe means what it meant: skipped if it is not a PID.
TEST(term, other_arguments_on_a_pipe)
{
	job j;
	j.world = counter();
	j.args = {"--bogus", "-x", "help", "--", "-help"};
	j.end.at = (long)head0.size() + 8 * 512;
	outcome r = run(j);

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out.substr(0, head0.size()), head0);
	EXPECT_GE(r.outn, j.end.at);
	EXPECT_EQ(calls(r, "AudioDeviceStart").size(), 1u);
	EXPECT_EQ(calls(r, "AudioHardwareDestroyProcessTap").size(), 1u);
}

static const std::string badlatency =
    "--latency-ms takes one whole number of milliseconds from 0 to 1000, once\n";

struct latencycase {
	const char *name;
	std::vector<std::string> args;
	bool ok;		// the tool streams; else its one line and status 1
};

static const latencycase latencycases[] = {
	{"0", {"--latency-ms=0"}, true},
	{"1000 after another argument", {"--bogus", "--latency-ms=1000"}, true},
	{"leading zeros", {"--latency-ms=020"}, true},
	{"no value", {"--latency-ms="}, false},
	{"no equals sign", {"--latency-ms"}, false},
	{"its value apart", {"--latency-ms", "20"}, false},
	{"over 1000", {"--latency-ms=1001"}, false},
	{"negative", {"--latency-ms=-1"}, false},
	{"a plus sign", {"--latency-ms=+20"}, false},
	{"a unit", {"--latency-ms=20ms"}, false},
	{"a fraction", {"--latency-ms=2.5"}, false},
	{"a space", {"--latency-ms= 20"}, false},
	{"past 64 bits", {"--latency-ms=18446744073709551636"}, false},
	{"twice", {"--latency-ms=20", "--latency-ms=20"}, false},
};

static void
PrintTo(const latencycase &c, std::ostream *os)
{
	*os << c.name;
}

class latencies : public testing::TestWithParam<latencycase> {};

// A good budget streams as any run does; a bad one gets one line and status 1 before the
// sound system is asked anything, and standard output stays untouched.
TEST_P(latencies, take_one_whole_number)
{
	const latencycase &c = GetParam();
	job j;
	j.world = counter();
	j.args = c.args;
	j.end.at = (long)head0.size() + 8 * 512;
	outcome r = run(j);

	EXPECT_EQ(r.sig, 0);
	if (c.ok) {
		EXPECT_EQ(r.code, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out.substr(0, head0.size()), head0);
		EXPECT_GE(r.outn, j.end.at);
		return;
	}
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, badlatency);
	EXPECT_EQ(r.out, "");
	nocalls(r);
}

INSTANTIATE_TEST_SUITE_P(term, latencies, testing::ValuesIn(latencycases), named);
