// The ring between feed and the writer: frames across its end, a full ring, the wake-up
// only for a writer that sleeps and only as the latency budget allows, and the writer
// taking only whole frames out.
#include "lifecycle/tap.h"
#include "check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

// A ring of one cycle, with head and tail at t, nobody waiting, no ending.
static void
empty(int64_t t)
{
	ringmake(&rb, 0);
	rb.head = rb.tail = t;
	ending = 0;
}

// One stereo cycle of n frames: frame i is (base + i, -(base + i)).
struct cycle {
	std::vector<float> data;
	AudioBufferList list;
};

static void
make(cycle &c, int n, int base)
{
	c.data.resize(2 * (size_t)n);
	for (int i = 0; i < n; i++) {
		c.data[2 * i] = (float)(base + i);
		c.data[2 * i + 1] = -(float)(base + i);
	}
	c.list.mNumberBuffers = 1;
	c.list.mBuffers[0] = {2, (UInt32)(8 * n), c.data.data()};
}

// Standard output becomes fd, which this process gives up; what it was is returned for back().
static int
outto(int fd)
{
	fflush(stdout);
	int saved = dup(1);
	dup2(fd, 1);
	close(fd);
	return saved;
}

static void
back(int saved)
{
	dup2(saved, 1);
	close(saved);
}

// Frame t of the stream, where the ring keeps it.
static float
left(int64_t t)
{
	return rb.buf[2 * (t % rb.n)];
}

TEST(ring, frames_cross_its_end)
{
	empty(3 * 16384 - 100);
	cycle c;
	make(c, 512, 7);
	feed(nullptr, &c.list);

	ASSERT_EQ(rb.head - rb.tail, 512);
	EXPECT_EQ(rb.buf[2 * (rb.n - 100)], 7.0f);
	EXPECT_EQ(rb.buf[2 * (rb.n - 1) + 1], -106.0f);
	EXPECT_EQ(rb.buf[0], 107.0f) << "the rest of the cycle is not at the start";
	for (int64_t t = rb.tail; t < rb.head; t++)
		ASSERT_EQ(left(t), (float)(7 + t - rb.tail)) << "frame " << t - rb.tail;
	delete[] rb.buf;
}

static bool
waitfor(const std::atomic<bool> &b, double s)
{
	struct timespec t0, t;

	clock_gettime(CLOCK_MONOTONIC, &t0);
	do {
		if (b)
			return true;
		usleep(1000);
		clock_gettime(CLOCK_MONOTONIC, &t);
	} while (t.tv_sec - t0.tv_sec + (t.tv_nsec - t0.tv_nsec) / 1e9 < s);
	return b;
}

// A full ring holds feed until the writer makes room, and the frames then go on where they
// stopped; once an ending has begun, a full ring drops the cycle at once.
TEST(ring, full_waits_for_room_or_an_ending)
{
	empty(0);
	rb.head = rb.n - 100;	// room for 100 frames
	cycle c;
	make(c, 512, 1);
	std::atomic<bool> done{false};
	std::thread io([&] {
		feed(nullptr, &c.list);
		done = true;
	});
	EXPECT_FALSE(waitfor(done, 0.2)) << "feed did not wait for room";
	EXPECT_EQ(rb.head.load(), rb.n) << "feed did not fill what room there was";
	EXPECT_EQ(rb.full.load(), 1);
	// The writer writes out room for the largest cycle, which wakes feed.
	ringtake(&rb, cap);
	EXPECT_TRUE(waitfor(done, 5)) << "feed was not woken by room";
	io.join();
	EXPECT_EQ(rb.head.load(), rb.n + 412);
	EXPECT_EQ(left(rb.n - 100), 1.0f);
	EXPECT_EQ(left(rb.n + 411), 512.0f);

	rb.head = rb.tail + rb.n;
	done = false;
	std::thread held([&] {
		feed(nullptr, &c.list);
		done = true;
	});
	EXPECT_FALSE(waitfor(done, 0.1));
	ending = 1;
	letgo(&rb);
	EXPECT_TRUE(waitfor(done, 5)) << "feed was not let go by the ending";
	held.join();
	EXPECT_EQ(rb.head - rb.tail, rb.n);
	feed(nullptr, &c.list);		// the ending has begun: nothing more, and no wait
	EXPECT_EQ(rb.head - rb.tail, rb.n);
	delete[] rb.buf;
}

// The writer is woken once for a cycle while it sleeps, and never while it is awake.
TEST(ring, wakes_only_a_sleeping_writer)
{
	empty(0);
	cycle c;
	make(c, 512, 0);

	feed(nullptr, &c.list);
	EXPECT_NE(dispatch_semaphore_wait(rb.wake, DISPATCH_TIME_NOW), 0) << "woke a writer that was awake";
	rb.idle = 1;
	feed(nullptr, &c.list);
	EXPECT_EQ(rb.idle.load(), 0);
	EXPECT_EQ(dispatch_semaphore_wait(rb.wake, DISPATCH_TIME_NOW), 0) << "a sleeping writer was not woken";
	feed(nullptr, &c.list);
	EXPECT_NE(dispatch_semaphore_wait(rb.wake, DISPATCH_TIME_NOW), 0) << "woken twice";
	delete[] rb.buf;
}

