// The writer between the ring and standard output, seen from the host: a reader that pauses
// loses nothing for as long as the ring holds, and past it gets the device's skipped frames
// as silence; a reader that stops
// without closing does not hold the tool's stop; an output that fails ends the stream with
// status 74, its line and the teardown, on a frame boundary.
#include "check.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

using nlohmann::json;

// The line of the status-74 ending, for the system error number e.
static std::string
ioline(int e)
{
	return "The sound stream could not be written (error " + std::to_string(e) + "), so the capture stopped.\n";
}

struct pausecase {
	const char *name;
	long ms;		// the reader's one pause
	int pipe;		// a blocking pipe of this size, 0: Linux's 64 KiB pipe
	long least, most;	// frames the device may skip, which come as silence
};

// The ring holds 4 s, a 16 KiB pipe 43 ms more: 5.5 s make the device skip some 1.46 s,
// give or take the moments the reader and the device take to notice. Shorter pauses make
// it skip nothing; what a loaded machine makes it skip anyway is in the journal, and far
// less than a pause.
static const pausecase pausecases[] = {
	{"400 ms", 400, 0, 0, 48000 * 15 / 100},
	{"1 s", 1000, 16384, 0, 48000 * 15 / 100},
	{"3 s", 3000, 16384, 0, 48000 * 15 / 100},
	{"4.5 s, longer than the ring", 4500, 16384, 48000 / 5, 48000 * 8 / 10},
	{"5.5 s, longer than the ring", 5500, 16384, 48000, 48000 * 2},
	{"6 s, longer than the ring", 6000, 16384, 48000 * 3 / 2, 48000 * 5 / 2},
};

static void
PrintTo(const pausecase &c, std::ostream *os)
{
	*os << c.name;
}

class pauses : public testing::TestWithParam<pausecase> {};

// Past the ring the device skips, and the stream has silence of the skipped length in its
// place: every other frame is the counter's at its position, so the stream is as long as
// the device's time, and the spans of silence are the journal's overloads.
TEST_P(pauses, keep_the_device_time_past_the_ring)
{
	const pausecase &c = GetParam();
	follow s;
	s.skips = true;
	long stallat = (long)head0.size() + second / 4;
	long seen = 0;
	bool stalled = false;
	job j;
	j.world = counter();
	j.out.pipe = c.pipe;
	j.sink = [&](const char *p, size_t n) {
		see(s, p, n);
		seen += (long)n;
		if (!stalled && seen >= stallat) {
			stalled = true;
			usleep((useconds_t)c.ms * 1000);
		}
	};
	j.end.at = stallat + second * c.ms / 1000 + second / 2;
	outcome r = run(j);

	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(s.head, head0);
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(s.partn, 0u) << "the stream ends in a torn frame";
	EXPECT_EQ((r.outn - (long)head0.size()) % 8, 0);
	EXPECT_EQ(timeline(s, r), "");
	long quiet = silence(s);
	printf("a pause of %ld ms: %ld frames of silence in %zu spans\n", c.ms, quiet, s.jumps.size());
	EXPECT_GE(quiet, c.least);
	EXPECT_LE(quiet, c.most);
	torndown(r);
}

INSTANTIATE_TEST_SUITE_P(writer, pauses, testing::ValuesIn(pausecases), named);

class heldreader : public testing::TestWithParam<hoststop> {};

// A reader that stops reading a blocking pipe and never closes it: the writer is held in
// its write, the IO block is not, and the stop ends the tool about a second later, torn down.
TEST_P(heldreader, reader_does_not_hold_the_stop)
{
	const hoststop &c = GetParam();
	job j;
	j.world = counter();
	j.out.pipe = 16384;
	j.stop.at = (long)head0.size() + second / 10;
	haltat(j, c, {.at = j.stop.at, .ms = 1400});	// the ring has filled for over a second
	outcome r = run(j);
	double took = (r.exitt - (c.term ? r.termt : r.endt)) / 1000.0;

	printf("the tool ended %.3f s after the stop\n", took);
	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_LT(took, 2.0) << "the stop waited for the reader";
	EXPECT_GT(took, 0.9) << "the rest of the ring was not offered for a second";
	torndown(r);
}

