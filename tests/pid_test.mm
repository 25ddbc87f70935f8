// Which command-line arguments are PIDs, and their values.
#include "lifecycle/tap.h"

#include <gtest/gtest.h>

#include <limits.h>

struct pidcase {
	const char *arg;	// the argument
	bool ok;		// taken as a PID
	SInt32 value;		// its value when taken
};

static const pidcase pidcases[] = {
	{"12", true, 12},
	{"+12", true, 12},
	{"007", true, 7},
	{"-12", true, -12},
	{"0", true, 0},
	{"-0", true, 0},
	{"+0", true, 0},
	{"2147483647", true, INT_MAX},
	{"+2147483647", true, INT_MAX},
	{"-2147483648", true, INT_MIN},
	{"00000000000000000012", true, 12},
	{"-000000000000000000002147483648", true, INT_MIN},
	{"", false, 0},
	{"+", false, 0},
	{"-", false, 0},
	{" 12", false, 0},
	{"12 ", false, 0},
	{"1 2", false, 0},
	{"12\n", false, 0},
	{"1e3", false, 0},
	{"0x1F", false, 0},
	{"--1", false, 0},
	{"+-1", false, 0},
	{"-+1", false, 0},
	{"++1", false, 0},
	{"1-", false, 0},
	{"12a", false, 0},
	{"a12", false, 0},
	{"1.0", false, 0},
	{"2147483648", false, 0},
	{"+2147483648", false, 0},
	{"-2147483649", false, 0},
	{"4294967308", false, 0},		// 12 once cut to 32 bits
	{"18446744073709551628", false, 0},	// 12 once cut to 64 bits
	{"99999999999999999999999999999", false, 0},
	{"\xd9\xa1\xd9\xa2", false, 0},		// Arabic-Indic digits one and two
};

TEST(pid, table)
{
	for (const pidcase &c : pidcases) {
		SCOPED_TRACE(std::string("argument \"") + c.arg + "\"");
		SInt32 v = 99;
		bool ok = pid(c.arg, &v);
		EXPECT_EQ(ok, c.ok);
		if (ok && c.ok)
			EXPECT_EQ(v, c.value);
	}
}

struct parsecase {
	std::vector<const char *> argv;	// from the program name on
	std::vector<SInt32> pids;	// what parse makes of it
};

static const parsecase parsecases[] = {
	{{"valdrun-tap"}, {}},
	{{"valdrun-tap", "x", "", " 1", "0x1F"}, {}},
	{{"12", "13"}, {13}},			// the program name is never a PID
	{{"valdrun-tap", "12", "x", "+12", "12", "-2147483648", "007"}, {12, 12, 12, INT_MIN, 7}},
	{{"valdrun-tap", "3", "2", "1"}, {3, 2, 1}},
};

TEST(pid, parse)
{
	for (const parsecase &c : parsecases) {
		std::vector<char *> argv;
		std::string all;
		for (const char *a : c.argv) {
			argv.push_back(const_cast<char *>(a));
			all += std::string(" \"") + a + "\"";
		}
		SCOPED_TRACE("argv" + all);
		argv.push_back(nullptr);
		EXPECT_EQ(parse((int)c.argv.size(), argv.data()), c.pids);
	}
}
