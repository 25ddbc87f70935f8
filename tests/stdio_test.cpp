// Standard streams a host may hand over with other flags than the usual ones: a
// non-blocking standard input, a non-blocking standard output, and stops while the device
// goes on running because it could not be stopped. The stream ends on a frame boundary,
// and only a real end of input ends the capture.
#include "check.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

using nlohmann::json;

static std::vector<std::string>
teardown(const outcome &r)
{
	std::vector<std::string> v;

	for (const std::string &op : ops(r))
		if (op == "AudioDeviceStop" || op.find("Destroy") != std::string::npos)
			v.push_back(op);
	return v;
}

static const std::vector<std::string> downops = {
	"AudioDeviceStop", "AudioDeviceDestroyIOProcID", "AudioHardwareDestroyAggregateDevice",
	"AudioHardwareDestroyProcessTap",
};

// A host of its own for what run() cannot set up: the tool on descriptors the test made.
struct raw {
	char dir[32] = "/tmp/valdrun-stdio-XXXXXX";
	std::string journal;
	pid_t pid = -1;
};

static void
launch(raw &t, const std::string &world, int in, int out, int err)
{
	signal(SIGPIPE, SIG_IGN);	// a tool that has exited must not take the test with it
	ASSERT_NE(mkdtemp(t.dir), nullptr);
	std::string w = std::string(t.dir) + "/world.json";
	t.journal = std::string(t.dir) + "/journal";
	std::ofstream(w) << world;
	std::vector<std::string> env = environment(w, t.journal);
	std::vector<char *> e = cvec(env);
	char *argv[] = {const_cast<char *>(TOOL), nullptr};
	t.pid = fork();
	if (t.pid == 0) {
		sigset_t none;
		dup2(in, 0);
		dup2(out, 1);
		dup2(err, 2);
		signal(SIGPIPE, SIG_DFL);
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		execve(TOOL, argv, e.data());
		_exit(127);
	}
}

// Waits for the tool's exit and collects the journal; removes what launch made.
static outcome
reap(raw &t)
{
	outcome r;
	int st = 0;

	waitpid(t.pid, &st, 0);
	if (WIFEXITED(st))
		r.code = WEXITSTATUS(st);
	if (WIFSIGNALED(st))
		r.sig = WTERMSIG(st);
	std::ifstream f(t.journal);
	for (std::string line; std::getline(f, line);) {
		json o = json::parse(line, nullptr, false);
		(o.contains("event") ? r.events : r.journal).push_back(o);
	}
	unlink(t.journal.c_str());
	unlink((std::string(t.dir) + "/world.json").c_str());
	rmdir(t.dir);
	return r;
}

// A host whose pipe to the tool has O_NONBLOCK on the read end: the tool waits on it for
// as long as the host holds the write end, takes what the host writes, and stops at its end.
TEST(stdio, nonblocking_input)
{
	follow s;
	s.skips = true;
	job j;
	j.world = counter();
	j.nbin = true;
	j.input = "stop\n";
	j.closems = 1200;
	j.sink = sink(s);
	outcome r = run(j);

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.endin) << "the tool ended while the host held its input";
	EXPECT_EQ(s.head, head0);
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(s.partn, 0u);
	// 1.2 s of a 48 kHz device is some 57000 frames: the tool ran throughout.
	EXPECT_GT(s.n + s.ahead, 48000);
	EXPECT_EQ(teardown(r), downops);
}

struct nbcase {
	const char *name;
	int sockbuf;		// a socket with this send buffer, non-blocking for the tool
	int pipesz;		// or a pipe of this size
	int readsz;		// bytes the reader takes at a time, a millisecond apart
	bool term;		// stopped by SIGTERM rather than the end of input
	const char *fail;	// what of the teardown fails, "" for nothing
};

static const nbcase nbcases[] = {
	{"socket, end of input", 3001, 0, 300, false, ""},
	{"socket, SIGTERM", 3001, 0, 300, true, ""},
	{"socket, device never stops", 3001, 0, 300, false,
	    "\"AudioDeviceStop\":-1,\"AudioHardwareDestroyAggregateDevice\":-1"},
	{"pipe, SIGTERM", 0, 4096, 509, true, ""},
};

static void
PrintTo(const nbcase &c, std::ostream *os)
{
	*os << c.name;
}

class nbstops : public testing::TestWithParam<nbcase> {};

// A reader slower than the device, stops at many moments: every one ends on a frame
// boundary with status 0, and no write was cut off by the exit.
TEST_P(nbstops, whole_last_frame)
{
	const nbcase &c = GetParam();
	const int runs = runsof(24);
	std::vector<std::string> faults(runs);

	sidebyside(runs, 6, [&](int i) {
		follow s;
		s.gaps = c.sockbuf > 0 || c.pipesz > 0;
		job j;
		j.world = "{\"processes\":[{\"sound\":\"counter\"}],\"fail\":{" + std::string(c.fail) + "}}";
		j.sink = sink(s);
		j.sockbuf = c.sockbuf;
		j.pipesz = c.pipesz;
		j.readsz = c.readsz;
		j.pausems = 1;
		long stopat = (long)head0.size() + 8 * (2000 + 97 * i) + i % 8;
		if (c.term)
			j.termat = stopat;
		else
			j.closein = stopat;
		outcome r = run(j);
		std::string f;
		if (r.sig != 0 || r.code != 0)
			f += " exit " + std::to_string(r.code) + " signal " + std::to_string(r.sig);
		if (r.outn < stopat)
			f += " stopped before the stop";
		if (s.partn != 0)
			f += " ends " + std::to_string(s.partn) + " bytes into a frame";
		if (s.bad >= 0)
			f += " " + s.why;
		if (teardown(r) != downops)
			f += " teardown not whole";
		faults[i] = f;
	});
	for (int i = 0; i < runs; i++)
		EXPECT_EQ(faults[i], "") << "run " << i << "; replay: " << replay(i);
}