INSTANTIATE_TEST_SUITE_P(writer, heldreader, testing::ValuesIn(hoststops), named);

struct slowcase {
	const char *name;
	int sockbuf;		// the socket pair's send buffer
	bool blocking;		// the tool's end blocking, as Node's child_process hands it over
};

static const slowcase slowcases[] = {
	{"2 KiB", 2048, false},
	{"8 KiB, blocking", 8192, true},
	{"16 KiB", 16384, false},
};

static void
PrintTo(const slowcase &c, std::ostream *os)
{
	*os << c.name;
}

class slowsocket : public testing::TestWithParam<slowcase> {};

// The same stop with a reader that keeps up: what the stop costs on this build and machine
// with nothing to drain, its teardown and its exit (a sanitizer's exit checks included).
static job
slowjob(const slowcase &c, follow &s)
{
	job j;
	j.world = counter();
	j.out.sock = c.sockbuf;
	j.out.nonblock = !c.blocking;
	j.end = {.op = "AudioDeviceStart", .ms = 1500};
	j.sink = sink(s);
	return j;
}

// A reader on a Unix socket pair, as Node's child_process gives one, reading 100 bytes a
// millisecond, far behind when the stop comes: the drain passes on what it can for a second,
// and the stream ends on a frame boundary, status 0, at most 1.1 s later than the same stop
// ends a stream that has nothing to drain.
TEST_P(slowsocket, drain_ends_in_time_on_a_frame)
{
	const slowcase &c = GetParam();
	follow q;
	outcome r0 = run(slowjob(c, q));
	double bare = (r0.exitt - r0.endt) / 1000.0;
	ASSERT_EQ(r0.code, 0) << r0.err;
	follow s;
	s.gaps = true;
	job j = slowjob(c, s);
	j.readsz = 100;
	j.pausems = 1;
	outcome r = run(j);
	double all = (r.exitt - r.endt) / 1000.0;
	double took = all - bare;

	printf("the stream ended %.3f s after the stop, %.3f s later than with nothing to drain\n",
	    all, took);
	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(s.head, head0);
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(s.partn, 0u) << "the stream ends inside a frame";
	EXPECT_LE(took, 1.1) << "the drain ran past its deadline";
	EXPECT_GE(all, 0.9) << "the drain gave up early";
	torndown(r);
}

INSTANTIATE_TEST_SUITE_P(writer, slowsocket, testing::ValuesIn(slowcases), named);

// The state letter of /proc/<path>/stat: 'S' asleep, 'Z' exited and not yet reaped; 0
// when it is gone.
static char
state(const std::string &path)
{
	std::ifstream f("/proc/" + path + "/stat");
	std::string s;
	std::getline(f, s);
	size_t p = s.rfind(')');
	return p != std::string::npos && p + 2 < s.size() ? s[p + 2] : 0;
}

// The tool's IO thread (the stand-in's "sim-io") asleep in a futex wait: with the fast
// clock it never waits between cycles, so this is feed waiting for room in a full ring.
static bool
iowaits(pid_t pid)
{
	std::string task = std::to_string(pid) + "/task";
	DIR *d = opendir(("/proc/" + task).c_str());
	bool waits = false;

	if (d == nullptr)
		return false;
	while (struct dirent *e = readdir(d)) {
		std::string t = task + "/" + e->d_name;
		std::string name;
		long nr = -1;
		std::ifstream comm("/proc/" + t + "/comm");
		std::getline(comm, name);
		std::ifstream call("/proc/" + t + "/syscall");
		call >> nr;
		if (name == "sim-io")
			waits = state(t) == 'S' && nr == SYS_futex;
	}
	closedir(d);
	return waits;
}

