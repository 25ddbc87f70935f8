// What the IO block puts in the ring for one cycle's input, byte for byte, across buffer shapes.
#include "lifecycle/tap.h"

#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <math.h>

#include <string>
#include <utility>

struct buf {
	UInt32 ch;		// channel count
	UInt32 size;		// byte size the buffer reports
	bool null = false;	// data pointer null
	size_t real = ~(size_t)0;	// bytes really there when fewer than size
};

struct feedcase {
	const char *name;
	std::vector<buf> bufs;
	long n;			// frames expected
	int k;			// samples per frame in the buffers read
	int lb, lc;		// buffer and channel that give left
	int rb, rc;		// and right
};

static const UInt32 big = 0xFFFFFFFF;

static const feedcase feedcases[] = {
	{"stereo 100 frames", {{2, 800}}, 100, 2, 0, 0, 0, 1},
	{"6 channels", {{6, 6 * 4 * 50}}, 50, 6, 0, 4, 0, 5},
	{"3 channels", {{3, 3 * 4 * 50}}, 50, 3, 0, 1, 0, 2},
	{"two stereo buffers", {{2, 800}, {2, 400}}, 50, 2, 1, 0, 1, 1},
	{"two one-channel buffers", {{1, 400}, {1, 400}}, 100, 1, 0, 0, 1, 0},
	{"four one-channel buffers", {{1, 400}, {1, 400}, {1, 400}, {1, 400}}, 100, 1, 2, 0, 3, 0},
	{"single one-channel buffer", {{1, 400}}, 100, 1, 0, 0, 0, 0},
	{"two 0-channel buffers", {{0, 400}, {0, 400}}, 100, 1, 0, 0, 1, 0},
	{"single 0-channel buffer", {{0, 400}}, 100, 1, 0, 0, 0, 0},
	{"0-channel last after stereo", {{2, 800}, {0, 400}}, 100, 1, 0, 0, 1, 0},
	{"predecessor null", {{1, 400, true}, {1, 400}}, 100, 1, 1, 0, 1, 0},
	{"predecessor longer", {{1, 800}, {1, 400}}, 100, 1, 0, 0, 1, 0},
	{"predecessor shorter", {{1, 40}, {1, 400}}, 10, 1, 0, 0, 1, 0},
	{"stereo, trailing partial frame", {{2, 8 * 10 + 5}}, 10, 2, 0, 0, 0, 1},
	{"6 channels, trailing partial frame", {{6, 24 * 10 + 23}}, 10, 6, 0, 4, 0, 5},
	{"one channel, trailing partial sample", {{1, 4 * 10 + 3}, {1, 4 * 10 + 3}}, 10, 1, 0, 0, 1, 0},
	{"stereo over 16384 frames, every frame", {{2, 8 * 20000}}, 20000, 2, 0, 0, 0, 1},
	{"stereo of exactly 16384 frames", {{2, 8 * 16384}}, 16384, 2, 0, 0, 0, 1},
	{"one-channel pair over 16384 frames, every frame", {{1, 4 * 20000}, {1, 4 * 20000}}, 20000, 1, 0, 0, 1, 0},
	{"empty list", {}, 0, 1, 0, 0, 0, 0},
	{"null last buffer", {{2, 800, true}}, 0, 1, 0, 0, 0, 0},
	{"null last buffer after a good one", {{2, 800}, {2, 800, true}}, 0, 1, 0, 0, 0, 0},
	{"null one-channel last buffer", {{1, 400}, {1, 400, true}}, 0, 1, 0, 0, 0, 0},
	{"stereo under one frame", {{2, 7}}, 0, 1, 0, 0, 0, 0},
	{"6 channels under one frame", {{6, 23}}, 0, 1, 0, 0, 0, 0},
	{"one channel under one sample", {{1, 3}, {1, 3}}, 0, 1, 0, 0, 0, 0},
	{"size 0", {{2, 0}}, 0, 1, 0, 0, 0, 0},
	{"2^30 channels", {{1u << 30, big, false, 4096}}, 0, 1, 0, 0, 0, 0},
	{"2^32-1 channels", {{big, big, false, 4096}}, 0, 1, 0, 0, 0, 0},
	{"2^30+1 channels", {{(1u << 30) + 1, big, false, 4096}}, 0, 1, 0, 0, 0, 0},
};