INSTANTIATE_TEST_SUITE_P(stdio, nbstops, testing::ValuesIn(nbcases),
    [](const testing::TestParamInfo<nbcase> &i) { return tname(i.param.name); });

// A reader that stops reading without closing its end: the wait for the split frame is
// bounded, and the tool exits, tearing down, rather than hang.
TEST(stdio, reader_that_stops)
{
	int ip[2], op[2], ep[2];
	int sz = 3001;
	ASSERT_EQ(pipe2(ip, O_CLOEXEC), 0);
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, op), 0);
	ASSERT_EQ(pipe2(ep, O_CLOEXEC), 0);
	setsockopt(op[1], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
	ASSERT_EQ(fcntl(op[1], F_SETFL, O_NONBLOCK), 0);
	raw t;
	launch(t, counter(), ip[0], op[1], ep[1]);
	close(ip[0]);
	close(op[1]);
	close(ep[1]);
	usleep(300000);		// the socket fills, and the tool's writes come back short
	close(ip[1]);
	long t0 = now();
	int st = 0;
	while (waitpid(t.pid, &st, WNOHANG) == 0 && now() - t0 < 20000)
		usleep(5000);
	bool ended = now() - t0 < 20000;
	if (!ended)
		kill(t.pid, SIGKILL);
	close(op[0]);
	close(ep[0]);
	outcome r = reap(t);

	EXPECT_TRUE(ended) << "the tool waited for a reader that does not read";
	EXPECT_EQ(r.code, ended ? 0 : -1);
	EXPECT_EQ(teardown(r), downops);
}

// One stop of a tool whose device cannot be stopped, on a blocking socket that takes what
// a slow reader makes room for in pieces of any size: the IO block is often inside its
// write when the stop comes. Returns what was wrong, "" for nothing.
static std::string
stuck(long stopms, bool term)
{
	int ip[2], op[2], ep[2];
	int sz = 3001;
	if (pipe2(ip, O_CLOEXEC) != 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, op) != 0 ||
	    pipe2(ep, O_CLOEXEC) != 0)
		return "set-up failed";
	setsockopt(op[1], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
	raw t;
	launch(t, "{\"processes\":[{\"sound\":\"counter\"}],\"layout\":{\"frames\":1000},"
	    "\"fail\":{\"AudioDeviceStop\":-1,\"AudioHardwareDestroyAggregateDevice\":\"nope\"}}",
	    ip[0], op[1], ep[1]);
	close(ip[0]);
	close(op[1]);
	close(ep[1]);
	follow s;
	s.gaps = true;		// a write that waits makes the device skip cycles
	long t0 = now();
	bool stopped = false;
	char buf[64];
	for (;;) {
		if (!stopped && now() - t0 >= stopms) {
			if (term)
				kill(t.pid, SIGTERM);
			else
				close(ip[1]);
			stopped = true;
		}
		struct pollfd p = {op[0], POLLIN, 0};
		if (poll(&p, 1, 1000) <= 0 && now() - t0 > 30000)
			break;
		ssize_t k = read(op[0], buf, sizeof buf);
		if (k <= 0 && !(k < 0 && errno == EINTR))
			break;
		if (k > 0)
			see(s, buf, (size_t)k);
		usleep(1000);
	}
	if (term || !stopped)
		close(ip[1]);
	close(op[0]);
	close(ep[0]);
	outcome r = reap(t);
	std::string f;
	if (r.sig != 0 || r.code != 0)
		f += " exit " + std::to_string(r.code) + " signal " + std::to_string(r.sig);
	if (s.head != head0)
		f += " header " + s.head;
	if (s.partn != 0)
		f += " ends " + std::to_string(s.partn) + " bytes into a frame";
	if (s.bad >= 0)
		f += " " + s.why;
	if (teardown(r) != downops)
		f += " teardown not whole: " + testing::PrintToString(ops(r));
	return f;
}

// Whether the device stopped or not, the exit waits for the write under way, and none
// starts once the stop has begun: the stream ends on a frame, every frame before it whole.
TEST(stdio, device_that_does_not_stop)
{
	const int runs = runsof(24);
	std::vector<std::string> faults(runs);

	sidebyside(runs, 6, [&](int i) { faults[i] = stuck(200 + 7 * i, i % 2 == 1); });
	for (int i = 0; i < runs; i++)
		EXPECT_EQ(faults[i], "") << "run " << i << (i % 2 ? ", SIGTERM" : ", end of input") << "; replay: "
		    << replay(i);
}