// A stop while feed waits for room in a full ring, the reader stopped for good without
// closing: the stop lets feed go before it stops the device, so the tool ends torn down
// about a second after the signal (the drain's), not never.
TEST(writer, stop_with_a_full_ring)
{
	job j;
	j.world = counter(R"(,"clock":"fast")");
	j.out.pipe = 16384;
	j.stop.at = (long)head0.size() + second / 10;
	std::thread watcher;
	std::atomic<double> sent{0};
	std::atomic<bool> full{false}, hung{false};
	j.started = [&](pid_t pid) {
		watcher = std::thread([&, pid] {
			// The full ring, seen on three looks in a row, or 20 s at most.
			for (int seen = 0, i = 0; seen < 3 && i < 2000; i++) {
				seen = iowaits(pid) ? seen + 1 : 0;
				full = seen == 3;
				usleep(10000);
			}
			sent = secs();
			kill(pid, SIGTERM);
			// Past 5 s the stop counts as hung, and the tool is killed.
			while (state(std::to_string(pid)) != 'Z' && state(std::to_string(pid)) != 0) {
				if (secs() - sent > 5) {
					hung = true;
					kill(pid, SIGKILL);
					break;
				}
				usleep(1000);
			}
		});
	};
	outcome r = run(j);
	double took = secs() - sent;
	watcher.join();

	printf("the tool ended %.3f s after the stop\n", took);
	ASSERT_TRUE(full) << "feed never waited for room";
	EXPECT_FALSE(hung) << "the stop waited for good on the cycle held by the full ring";
	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_LT(took, 5.0);
	torndown(r);
}

// A file of the test's own, in a folder of its own that goes with it.
struct outfile {
	char dir[32] = "/tmp/valdrun-out-XXXXXX";
	std::string path;
	bool mounted = false;
	int fd = -1;
};

