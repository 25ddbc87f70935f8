// The judge of skipped cycles, on streams made here: silence in the stream must be the
// journal's overloads, frame for frame, but for a stream cut inside its last silence.
#include "check.h"

#include <gtest/gtest.h>

#include <string.h>

using nlohmann::json;

struct judgecase {
	const char *name;
	const char *plan;	// c: a counter frame, s: a silent frame, in stream order
	std::vector<long> overloads;	// the journal's, in frames
	bool fine;		// unheard finds nothing wrong
};

static const judgecase judgecases[] = {
	{"no skip", "cccc", {}, true},
	{"skip of its overload", "ccssc", {2}, true},
	{"skip shorter than its overload", "ccsc", {2}, false},
	{"skip longer than its overload", "ccsssc", {2}, false},
	{"skip with no overload", "ccsc", {}, false},
	{"cut inside the last silence", "ccss", {3}, true},
	{"cut inside the first of two", "ccscss", {2, 2}, false},
	{"overload after the last frame", "cccc", {1}, true},
};

class judge : public testing::TestWithParam<judgecase> {};

TEST_P(judge, silence_is_the_overloads)
{
	const judgecase &c = GetParam();
	follow s;
	s.skips = true;
	std::string bytes = "{}\n";
	for (long k = 0; c.plan[k] != 0; k++) {
		float f[2] = {(float)k, -(float)k};
		if (c.plan[k] == 's')
			f[0] = f[1] = 0;
		bytes.append((const char *)f, sizeof f);
	}
	see(s, bytes.data(), bytes.size());
	outcome r;
	r.journal.push_back({{"op", "AudioHardwareCreateAggregateDevice"}, {"device", 7}});
	for (long n : c.overloads)
		r.events.push_back({{"event", "overload"}, {"device", 7}, {"frames", n}});

	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(unheard(s, r).empty(), c.fine) << unheard(s, r);
}

INSTANTIATE_TEST_SUITE_P(check, judge, testing::ValuesIn(judgecases), named);
