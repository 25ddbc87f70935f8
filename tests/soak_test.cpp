// A billion frames through the real tool as fast as the stand-in's clock goes, each one
// checked as it arrives, while the tool's resident memory is watched for growth.
#include "run.h"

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
static const std::string head0 = "{\"rate\":48000,\"own\":0}\n";
static const long slack = 2 << 20;			// bytes RSS may grow after the first second

static double
secs(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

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
	std::string head;		// the header line
	unsigned char part[8];		// a frame not yet complete
	size_t partn = 0;		// its bytes so far
	long n = 0;			// frames seen
	long bad = -1;			// the first frame not the counter's, -1 while none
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

// Frame k is (k mod 2^24, its negation), bit for bit; k goes up by one from 0.
static void
frame(soak &s, const unsigned char *p)
{
	float l = (float)(s.n & 0xFFFFFF), r = -l;
	unsigned char want[8];

	memcpy(want, &l, 4);
	memcpy(want + 4, &r, 4);
	if (s.bad < 0 && memcmp(p, want, 8) != 0)
		s.bad = s.n;
	s.n++;
}

static void
see(soak &s, const char *buf, size_t len)
{
	const unsigned char *p = (const unsigned char *)buf;

	sample(s);
	for (; len > 0 && (s.head.empty() || s.head.back() != '\n'); p++, len--)
		s.head += (char)*p;
	if (len == 0)
		return;
	if (s.n == 0 && s.partn == 0)
		s.from = secs();
	s.to = secs();
	while (s.partn > 0 && len > 0) {
		s.part[s.partn++] = *p++;
		len--;
		if (s.partn == 8) {
			frame(s, s.part);
			s.partn = 0;
		}
	}
	for (; len >= 8; p += 8, len -= 8)
		frame(s, p);
	for (; len > 0; p++, len--)
		s.part[s.partn++] = *p;
}

TEST(soak, billion_frames)
{
	soak s;
	job j;
	j.world = "{\"processes\":[{\"sound\":\"counter\"}],\"clock\":\"fast\",\"cycles\":" + std::to_string(cycles) +
	    ",\"layout\":{\"frames\":" + std::to_string(cycle) + "}}";
	j.closein = (long)head0.size() + 8 * frames;
	j.guard = 600000;
	j.started = [&s](pid_t pid) {
		s.pid = pid;
		s.t0 = secs();
	};
	j.sink = [&s](const char *b, size_t n) { see(s, b, n); };
	outcome r = run(j);

	double t = s.to - s.from;
	printf("%ld frames in %.2f s: %.1f Mframes/s, %.0f MB/s\n", s.n, t, s.n / t / 1e6, 8.0 * s.n / t / 1e6);
	printf("RSS: first %ld KiB, at 1 s %ld KiB, peak after 1 s %ld KiB, last %ld KiB\n", s.first / 1024,
	    s.atone / 1024, s.peak / 1024, s.last / 1024);
	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(s.head, head0);
	EXPECT_EQ(s.bad, -1) << "frame " << s.bad << " is not the counter's";
	EXPECT_EQ(s.n, frames);
	EXPECT_EQ(s.partn, 0u);
	EXPECT_EQ(ops(r), fullops);
	for (const nlohmann::json &o : r.journal)
		EXPECT_EQ(o["status"], 0) << o.dump();
	ASSERT_GE(s.atone, 0) << "the run was over within a second: no memory figures";
	EXPECT_LE(s.peak - s.atone, slack) << "resident memory grew while the stream ran";
}