static void
makefile(outfile &f, bool tmpfs)
{
	ASSERT_NE(mkdtemp(f.dir), nullptr);
	if (tmpfs) {
		ASSERT_EQ(mount("tmpfs", f.dir, "tmpfs", 0, "size=64k"), 0)
		    << "a 64 KiB tmpfs: " << strerror(errno) << " (this test runs as root)";
		f.mounted = true;
	}
	f.path = std::string(f.dir) + "/stream";
	f.fd = open(f.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	ASSERT_GE(f.fd, 0);
}

// What the file holds, through a follower; then the file goes.
static std::string
readfile(outfile &f, follow &s)
{
	std::stringstream b;
	b << std::ifstream(f.path, std::ios::binary).rdbuf();	// closed again before the unmount
	std::string all = b.str();
	see(s, all.data(), all.size());
	close(f.fd);
	unlink(f.path.c_str());
	if (f.mounted && umount(f.dir) != 0)
		ADD_FAILURE() << "umount " << f.dir << ": " << strerror(errno);
	if (rmdir(f.dir) != 0)
		ADD_FAILURE() << "left behind in " << f.dir << ": " << strerror(errno);
	return all;
}

// A file-size limit or a full file system under the stream: status 74, its line, the
// teardown, and a file of the header and whole counter frames, cut back where the limit
// split one.
struct fullcase {
	const char *name;
	bool tmpfs;		// a 64 KiB tmpfs, else a file-size limit
	long limit;		// the file-size limit in bytes
	int err;		// what the write fails with
	long least, most;	// bytes the file keeps
};

static const fullcase fullcases[] = {
	{"file-size limit mid-frame", false, 23 + 8 * 30000 + 5, EFBIG, 23 + 8 * 30000, 23 + 8 * 30000},
	{"file-size limit on a frame", false, 23 + 8 * 30000, EFBIG, 23 + 8 * 30000, 23 + 8 * 30000},
	{"full file system", true, -1, ENOSPC, 60000, 65536},
};

static void
PrintTo(const fullcase &c, std::ostream *os)
{
	*os << c.name;
}

class full : public testing::TestWithParam<fullcase> {};

TEST_P(full, ends_on_a_frame_with_74)
{
	const fullcase &c = GetParam();
	outfile f;
	makefile(f, c.tmpfs);
	job j;
	j.world = counter();
	j.out.fd = f.fd;
	j.fsize = c.limit;
	outcome r = run(j);
	follow s;
	s.skips = true;
	std::string all = readfile(f, s);

	EXPECT_EQ(r.sig, 0) << "killed by " << strsignal(r.sig);
	EXPECT_EQ(r.code, 74);
	EXPECT_EQ(r.err, ioline(c.err));
	EXPECT_EQ(s.head, head0);
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(s.partn, 0u) << "the file ends in a torn frame";
	EXPECT_GE((long)all.size(), c.least);
	EXPECT_LE((long)all.size(), c.most);
	EXPECT_EQ(unheard(s, r), "");
	torndown(r);
}

INSTANTIATE_TEST_SUITE_P(writer, full, testing::ValuesIn(fullcases), named);

// The user's own file as standard output, opened for reading and writing without truncating
// (`1<>user.bin`), under a file-size limit: the tool writes over the file's bytes from its
// start and stops at the limit with status 74; what it cuts back is only what it wrote past
// the file's end. A limit inside the file cuts nothing; a file that ends one or two bytes
// past the last whole frame keeps those bytes, and loses what the tool added after them.
struct usercase {
	const char *name;
	long size;		// the user's file before the run
	long limit;		// the file-size limit
	long keeps;		// the file's size after the run
};

static const usercase usercases[] = {
	{"limit at 50001 in 2000000 bytes", 2000000, 50001, 2000000},
	{"limit at 100003 in 2000000 bytes", 2000000, 100003, 2000000},
	{"limit at 300005 in 2000000 bytes", 2000000, 300005, 2000000},
	{"file ends inside the last frame", 100001, 100003, 100001},
	{"file ends before the header", 10, 100003, 23 + 8 * ((100003 - 23) / 8)},
};

static void
PrintTo(const usercase &c, std::ostream *os)
{
	*os << c.name;
}

class userfile : public testing::TestWithParam<usercase> {};

TEST_P(userfile, keeps_what_the_tool_did_not_make)
{
	const usercase &c = GetParam();
	outfile f;
	makefile(f, false);
	std::string mine(c.size, '\0');
	for (long i = 0; i < c.size; i++)
		mine[i] = (char)(i * 2654435761u >> 13);
	ASSERT_EQ(write(f.fd, mine.data(), mine.size()), (ssize_t)mine.size());
	close(f.fd);
	f.fd = open(f.path.c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(f.fd, 0);
	job j;
	j.world = counter();
	j.out.fd = f.fd;
	j.fsize = c.limit;
	outcome r = run(j);
	follow s;
	s.gaps = true;
	std::string all = readfile(f, s);

	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 74);
	EXPECT_EQ(r.err, ioline(EFBIG));
	EXPECT_EQ((long)all.size(), c.keeps) << "the file was cut or grown";
	EXPECT_EQ(all.substr(0, head0.size()), head0);
	long ours = std::min(c.limit, (long)all.size());
	if ((long)all.size() > c.limit)
		EXPECT_TRUE(all.compare(c.limit, std::string::npos, mine, c.limit, std::string::npos) == 0)
		    << "the user's bytes past the limit changed";
	// What the tool wrote is the header and the counter's frames, the last maybe in part,
	// and silence where a loaded machine made the device skip.
	follow t;
	t.skips = true;
	see(t, all.data(), (size_t)ours);
	EXPECT_EQ(t.head, head0);
	EXPECT_EQ(t.bad, -1) << t.why;
	EXPECT_EQ(unheard(t, r), "");
	EXPECT_EQ(t.n, (ours - 23) / 8);
	torndown(r);
}

INSTANTIATE_TEST_SUITE_P(writer, userfile, testing::ValuesIn(usercases), named);

// /dev/full takes not even the header: a start-up failure, as for any header not written.
// (A file-size limit below the header's 23 bytes cannot be tried this way: the stand-in's
// journal is under the same limit.)
TEST(writer, full_from_the_first_byte)
{
	int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	job j;
	j.world = counter();
	j.out.fd = fd;
	outcome r = run(j);
	close(fd);

	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 1);
	EXPECT_EQ(r.err, failline("The sound stream", ENOSPC));
	EXPECT_EQ(ops(r), upto("AudioDeviceCreateIOProcIDWithBlock"));
	nomisuse(r);
}

