// A billion frames through the real tool as fast as the stand-in's clock goes, each one
// checked as it arrives, while the tool's resident memory is watched for growth.
#include "check.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

static const long cycle = 16384;			// frames per IO cycle: all of them reach the stream
static const long cycles = (1000000000 + cycle - 1) / cycle;	// enough cycles for 10^9 frames
static const long frames = cycles * cycle;
static const long slack = 2 << 20;			// bytes RSS may grow after the first second

// The tool's resident set in bytes, -1 once it is gone.
static long
rss(pid_t pid)
{
	char path[64], line[256];
	long kb = -1;

	snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
	FILE *f = fopen(path, "r");
	if (f == nullptr)
		return -1;
	while (fgets(line, sizeof line, f) != nullptr)
		if (strncmp(line, "VmRSS:", 6) == 0)
			kb = strtol(line + 6, nullptr, 10);
	fclose(f);
	return kb < 0 ? -1 : kb * 1024;
}

struct soak {
	pid_t pid = 0;			// the tool
	double t0 = 0;			// when it was started
	double next = 0;		// when memory is sampled next
	long first = -1;		// RSS at the first sample
	long atone = -1;		// at the first sample one second or more in
	long peak = -1;			// the most after that
	long last = -1;			// at the last sample
	double from = 0, to = 0;	// first and last frame bytes seen
	follow f;			// the stream
};

static void
sample(soak &s)
{
	double t = secs();

	if (t < s.next)
		return;
	s.next = t + 0.1;
	long v = rss(s.pid);
	if (v < 0)
		return;
	if (s.first < 0)
		s.first = v;
	if (t - s.t0 >= 1.0) {
		if (s.atone < 0)
			s.atone = v;
		s.peak = std::max(s.peak, v);
	}
	s.last = v;
}

static void
see(soak &s, const char *buf, size_t len)
{
	sample(s);
	see(s.f, buf, len);
	if (s.f.inhead)
		return;
	if (s.from == 0)
		s.from = secs();
	s.to = secs();
}

TEST(soak, billion_frames)
{
	soak s;
	job j;
	j.world = counter(R"(,"clock":"fast","cycles":)" + std::to_string(cycles) +
	    R"(,"layout":{"frames":)" + std::to_string(cycle) + "}");
	j.end.at = (long)head0.size() + 8 * frames;
	j.guard = 600000;
	j.started = [&s](pid_t pid) {
		s.pid = pid;
		s.t0 = secs();
	};
	j.sink = [&s](const char *b, size_t n) { see(s, b, n); };
	outcome r = run(j);

	double t = s.to - s.from;
	printf("%ld frames in %.2f s: %.1f Mframes/s, %.0f MB/s\n", s.f.n, t, s.f.n / t / 1e6, 8.0 * s.f.n / t / 1e6);
	printf("RSS: first %ld KiB, at 1 s %ld KiB, peak after 1 s %ld KiB, last %ld KiB\n", s.first / 1024,
	    s.atone / 1024, s.peak / 1024, s.last / 1024);
	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(s.f.head, head0);
	EXPECT_EQ(s.f.bad, -1) << s.f.why;
	EXPECT_EQ(s.f.n, frames);
	EXPECT_EQ(s.f.partn, 0u);
	torndown(r);
	ASSERT_GE(s.atone, 0) << "the run was over within a second: no memory figures";
	EXPECT_LE(s.peak - s.atone, slack) << "resident memory grew while the stream ran";
}