struct duecase {
	const char *name;
	int64_t budget;		// the ring's
	int idle;		// the writer's state: awake, asleep with a deadline, without one
	int64_t held;		// frames in the ring before the cycle
	int64_t quiet;		// silence marked before them, 0 for none
	bool taken;		// the writer has taken the silence already
	bool wake;		// a 512-frame cycle wakes the writer
};

static const duecase duecases[] = {
	{"below the budget", 960, 1, 0, 0, false, false},
	{"the budget reached", 960, 1, 448, 0, false, true},
	{"silence counts", 960, 1, 0, 448, false, true},
	{"silence taken counts no more", 960, 1, 0, 448, true, false},
	{"asleep without a deadline", 960, 2, 0, 0, false, true},
	{"awake", 960, 0, 2000, 0, false, false},
	{"a budget of 0", 1, 1, 0, 0, false, true},
};

static void
PrintTo(const duecase &c, std::ostream *os)
{
	*os << c.name;
}

class dues : public testing::TestWithParam<duecase> {};

// The end of a cycle wakes a writer asleep with a deadline only once the ring holds the
// budget's frames and marked silence, and one asleep without a deadline at once.
TEST_P(dues, cycle_end_wakes_by_the_budget)
{
	const duecase &c = GetParam();
	empty(0);
	rb.budget = c.budget;
	if (c.quiet > 0)
		ASSERT_TRUE(ringgap(&rb, c.quiet));
	if (c.taken)
		EXPECT_EQ(ringsilence(&rb), c.quiet);
	rb.head = c.held;
	rb.idle = c.idle;
	cycle cy;
	make(cy, 512, 0);
	feed(nullptr, &cy.list);
	bool woken = dispatch_semaphore_wait(rb.wake, DISPATCH_TIME_NOW) == 0;

	EXPECT_EQ(woken, c.wake);
	EXPECT_EQ(rb.idle.load(), c.wake ? 0 : c.idle);
	delete[] rb.buf;
}

INSTANTIATE_TEST_SUITE_P(ring, dues, testing::ValuesIn(duecases), named);

// The writer's sleep: with a deadline, false once it has passed with nothing come, and
// the writer awake again; without one, until a cycle's end, however short of the budget.
TEST(ring, rest_by_the_deadline_or_a_cycle)
{
	std::atomic<long> stop{0};
	empty(0);
	rb.budget = 960;
	double t = secs();
	EXPECT_FALSE(ringrest(&rb, &stop, 30));
	EXPECT_GE(secs() - t, 0.029);
	EXPECT_EQ(rb.idle.load(), 0);
	EXPECT_NE(dispatch_semaphore_wait(rb.wake, DISPATCH_TIME_NOW), 0) << "a wake-up left over";

	cycle cy;
	make(cy, 512, 0);
	std::thread io([&] {
		await([] { return rb.idle.load() == 2; }, 5000, "the writer asleep");
		feed(nullptr, &cy.list);
	});
	EXPECT_TRUE(ringrest(&rb, &stop, 0));
	io.join();
	EXPECT_EQ(rb.head.load(), 512);
	EXPECT_TRUE(ringrest(&rb, &stop, 30)) << "slept with frames in the ring";
	delete[] rb.buf;
}

// The writer on a non-blocking TCP socket that takes a few bytes at a time: writes short, yet only
// whole frames leave the ring, and the stream is every frame, in order, then its end.
TEST(ring, writer_takes_whole_frames)
{
	int sv[2] = {-1, -1};
	tcppair(&sv[0], &sv[1]);
	ASSERT_GE(sv[0], 0);
	int sz = 3001;
	setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
	setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
	fcntl(sv[0], F_SETFL, O_NONBLOCK);	// writes come back short, or with EAGAIN
	int saved = outto(sv[0]);
	empty(0);
	spool();
	const int cycles = 12;	// they fit the ring, so feed never waits here
	for (int k = 0; k < cycles; k++) {
		cycle c;
		make(c, 512, 512 * k);
		feed(nullptr, &c.list);
	}

	std::string got;
	std::string bad;
	char buf[777];
	while (got.size() < 8u * 512 * cycles) {
		struct pollfd p = {sv[1], POLLIN, 0};
		if (poll(&p, 1, 5000) <= 0)
			break;
		int64_t t = rb.tail.load();
		// What the writer has written: read here, waiting here, and still on its way.
		int queued = 0, sending = 0;
		ioctl(sv[1], FIONREAD, &queued);
		ioctl(1, TIOCOUTQ, &sending);
		if (8 * t > (int64_t)got.size() + queued + sending && bad.empty())
			bad = "frame " + std::to_string(t - 1) + " left the ring before all of it was written";
		ssize_t n = read(sv[1], buf, sizeof buf);
		if (n <= 0)
			break;
		got.append(buf, (size_t)n);
	}
	ending = 1;
	drain();
	back(saved);

	EXPECT_EQ(bad, "");
	ASSERT_EQ(got.size(), 8u * 512 * cycles);
	for (int i = 0; i < 512 * cycles; i++) {
		float lr[2];
		memcpy(lr, got.data() + 8 * i, 8);
		ASSERT_TRUE(lr[0] == (float)i && lr[1] == -(float)i) << "frame " << i;
	}
	EXPECT_EQ(rb.tail.load(), rb.head.load());
	close(sv[1]);
}

