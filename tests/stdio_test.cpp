// Standard streams a host may hand over with other flags than the usual ones: a
// non-blocking standard input, a non-blocking standard output, and stops while the device
// goes on running because it could not be stopped. The stream ends on a frame boundary,
// and only a real end of input ends the capture.
#include "check.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

using nlohmann::json;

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
	j.end.at = (long)head0.size() + second;	// a second of sound: the tool ran throughout
	j.sink = sink(s);
	outcome r = run(j);

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(r.endin) << "the tool ended while the host held its input";
	EXPECT_EQ(s.head, head0);
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(s.partn, 0u);
	EXPECT_EQ(torn(made(r)), "");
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
	    R"("AudioDeviceStop":-1,"AudioHardwareDestroyAggregateDevice":-1)"},
	{"pipe, SIGTERM", 0, 4096, 509, true, ""},
};

static void
PrintTo(const nbcase &c, std::ostream *os)
{
	*os << c.name;
}

// What is wrong with a stopped run and the stream its follower saw: a status other than 0,
// a stream that ends inside a frame, a wrong frame, the teardown; "" for nothing.
static std::string
unwhole(const outcome &r, const follow &s)
{
	std::string f;

	if (r.sig != 0 || r.code != 0)
		f += " exit " + std::to_string(r.code) + " signal " + std::to_string(r.sig);
	if (s.partn != 0)
		f += " ends " + std::to_string(s.partn) + " bytes into a frame";
	if (s.bad >= 0)
		f += " " + s.why;
	std::string why = torn(made(r));
	if (!why.empty())
		f += " " + why;
	return f;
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
		j.world = R"({"processes":[{"sound":"counter"}],"fail":{)" + std::string(c.fail) + "}}";
		j.sink = sink(s);
		j.out.sock = c.sockbuf;
		j.out.pipe = c.pipesz;
		j.out.nonblock = c.sockbuf > 0 || c.pipesz > 0;
		j.readsz = c.readsz;
		j.pausems = 1;
		long stopat = (long)head0.size() + 8 * (2000 + 97 * i) + i % 8;
		if (c.term)
			j.term.at = stopat;
		else
			j.end.at = stopat;
		outcome r = run(j);
		std::string f = unwhole(r, s);
		if (r.outn < stopat)
			f += " stopped before the stop";
		faults[i] = f;
	});
	for (int i = 0; i < runs; i++)
		EXPECT_EQ(faults[i], "") << "run " << i << "; replay: " << replay(i);
}

INSTANTIATE_TEST_SUITE_P(stdio, nbstops, testing::ValuesIn(nbcases), named);

// A reader that stops reading without closing its end: the ending's wait for the writer is
// bounded, and the tool exits, tearing down, rather than hang.
TEST(stdio, reader_that_stops)
{
	job j;
	j.world = counter();
	j.out.sock = 3001;
	j.out.nonblock = true;
	j.stop.ms = 0;		// the socket fills, and the tool's writes come back short
	j.end = {.op = "AudioDeviceStart", .ms = 200};
	j.guard = 20300;
	outcome r = run(j);

	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 0) << "the tool waited for a reader that does not read";
	EXPECT_EQ(torn(made(r)), "");
}

// One stop of a tool whose device cannot be stopped, on a blocking socket that takes what
// a slow reader makes room for in pieces of any size: the writer is often inside its write
// when the stop comes, and the IO block goes on being called. Returns what was wrong, ""
// for nothing.
static std::string
stuck(long stopat, bool term)
{
	follow s;
	s.gaps = true;		// the ending passes on what the ring holds for a second at most
	job j;
	j.world = R"({"processes":[{"sound":"counter"}],"layout":{"frames":1000},)"
	    R"("fail":{"AudioDeviceStop":-1,"AudioHardwareDestroyAggregateDevice":"nope"}})";
	j.out.sock = 3001;
	j.readsz = 64;
	j.pausems = 1;
	j.sink = sink(s);
	haltat(j, hoststops[term ? 0 : 1], {.at = stopat});
	outcome r = run(j);
	std::string f = unwhole(r, s);
	if (s.head != head0)
		f += " header " + s.head;
	return f;
}