// The reader resets the connection mid-stream, unread data in hand: the tool's next write
// fails with ECONNRESET, which is no reader gone away but a stream that broke.
TEST(writer, connection_reset_mid_stream)
{
	int c = -1, sv = -1;
	tcppair(&c, &sv);
	ASSERT_GE(c, 0);
	follow s;
	s.skips = true;
	// A reader thread of the test's, and one that gives up at its deadlines: a tool that stops
	// writing fails the test rather than hang it.
	auto waiting = [sv] {
		int n = 0;
		return ioctl(sv, FIONREAD, &n) == 0 && n > 0;
	};
	std::thread reader([&] {
		char buf[4096];
		long got = 0;
		while (got < second / 4 && await(waiting, 10000, "the stream on the socket")) {
			ssize_t n = read(sv, buf, sizeof buf);
			if (n <= 0)
				break;
			see(s, buf, (size_t)n);
			got += n;
		}
		await(waiting, 10000, "more of the stream, left unread");
		struct linger now = {1, 0};
		setsockopt(sv, SOL_SOCKET, SO_LINGER, &now, sizeof now);
		close(sv);
	});
	job j;
	j.world = counter();
	j.out.fd = c;
	outcome r = run(j);
	reader.join();
	close(c);

	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 74);
	EXPECT_EQ(r.err, ioline(ECONNRESET));
	EXPECT_EQ(s.head, head0);
	EXPECT_EQ(s.bad, -1) << s.why;
	torndown(r);
}

// The stand-in's journal of a running tool, from its environment; "" when it has none.
static std::string
journalof(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
	std::string v;
	while (std::getline(f, v, '\0'))
		if (v.rfind("VALDRUN_SIM_JOURNAL=", 0) == 0)
			return v.substr(20);
	return "";
}

// Waits until the journal at path has a line of op; false after 20 s.
static bool
awaitop(const std::string &path, const std::string &op)
{
	return await([&] {
		std::ifstream f(path);
		std::string line;
		while (std::getline(f, line))
			if (line.find("\"op\":\"" + op + "\"") != std::string::npos)
				return true;
		return false;
	}, 20000, op + " in the journal");
}

// The connection resets while the ending passes on what the ring holds: a reader a second
// behind on a TCP socket with small buffers, the end of input (or SIGTERM), and the reset
// once the teardown is done. The drain's write fails with ECONNRESET: status 74 and its
// line, as when the reset comes first, and not the stop's status 0 with the stream cut.
class drainreset : public testing::TestWithParam<hoststop> {};

TEST_P(drainreset, ends_with_74)
{
	const hoststop &c = GetParam();
	int t = -1, sv = -1;
	tcppair(&t, &sv);
	ASSERT_GE(t, 0);
	int small = 4096;
	setsockopt(t, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
	setsockopt(sv, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
	follow s;
	s.skips = true;
	std::atomic<pid_t> tool{0};
	std::atomic<bool> seen{false};
	std::thread reader([&] {
		char buf[4096];
		long got = 0;
		ssize_t n;
		while (got < second / 4 && (n = read(sv, buf, sizeof buf)) > 0) {
			see(s, buf, (size_t)n);
			got += n;
		}
		// Behind from here on; once the teardown is over the drain runs, and then the reset.
		await([&] { return tool.load() != 0; }, 20000, "the tool's PID");
		seen = tool.load() != 0 && awaitop(journalof(tool.load()), "AudioHardwareDestroyProcessTap");
		struct linger now = {1, 0};
		setsockopt(sv, SOL_SOCKET, SO_LINGER, &now, sizeof now);
		close(sv);
	});
	job j;
	j.world = counter();
	j.out.fd = t;
	haltat(j, c, {.op = "AudioDeviceStart", .ms = 1500});
	j.started = [&](pid_t pid) { tool = pid; };
	outcome r = run(j);
	reader.join();
	close(t);

	EXPECT_TRUE(seen) << "the teardown was not seen in the journal";
	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 74);
	EXPECT_EQ(r.err, ioline(ECONNRESET));
	EXPECT_EQ(s.head, head0);
	EXPECT_EQ(s.bad, -1) << s.why;
	torndown(r);
}

INSTANTIATE_TEST_SUITE_P(writer, drainreset, testing::ValuesIn(hoststops), named);

// The teardown after the status-74 ending goes on to the end whatever each step answers, as
// after every other ending.
struct limitdown {
	const char *name;
	std::vector<std::string> fail;	// teardown operations that fail, all with -1
};

static const limitdown limitdowns[] = {
	{"stop", {"AudioDeviceStop"}},
	{"IO proc", {"AudioDeviceDestroyIOProcID"}},
	{"listeners", {"AudioObjectRemovePropertyListenerBlock"}},
	{"device", {"AudioHardwareDestroyAggregateDevice"}},
	{"tap", {"AudioHardwareDestroyProcessTap"}},
	{"all five",
	    {"AudioDeviceStop", "AudioDeviceDestroyIOProcID", "AudioObjectRemovePropertyListenerBlock",
		"AudioHardwareDestroyAggregateDevice", "AudioHardwareDestroyProcessTap"}},
};

static void
PrintTo(const limitdown &c, std::ostream *os)
{
	*os << c.name;
}

class limitdownfails : public testing::TestWithParam<limitdown> {};

TEST_P(limitdownfails, after_74)
{
	const limitdown &c = GetParam();
	std::string fail;
	for (const std::string &op : c.fail)
		fail += (fail.empty() ? R"(")" : R"(,")") + op + R"(":-1)";
	outfile f;
	makefile(f, false);
	job j;
	j.world = counter(R"(,"fail":{)" + fail + "}");
	j.out.fd = f.fd;
	j.fsize = 23 + 8 * 20000 + 3;
	outcome r = run(j);
	follow s;
	s.skips = true;
	std::string all = readfile(f, s);

	EXPECT_EQ(r.sig, 0);
	EXPECT_EQ(r.code, 74);
	EXPECT_EQ(r.err, ioline(EFBIG));
	EXPECT_EQ(all.size(), 23u + 8 * 20000);
	EXPECT_EQ(s.bad, -1) << s.why;
	EXPECT_EQ(ops(r), opsof(clean()));
	EXPECT_EQ(torn(made(r)), "");
	EXPECT_EQ(answered(r, c.fail, -1), "");
}