// Cycles of 300 frames, two of them late, behind a writer that writes 512 frames at a time:
// a write never runs past a gap mark, so each silence stands where the device skipped, as
// long as it was, and every frame after it is the device's own.
TEST(ring, silence_lands_at_its_mark)
{
	int op[2];
	ASSERT_EQ(pipe2(op, O_CLOEXEC), 0);
	int saved = outto(op[1]);
	empty(0);
	const int n = 300, cycles = 8, late = 1000;	// cycles 3 and 6 come late by 1000 frames
	int64_t dev = 0;
	for (int k = 0; k < cycles; k++) {
		if (k == 3 || k == 6)
			dev += late;
		cycle c;
		make(c, n, (int)dev);
		AudioTimeStamp ts = {};
		ts.mSampleTime = (Float64)dev;
		ts.mFlags = kAudioTimeStampSampleTimeValid;
		feed(&ts, &c.list);
		dev += n;
	}
	spool();
	ending = 1;
	drain();
	back(saved);
	std::string got;
	char buf[4096];
	fcntl(op[0], F_SETFL, O_NONBLOCK);
	for (ssize_t r; (r = read(op[0], buf, sizeof buf)) > 0;)
		got.append(buf, (size_t)r);
	close(op[0]);

	ASSERT_EQ(got.size(), 8u * (size_t)dev) << "the stream is not as long as the device's time";
	std::string bad;
	for (int64_t i = 0; i < dev && bad.empty(); i++) {
		float lr[2];
		memcpy(lr, got.data() + 8 * i, 8);
		bool gap = (i >= 3 * n && i < 3 * n + late) || (i >= 6 * n + late && i < 6 * n + 2 * late);
		float want = gap ? 0.0f : (float)i;
		if (lr[0] != want || lr[1] != -want)
			bad = "frame " + std::to_string(i) + " is " + std::to_string(lr[0]) + ", not " + std::to_string(want);
	}
	EXPECT_EQ(bad, "");
	delete[] rb.buf;
}

// The drain's writes, each one a record of a Unix packet socket as standard output, so that
// the reader sees every write's size. While a deadline runs, a write that blocks would keep
// the ending past it (on a Mac, poll finds a pipe writable with 512 bytes free and a write
// of more copies what fits, then sleeps): no write then is larger than 512 bytes, which a
// Mac's pipe takes whole after poll, and a socket too (its low-water mark is 2048). Linux
// takes a larger write whole as well, so the test holds the rule: the records are those of
// whole cycles until the deadline, at most one more that was under way then, and after
// that none larger than 512 bytes; the stream is every frame, in order.
TEST(ring, deadline_writes_are_sure)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
	int sz = 16384;
	setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
	int saved = outto(sv[0]);
	empty(0);
	spool();
	const int cycles = 24;	// they fit the ring, not the socket
	for (int k = 0; k < cycles; k++) {
		cycle c;
		make(c, 512, 512 * k);
		feed(nullptr, &c.list);
	}
	std::atomic<bool> go{false};
	std::vector<ssize_t> sizes;
	std::string got;
	std::thread reader([&] {
		while (!go.load())
			usleep(1000);
		char buf[65536];
		struct pollfd p = {sv[1], POLLIN, 0};
		while (got.size() < 8u * 512 * cycles && poll(&p, 1, 5000) > 0) {
			ssize_t n = read(sv[1], buf, sizeof buf);
			if (n <= 0)
				break;
			sizes.push_back(n);
			got.append(buf, (size_t)n);
		}
	});
	ending = 1;
	writesure(giveup);	// what the writer writes from here is under a deadline
	go = true;
	drain();
	reader.join();
	back(saved);
	close(sv[1]);

	ASSERT_EQ(got.size(), 8u * 512 * cycles) << "the drain did not pass on every frame";
	for (int i = 0; i < 512 * cycles; i++) {
		float lr[2];
		memcpy(lr, got.data() + 8 * i, 8);
		ASSERT_TRUE(lr[0] == (float)i && lr[1] == -(float)i) << "frame " << i;
	}
	size_t first = 0;	// the first write made under the deadline
	while (first < sizes.size() && sizes[first] == 4096)
		first++;
	size_t big = 0;
	for (size_t i = first; i < sizes.size(); i++)
		big += sizes[i] > 512;
	EXPECT_LT(first, sizes.size()) << "no write was made under the deadline";
	EXPECT_EQ(big, 0u) << "writes larger than 512 bytes under the deadline";
	EXPECT_LE(first, 16384u / 4096 * 2 + 1) << "more whole cycles than the socket holds and one under way";
}