// Whether the device stopped or not, no frame enters the ring once the stop has begun, and
// the writer stops between whole frames: the stream ends on a frame, every frame before it
// whole.
TEST(stdio, device_that_does_not_stop)
{
	const int runs = runsof(24);
	std::vector<std::string> faults(runs);

	// The reader takes some 64 bytes a millisecond: the stops 7 ms apart, from 50 ms in.
	sidebyside(runs, 6, [&](int i) { faults[i] = stuck((long)head0.size() + 64 * (50 + 7 * i) + i % 8, i % 2 == 1); });
	for (int i = 0; i < runs; i++)
		EXPECT_EQ(faults[i], "") << "run " << i << (i % 2 ? ", SIGTERM" : ", end of input") << "; replay: "
		    << replay(i);
}

// CPU time of a process so far, in clock ticks (user and system), from /proc; -1 once it is gone.
static long
cputicks(pid_t pid)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
	FILE *f = fopen(path, "r");
	if (f == nullptr)
		return -1;
	char buf[1024];
	size_t n = fread(buf, 1, sizeof buf - 1, f);
	fclose(f);
	buf[n] = '\0';
	const char *p = strrchr(buf, ')');	// the name may hold spaces
	unsigned long ut = 0, st = 0;
	if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2)
		return -1;
	return (long)(ut + st);
}

// A terminal as a non-blocking standard input, which a Mac's poll answers with POLLNVAL at
// once: the tool waits on it without spinning. The device delivers nothing, so what the tool
// spends while it waits is the waiting's. In plain builds poll answers as on a Mac (macpoll).
TEST(stdio, nonblocking_terminal_input_waits_idle)
{
	int master = -1, slave = -1;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << strerror(errno);
	fcntl(slave, F_SETFL, O_NONBLOCK);
	int op[2], ep[2];
	ASSERT_EQ(pipe2(op, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(ep, O_CLOEXEC), 0);
	char dir[] = "/tmp/valdrun-pty-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string world = std::string(dir) + "/world.json", journal = std::string(dir) + "/journal";
	std::ofstream(world) << R"({"cycles":0})";
	std::vector<std::string> env = environment(world, journal);
	if (MACPOLL[0] != '\0')
		env.push_back(std::string("LD_PRELOAD=") + MACPOLL);
	std::vector<std::string> argv{TOOL};
	std::vector<char *> a = cvec(argv), e = cvec(env);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(slave, 0);
		dup2(op[1], 1);
		dup2(ep[1], 2);
		execve(a[0], a.data(), e.data());
		_exit(127);
	}
	close(slave);
	close(op[1]);
	close(ep[1]);
	std::string got;
	char buf[256];
	ssize_t n;
	while (got.size() < head0.size() && (n = read(op[0], buf, sizeof buf)) > 0)
		got.append(buf, (size_t)n);
	EXPECT_EQ(got, head0);
	// What start-up spends after the header is not the waiting's: the clock starts once the
	// device has started.
	await([&] {
		std::ifstream f(journal);
		std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
		return all.find("\"AudioDeviceStart\"") != std::string::npos;
	}, 20000, "AudioDeviceStart in the journal");
	usleep(100000);
	long t0 = cputicks(pid);
	usleep(2000000);
	long t1 = cputicks(pid);
	kill(pid, SIGTERM);
	int st = 0;
	if (!await([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 10000, "the tool to stop on SIGTERM")) {
		kill(pid, SIGKILL);
		waitpid(pid, &st, 0);
	}
	std::string err;
	while ((n = read(ep[0], buf, sizeof buf)) > 0)
		err.append(buf, (size_t)n);
	close(op[0]);
	close(ep[0]);
	close(master);
	unlink(world.c_str());
	unlink(journal.c_str());
	rmdir(dir);

	ASSERT_GE(t0, 0);
	ASSERT_GE(t1, 0);
	long hz = sysconf(_SC_CLK_TCK);
	printf("the tool spent %ld ms of CPU in 2 s of waiting\n", (t1 - t0) * 1000 / hz);
	EXPECT_LT((t1 - t0) * 100, 2 * hz) << "more than 1 % of a CPU over 2 s: the wait spins";
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
	EXPECT_EQ(err, "");
}
