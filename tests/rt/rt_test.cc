// Real-time safety of the IO block, shown on the real binary: with rtwatch preloaded, the
// IO block must not allocate, lock, sleep or write other than its one write per cycle.
#include "check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

struct rtcase {
	const char *name;
	int buffers;	// buffers per cycle
	int channels;	// channels per buffer
	int frames;	// frames per cycle
	int cycles;	// cycles the device delivers
};

static const rtcase cases[] = {
	{"stereo512", 1, 2, 512, 3000},
	{"six16384", 1, 6, 16384, 200},
	{"monopair4096", 2, 1, 4096, 500},
};

// Reads exactly n bytes, or fails after a minute without progress.
static bool
readfull(int fd, char *p, size_t n)
{
	while (n > 0) {
		struct pollfd pfd = {fd, POLLIN, 0};
		if (poll(&pfd, 1, 60000) <= 0)
			return false;
		ssize_t r = read(fd, p, n);
		if (r <= 0)
			return false;
		p += r;
		n -= (size_t)r;
	}
	return true;
}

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

// Runs the tool under rtwatch in the world file given, with rtwatch's counts going to out.
static void
probe(const rtcase &c, const std::string &world, const std::string &out)
{
	int in[2], o[2];
	ASSERT_EQ(pipe(in), 0);
	ASSERT_EQ(pipe(o), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(o[1], 1);
		close(in[1]);
		close(o[0]);
		setenv("LD_PRELOAD", RTWATCH, 1);
		setenv("VALDRUN_SIM_WORLD", world.c_str(), 1);
		setenv("VALDRUN_RT_COUNTS", out.c_str(), 1);
		execl(TOOL, TOOL, (char *)nullptr);
		_exit(127);
	}
	close(in[0]);
	close(o[1]);

	// The frames are the counter, whole: the IO block was really run each time.
	follow s;
	s.f = s.per = c.frames;
	char ch;
	while (s.inhead && readfull(o[0], &ch, 1))
		see(s, &ch, 1);
	EXPECT_EQ(s.head, head0);
	size_t n = (size_t)c.cycles * c.frames;
	std::vector<char> frames(8 * n);
	bool whole = readfull(o[0], frames.data(), frames.size());
	see(s, frames.data(), frames.size());
	close(in[1]);
	char extra[4096];
	ssize_t more = 0, r;
	while ((r = read(o[0], extra, sizeof extra)) > 0)
		more += r;
	close(o[0]);
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(whole) << "fewer frames than the device delivered";
	EXPECT_EQ(more, 0);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
	EXPECT_EQ(s.bad, -1) << s.why;

	std::map<std::string, long> m = counts(out);
	EXPECT_EQ(m["cycles"], c.cycles);
	EXPECT_EQ(m["allocs"], 0);
	EXPECT_EQ(m["locks"], 0);
	EXPECT_EQ(m["sleeps"], 0);
	EXPECT_EQ(m["otherio"], 0);
	EXPECT_EQ(m["writes"], m["cycles"]);
}

class rt : public testing::TestWithParam<rtcase> {};

// The world file and the counts go, whatever the probe found.
TEST_P(rt, io_block_is_real_time_safe)
{
	const rtcase &c = GetParam();
	char dir[] = "/tmp/valdrun-rt-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string world = std::string(dir) + "/world.json", out = std::string(dir) + "/counts";
	std::ofstream(world) << "{\"clock\":\"fast\",\"cycles\":" << c.cycles << ",\"layout\":{\"buffers\":"
	    << c.buffers << ",\"channels\":" << c.channels << ",\"frames\":" << c.frames
	    << "},\"processes\":[{\"sound\":\"counter\"}]}";
	probe(c, world, out);
	unlink(world.c_str());
	unlink(out.c_str());
	rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(layouts, rt, testing::ValuesIn(cases),
    [](const testing::TestParamInfo<rtcase> &i) { return std::string(i.param.name); });
