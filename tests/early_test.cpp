// A stop that the host sends the moment the header arrives, while the tool may still be
// starting its device: on a Mac AudioDeviceStart can take long, and the user's Stop comes
// whenever it comes. It must get the orderly stop all the same.
#include "check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct earlycase {
	const char *name;
	bool term;	// SIGTERM, else the end of input
};

static const earlycase earlycases[] = {
	{"SIGTERM", true},
	{"end of input", false},
};

class early : public testing::TestWithParam<earlycase> {};

// Many runs, each stopped as soon as the header is in: every one exits 0 after the full
// teardown, with nothing on standard error.
TEST_P(early, stop_at_header)
{
	sidebyside(runsof(40), 6, [&](int i) {
		SCOPED_TRACE("run " + std::to_string(i) + "; replay: " + replay(i));
		job j;
		j.world = counter();
		if (GetParam().term)
			j.term.at = (long)head0.size();
		else
			j.end.at = (long)head0.size();
		outcome r = run(j);
		EXPECT_EQ(r.sig, 0);
		EXPECT_EQ(r.code, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out.substr(0, head0.size()), head0);
		torndown(r);
	});
}

INSTANTIATE_TEST_SUITE_P(early, early, testing::ValuesIn(earlycases),
    [](const testing::TestParamInfo<earlycase> &i) { return tname(i.param.name); });