INSTANTIATE_TEST_SUITE_P(writer, limitdownfails, testing::ValuesIn(limitdowns), named);

struct limitcase {
	const char *name;
	bool term;		// SIGTERM at about the moment the limit is reached
	bool end;		// end of input then
	bool change;		// the device's rate changes then
};

static const limitcase limitcases[] = {
	{"SIGTERM", true, false, false},
	{"end of input", false, true, false},
	{"rate change", false, false, true},
	{"all three", true, true, true},
};

static void
PrintTo(const limitcase &c, std::ostream *os)
{
	*os << c.name;
}

class limitraces : public testing::TestWithParam<limitcase> {};

// The file-size limit reached at about the moment of the host's stop or of the device's rate
// change, many times over: exactly one ending, whole, and a file that ends on a frame.
// Which one wins is the race's.
TEST_P(limitraces, one_ending)
{
	const limitcase &c = GetParam();
	std::vector<wayout> may = {{"status 74", 74, ioline(EFBIG), true}};
	if (c.term || c.end)
		may.push_back(bystop);
	if (c.change)
		may.push_back(by75);

	manyruns(runsof(48), 6, namesof(may), [&](int i) {
		outfile f;
		makefile(f, false);
		// The limit from 4 cycles before cycle 20 to 4 after, in steps of a quarter cycle,
		// mid-frame; the stop once the file holds cycle 20, or what is left of it.
		long limit = 23 + 8 * (512 * 16 + 128 * (i % 32)) + 1 + i % 7;
		job j;
		j.world = counter(c.change ? R"(,"rate_changes":[{"cycle":20,"rate":16000}])" : "");
		j.out.fd = f.fd;
		j.fsize = limit;
		when stop = {.at = std::min(23 + 8 * 512 * 20L, limit - 8 * 128)};
		if (c.term)
			j.term = stop;
		if (c.end)
			j.end = stop;
		outcome r = run(j);
		follow s;
		s.gaps = true;
		std::string all = readfile(f, s);
		std::string w;
		int way = endedby(r, s, may, w);
		if (s.head != head0)
			w += " header " + json(s.head).dump();
		if ((long)all.size() > limit)
			w += " the file is past the limit";
		return verdict{way, {w + misused(r)}};
	});
}

INSTANTIATE_TEST_SUITE_P(writer, limitraces, testing::ValuesIn(limitcases), named);