// Every sample names its buffer and position, so a wrong pick shows in the bytes.
static float
val(int b, size_t s)
{
	return (float)(b * 1000000 + (long)s);
}

static size_t pagesz = (size_t)sysconf(_SC_PAGESIZE);

// len bytes that end right at an inaccessible page: a read past the buffer faults.
static float *
guarded(size_t len, std::vector<std::pair<char *, size_t>> &maps)
{
	size_t n = (len + 3) / 4 * 4;
	size_t span = (n + pagesz - 1) / pagesz * pagesz;
	char *m = (char *)mmap(nullptr, span + pagesz, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	if (m == MAP_FAILED)
		return nullptr;
	mprotect(m + span, pagesz, PROT_NONE);
	maps.push_back({m, span + pagesz});
	return (float *)(m + span - n);
}

// A buffer list with room for n buffers.
static AudioBufferList *
list(UInt32 n)
{
	size_t size = offsetof(AudioBufferList, mBuffers) + (n > 0 ? n : 1) * sizeof(AudioBuffer);
	AudioBufferList *l = (AudioBufferList *)calloc(1, size);

	l->mNumberBuffers = n;
	return l;
}

// A ring of two of the largest cycles (32768 frames), empty, with nobody waiting on either
// side and no gap marked.
static void
fresh(void)
{
	ringmake(&rb, 8192);
	rate = 48000;
	clocks();
	ending = 0;
}

// Runs feed and returns what it put in the ring, taking it out again as the writer would.
static std::string
fed(const AudioBufferList *l)
{
	int64_t t = rb.tail.load();
	std::string got;

	feed(nullptr, l);
	for (; t < rb.head.load(); t++)
		got.append((const char *)(rb.buf + 2 * (t % rb.n)), 8);
	rb.tail = t;
	return got;
}

static void
put2(std::string &s, float l, float r)
{
	s.append((const char *)&l, 4);
	s.append((const char *)&r, 4);
}

TEST(feed, table)
{
	fresh();
	for (const feedcase &c : feedcases) {
		SCOPED_TRACE(c.name);
		std::vector<std::pair<char *, size_t>> maps;
		AudioBufferList *l = list((UInt32)c.bufs.size());
		for (size_t b = 0; b < c.bufs.size(); b++) {
			const buf &d = c.bufs[b];
			size_t real = std::min((size_t)d.size, d.real);
			float *f = guarded(real, maps);
			ASSERT_NE(f, nullptr);
			for (size_t s = 0; s < real / 4; s++)
				f[s] = val((int)b, s);
			l->mBuffers[b] = {d.ch, d.size, d.null ? nullptr : f};
		}
		std::string want;
		for (long i = 0; i < c.n; i++)
			put2(want, val(c.lb, (size_t)(i * c.k + c.lc)), val(c.rb, (size_t)(i * c.k + c.rc)));
		std::string got = fed(l);
		EXPECT_EQ(got.size(), want.size());
		EXPECT_TRUE(got == want) << "bytes differ";
		for (auto &m : maps)
			munmap(m.first, m.second);
		free(l);
	}
	delete[] rb.buf;
	delete[] rb.gaps;
}

// Samples go through bit for bit: no scaling, clamping or normalising of odd values.
TEST(feed, bits)
{
	static const UInt32 pats[] = {
		0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00001, 0xFFBFFFFF,
		0x00000001, 0x807FFFFF, 0x7F7FFFFF, 0x3F800000, 0xC2C80000, 0x12345678,
	};
	const size_t n = sizeof pats / sizeof pats[0];
	UInt32 data[2 * n];

	fresh();
	for (size_t i = 0; i < n; i++) {
		data[2 * i] = pats[i];
		data[2 * i + 1] = pats[n - 1 - i];
	}
	AudioBufferList *l = list(1);
	l->mBuffers[0] = {2, (UInt32)sizeof data, data};
	EXPECT_TRUE(fed(l) == std::string((const char *)data, sizeof data));
	free(l);
	delete[] rb.buf;
	delete[] rb.gaps;
}

struct cycle {
	UInt32 flags;		// the input time stamp's mFlags
	double at;		// its mSampleTime
	UInt32 n;		// frames the cycle holds
	double host;		// its mHostTime, in frames at 48 kHz from the case's start
};

struct timecase {
	const char *name;
	std::vector<cycle> cycles;
	std::vector<std::pair<int64_t, int64_t>> marks;	// the gaps marked: ring frame, frames of silence
	int breaks;		// the cycle from which the stream cannot stay true, -1 for none
	int cause;		// and why
};

static const UInt32 ok = kAudioTimeStampSampleHostTimeValid;
static const UInt32 nost = kAudioTimeStampHostTimeValid;
static const UInt32 nohost = kAudioTimeStampSampleTimeValid;
static const double p52 = 0x1p52;

// The ring of fresh() holds 32768 frames; a gap with room in it may be 15 rings.
static const timecase timecases[] = {
	{"back to back", {{ok, 0, 512, 0}, {ok, 512, 512, 512}, {ok, 1024, 512, 1024}}, {}, -1, 0},
	{"the first cycle sets the origin", {{ok, 99999, 100, 0}, {ok, 100099, 100, 100}}, {}, -1, 0},
	{"a skipped cycle", {{ok, 0, 512, 0}, {ok, 1024, 512, 1024}}, {{512, 512}}, -1, 0},
	{"two gaps", {{ok, 0, 100, 0}, {ok, 150, 100, 150}, {ok, 250, 100, 250}, {ok, 355, 100, 355}},
	    {{100, 50}, {300, 5}}, -1, 0},
	{"4 frames off are jitter", {{ok, 0, 100, 0}, {ok, 104, 100, 104}, {ok, 200, 100, 196}}, {}, -1, 0},
	{"fractions are jitter", {{ok, 0, 100, 0}, {ok, 100.3, 100, 100.2}, {ok, 199.8, 100, 200.1}}, {}, -1, 0},
	{"15 rings of silence", {{ok, 0, 100, 0}, {ok, 491620, 100, 491620}}, {{100, 491520}}, -1, 0},
	{"a frame more", {{ok, 0, 100, 0}, {ok, 491621, 100, 491621}, {ok, 491721, 100, 491721}}, {}, 1, cidle},
	{"the sample time back by a frame is jitter", {{ok, 0, 100, 0}, {ok, 99, 100, 100}}, {}, -1, 0},
	{"the sample time back to the start alone", {{ok, 1000, 100, 0}, {ok, 1100, 100, 100}, {ok, 1000, 100, 200}},
	    {}, -1, 0},
	{"the sample time moving alone", {{ok, 0, 100, 0}, {nost, NAN, 100, 100}, {ok, 5000, 100, 200},
	    {ok, 5100, 100, 300}}, {}, -1, 0},
	{"a gap after it", {{ok, 0, 100, 0}, {nost, NAN, 100, 100}, {ok, 5000, 100, 200}, {ok, 5300, 100, 500}},
	    {{300, 200}}, -1, 0},
	{"a sample time that is not finite counts as none", {{ok, 0, 100, 0}, {ok, INFINITY, 100, 100},
	    {ok, 7, 100, 200}}, {}, -1, 0},
	{"host time alone", {{nost, NAN, 100, 0}, {nost, NAN, 100, 100}, {nost, NAN, 100, 612}}, {{200, 412}}, -1, 0},
	{"a sample time counted at another rate", {{ok, 0, 100, 0}, {ok, 109, 100, 100}, {ok, 218, 100, 200}}, {},
	    -1, 0},
	{"a skip is the host time's where the two differ", {{ok, 0, 100, 0}, {ok, 109, 100, 100},
	    {ok, 1090, 100, 1000}}, {{200, 800}}, -1, 0},
	{"a sample time that stands through a pause", {{ok, 0, 100, 0}, {ok, 100, 100, 100}, {ok, 200, 100, 10100},
	    {ok, 300, 100, 10200}}, {{200, 9900}}, -1, 0},
	{"a short one is silence once the next cycle is true", {{ok, 0, 100, 0}, {ok, 100, 100, 100},
	    {ok, 200, 100, 1100}, {ok, 300, 100, 1200}}, {{300, 900}}, -1, 0},
	{"cycles at twice the rate", {{ok, 0, 100, 0}, {ok, 100, 100, 50}, {ok, 200, 100, 100}, {ok, 300, 100, 150}},
	    {}, 2, crate},
	{"at a third of it", {{ok, 0, 100, 0}, {ok, 100, 100, 100}, {ok, 200, 100, 400}, {ok, 300, 100, 700}}, {}, 3,
	    crate},
	{"an empty cycle's time becomes silence", {{ok, 0, 100, 0}, {ok, 100, 0, 100}, {ok, 612, 100, 612}},
	    {{100, 512}}, -1, 0},
	{"and at once once it is long", {{ok, 0, 100, 0}, {ok, 100, 0, 100}, {ok, 5100, 0, 5100}}, {{100, 5000}},
	    -1, 0},
	{"without host time the sample time tells", {{nohost, 0, 100, 0}, {nohost, 612, 100, 0}}, {{100, 512}}, -1,
	    0},
	{"and its going back ends", {{nohost, 1000, 100, 0}, {nohost, 900, 100, 0}}, {}, 1, cback},
	{"past 2^52", {{ok, p52, 100, 0}, {ok, p52 + 612, 100, 612}, {ok, p52 + 712, 100, 712}}, {{100, 512}}, -1, 0},
};

// Each case begins with a cycle of one frame without time stamps, which forgets the last
// case's, and an empty ring.
TEST(feed, keeps_the_device_time)
{
	fresh();
	for (const timecase &c : timecases) {
		SCOPED_TRACE(c.name);
		rb.broke = 0;
		rb.cause = 0;
		std::vector<float> data(2 * 512, 1.0f);
		AudioBufferList *l = list(1);
		AudioTimeStamp ts = {};
		l->mBuffers[0] = {2, 8, data.data()};
		feed(&ts, l);
		rb.head = rb.tail = 0;
		rb.gapin = rb.gapout = 0;
		int broken = -1;
		int64_t frames = 0;
		UInt64 h0 = 1000000000;
		for (size_t i = 0; i < c.cycles.size(); i++) {
			ts.mFlags = c.cycles[i].flags;
			ts.mSampleTime = c.cycles[i].at;
			ts.mHostTime = h0 + (UInt64)llround(c.cycles[i].host * 500);
			l->mBuffers[0].mDataByteSize = 8 * c.cycles[i].n;
			feed(&ts, l);
			if (broken < 0 && rb.broke.load())
				broken = (int)i;
			if (broken < 0)
				frames += c.cycles[i].n;
		}
		std::vector<std::pair<int64_t, int64_t>> got;
		for (int64_t m = 0; m < rb.gapin.load(); m++)
			got.push_back({rb.gaps[m].at, rb.gaps[m].n});
		EXPECT_EQ(got, c.marks);
		EXPECT_EQ(broken, c.breaks);
		EXPECT_EQ(rb.cause.load(), c.cause);
		EXPECT_EQ(rb.head.load(), frames) << "frames in the ring";
		free(l);
	}
	rb.broke = 0;
	delete[] rb.buf;
	delete[] rb.gaps;
}
