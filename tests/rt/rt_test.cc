// Real-time safety of the IO block, shown on the real binary: with rtwatch preloaded, the
// IO block must not allocate, lock, sleep or write (write, writev, send, sendto, sendmsg);
// it may wake the writer once a cycle, whatever the latency budget, and wait only when the
// ring is full, a cycle after a 4-second gap in the device's time too. The fast clock makes
// cycles faster than the writer writes, so the ring does fill in the runs that deliver more
// than it holds.
#include "check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

struct rtcase {
	const char *name;
	int buffers;	// buffers per cycle
	int channels;	// channels per buffer
	int frames;	// frames per cycle
	int cycles;	// cycles the device delivers
	int jumpat = -1;	// the cycle before which the device's clock jumps ahead by the ring
	const char *budget = nullptr;	// the tool's --latency-ms argument; null: the default
};

static const long ringframes = 4 * 48000;	// the ring at 48 kHz: four seconds

static const rtcase cases[] = {
	{"stereo512", 1, 2, 512, 3000},
	{"stereo512 within the ring", 1, 2, 512, 300},
	{"six16384", 1, 6, 16384, 200},
	{"monopair4096", 2, 1, 4096, 500},
	{"stereo512, a 4-second gap into a full ring", 1, 2, 512, 3000, 2000},
	{"stereo512, budget 0", 1, 2, 512, 3000, -1, "--latency-ms=0"},
	{"stereo512 within the ring, budget 100 ms", 1, 2, 512, 300, -1, "--latency-ms=100"},
};

static std::map<std::string, long>
counts(const std::string &path)
{
	std::map<std::string, long> m;
	std::ifstream f(path);
	std::string k;
	long v;

	while (f >> k >> v)
		m[k] = v;
	return m;
}

static void
PrintTo(const rtcase &c, std::ostream *os)
{
	*os << c.name;
}

class rt : public testing::TestWithParam<rtcase> {};

// Under rtwatch, its counts going to a folder of the test's own: the frames are the
// counter, whole, so the IO block was really run each time, and it did nothing else.
TEST_P(rt, io_block_is_real_time_safe)
{
	const rtcase &c = GetParam();
	char dir[] = "/tmp/valdrun-rt-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string out = std::string(dir) + "/counts";
	long n = (long)c.cycles * c.frames + (c.jumpat >= 0 ? ringframes : 0);
	follow s;
	s.skips = true;
	std::string jump = c.jumpat < 0 ? "" : R"(,"clock_jumps":[{"cycle":)" + std::to_string(c.jumpat) +
	    R"(,"frames":)" + std::to_string(ringframes) + "}]";
	job j;
	j.world = R"({"clock":"fast","cycles":)" + std::to_string(c.cycles) + R"(,"layout":{"buffers":)" +
	    std::to_string(c.buffers) + R"(,"channels":)" + std::to_string(c.channels) + R"(,"frames":)" +
	    std::to_string(c.frames) + R"(},"processes":[{"sound":"counter"}])" + jump + "}";
	j.env = {std::string("LD_PRELOAD=") + RTWATCH, "VALDRUN_RT_COUNTS=" + out};
	if (c.budget != nullptr)
		j.args = {c.budget};
	j.sink = sink(s);
	j.end.at = (long)head0.size() + 8 * n;
	j.guard = 60000;
	outcome r = run(j);
	std::map<std::string, long> m = counts(out);
	unlink(out.c_str());
	rmdir(dir);

	EXPECT_EQ(s.head, head0);
	EXPECT_EQ(r.outn, (long)head0.size() + 8 * n) << "not the frames the device delivered";
	ASSERT_EQ(r.sig, 0);
	ASSERT_EQ(r.code, 0);
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(m["cycles"], c.cycles);
	EXPECT_EQ(m["allocs"], 0);
	EXPECT_EQ(m["locks"], 0);
	EXPECT_EQ(m["sleeps"], 0);
	EXPECT_EQ(m["otherio"], 0);
	EXPECT_EQ(m["writes"], 0);
	EXPECT_LE(m["wakes"], m["cycles"]);
	EXPECT_LE(m["mostwakes"], 1) << "more than one wake-up in a cycle";
	EXPECT_EQ(s.jumps, c.jumpat < 0 ? std::vector<long>{} : std::vector<long>{ringframes}) << "the silence";
	if (c.jumpat >= 0)
		EXPECT_GT(m["waits"], 0) << "the ring never filled";
	if (n <= ringframes)
		EXPECT_EQ(m["waits"], 0) << "waited with room in the ring";
}

INSTANTIATE_TEST_SUITE_P(layouts, rt, testing::ValuesIn(cases), named);

// The reader goes away while the ring is full and feed waits for room: the writer's EPIPE
// ends the process within 100 ms, with status 0 and without the exit-time handlers, which
// would otherwise run under a live IO thread. That is a Mac's fault, not the stand-in's, so
// the test holds the rule: rtwatch, which writes its counts from an exit-time handler, must
// have written none.
TEST(rtexit, reader_gone_while_feed_waits)
{
	char dir[] = "/tmp/valdrun-rt-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string counts = std::string(dir) + "/counts", waited = std::string(dir) + "/waited";
	std::string world = std::string(dir) + "/world.json", journal = std::string(dir) + "/journal";
	std::ofstream(world) << R"({"clock":"fast","processes":[{"sound":"counter"}]})";
	std::vector<std::string> env = environment(world, journal);
	env.push_back(std::string("LD_PRELOAD=") + RTWATCH);
	env.push_back("VALDRUN_RT_COUNTS=" + counts);
	env.push_back("VALDRUN_RT_WAITED=" + waited);
	int ip[2], op[2];
	ASSERT_EQ(pipe2(ip, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(op, O_CLOEXEC), 0);
	std::vector<std::string> argv{TOOL};
	std::vector<char *> a = cvec(argv), e = cvec(env);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(ip[0], 0);
		dup2(op[1], 1);
		execve(a[0], a.data(), e.data());
		_exit(127);
	}
	close(ip[0]);
	close(op[1]);
	std::string got;
	char buf[64];
	ssize_t n;
	while (got.size() < head0.size() && (n = read(op[0], buf, head0.size() - got.size())) > 0)
		got.append(buf, (size_t)n);
	EXPECT_EQ(got, head0);
	bool full = await([&] { return access(waited.c_str(), F_OK) == 0; }, 20000, "feed to wait for room");
	double t0 = secs();
	close(op[0]);
	int st = 0;
	bool gone = await([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 10000, "the tool to exit");
	long took = (long)((secs() - t0) * 1000);
	if (!gone) {
		kill(pid, SIGKILL);
		waitpid(pid, &st, 0);
	}
	close(ip[1]);
	bool handlers = access(counts.c_str(), F_OK) == 0;
	for (const std::string &f : {counts, waited, world, journal})
		unlink(f.c_str());
	rmdir(dir);

	printf("the tool exited %ld ms after its reader went away\n", took);
	ASSERT_TRUE(full);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
	EXPECT_LT(took, 100) << "the exit took longer than 100 ms";
	EXPECT_FALSE(handlers) << "the exit-time handlers ran";
}
