// The harness behind every end-to-end test: fork, exec, then one poll loop over the pipes,
// so the tool never blocks on a full stderr or stdout while the test waits for something.
#include "run.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

extern char **environ;

double
secs(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

bool
await(const std::function<bool()> &cond, long ms, const std::string &what)
{
	double end = secs() + ms / 1000.0;

	while (!cond()) {
		if (secs() >= end) {
			ADD_FAILURE() << "waited " << ms << " ms for " << what << " in vain";
			return false;
		}
		usleep(1000);
	}
	return true;
}

std::vector<std::string>
environment(const std::string &world, const std::string &journal)
{
	std::vector<std::string> e;

	for (char **p = environ; *p != nullptr; p++)
		if (strncmp(*p, "VALDRUN_SIM_", 12) != 0)
			e.push_back(*p);
	if (!world.empty())
		e.push_back("VALDRUN_SIM_WORLD=" + world);
	e.push_back("VALDRUN_SIM_JOURNAL=" + journal);
	return e;
}

std::vector<char *>
cvec(const std::vector<std::string> &v)
{
	std::vector<char *> r;

	for (const std::string &s : v)
		r.push_back(const_cast<char *>(s.c_str()));
	r.push_back(nullptr);
	return r;
}

// The host starts the tool with default signal dispositions and nothing blocked,
// whatever this test process has set up for itself.
static pid_t
spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, int in, int out, int err,
    long fsize, long vmem)
{
	std::vector<char *> a = cvec(argv);
	std::vector<char *> e = cvec(env);
	sigset_t none;

	pid_t pid = fork();
	if (pid != 0)
		return pid;
	dup2(in, 0);
	dup2(err, 2);
	if (out >= 0)
		dup2(out, 1);
	else
		close(1);
	// A shell starts a background job with SIGINT and SIGQUIT ignored, and this process may
	// ignore SIGPIPE: none of that is the host's.
	for (int sig = 1; sig < NSIG; sig++)
		signal(sig, SIG_DFL);
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	if (fsize >= 0) {
		struct rlimit l = {(rlim_t)fsize, (rlim_t)fsize};
		setrlimit(RLIMIT_FSIZE, &l);
	}
	if (vmem >= 0) {
		struct rlimit l = {(rlim_t)vmem, (rlim_t)vmem};
		setrlimit(RLIMIT_AS, &l);
	}
	execve(a[0], a.data(), e.data());
	_exit(127);
}

static void
readjournal(const std::string &path, outcome &r)
{
	std::ifstream f(path);
	std::string line;

	while (std::getline(f, line)) {
		nlohmann::json o = nlohmann::json::parse(line, nullptr, false);
		if (o.is_discarded())
			ADD_FAILURE() << "journal line is not JSON: " << line;
		else if (o.contains("event"))
			r.events.push_back(o);
		else
			r.journal.push_back(o);
	}
}

static void
closefd(int &fd)
{
	if (fd >= 0)
		close(fd);
	fd = -1;
}

// Whether the tool ignores a signal right now, from the kernel's view of its dispositions;
// what it was the moment before an event is what tells which outcomes that event allows.
// A child not yet past exec still has this process's dispositions, not the tool's.
static int
ignores(pid_t pid, int sig)
{
	const char *base = strrchr(TOOL, '/');
	std::string name = std::string("Name:\t") + (base != nullptr ? base + 1 : TOOL) + "\n";
	char path[64];
	char line[256];
	bool tool = false;
	int r = 0;

	snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
	FILE *f = fopen(path, "r");
	if (f == nullptr)
		return 0;
	while (fgets(line, sizeof line, f) != nullptr) {
		if (name == line)
			tool = true;
		if (strncmp(line, "SigIgn:", 7) == 0)
			r = (int)((strtoull(line + 7, nullptr, 16) >> (sig - 1)) & 1);
	}
	fclose(f);
	return tool ? r : 0;
}

// One run under way: the test's ends of the tool's standard streams and what has happened.
struct running {
	const job *j = nullptr;			// what the run asks for
	outcome r;				// what has come of it so far
	pid_t pid = -1;				// the tool
	double t0 = 0;				// the start, on the monotonic clock
	int in = -1, out = -1, err = -1;	// the test's ends of the pipes; -1 once closed
	int file = -1;				// the job's own stdout, when it is a regular file
	size_t sent = 0;			// input bytes written so far
	bool termed = false;			// the signal has been sent
	bool killed = false;			// the guard has killed the tool
	bool stopped = false;			// the reader has stopped reading stdout
	long endmet = -1, termmet = -1;		// ms after the start when each moment's condition was met;
	long dropmet = -1, stopmet = -1;		// -1 until then
	long markmet = -1;
	std::string journal;			// the journal's path
	size_t jseen = 0;			// journal bytes taken while the tool runs
	std::string jpart;			// the journal's last line, while not yet whole
	std::map<std::string, int> heard;	// calls in the journal so far, by operation and by selector
};

// Milliseconds since the start of the run.
static long
since(const running &s)
{
	return (long)((secs() - s.t0) * 1000);
}

static bool
set(const when &w)
{
	return w.at >= 0 || w.op != nullptr || w.ms >= 0;
}

// Takes the journal lines written since the last look, for the moments that wait for a call.
static void
listen(running &s)
{
	char buf[65536];
	int fd = open(s.journal.c_str(), O_RDONLY | O_CLOEXEC);
	ssize_t n;

	if (fd < 0)
		return;
	while ((n = pread(fd, buf, sizeof buf, (off_t)s.jseen)) > 0) {
		s.jseen += (size_t)n;
		s.jpart.append(buf, (size_t)n);
	}
	close(fd);
	size_t nl;
	while ((nl = s.jpart.find('\n')) != std::string::npos) {
		nlohmann::json o = nlohmann::json::parse(s.jpart.substr(0, nl), nullptr, false);
		s.jpart.erase(0, nl + 1);
		if (o.is_object()) {
			s.heard[o.value("op", "")]++;
			if (o.contains("selector"))
				s.heard[o.value("selector", "")]++;
		}
	}
}

// Whether the moment w has come; met keeps when its condition was first met.
static bool
come(running &s, const when &w, long &met)
{
	if (!set(w))
		return false;
	if (met < 0 && w.at < 0 && w.op == nullptr)
		met = 0;
	if (met < 0 && (w.at < 0 || s.r.outn >= w.at) && (w.op == nullptr || s.heard[w.op] >= w.n))
		met = since(s);
	return met >= 0 && since(s) - met >= std::max(w.ms, 0L);
}

// How long the poll may sleep, for a moment still to come: bytes on a pipe wake it, a
// call in the journal or a file's growth must be looked for.
static long
until(const running &s, const when &w, long met, long wait)
{
	if (!set(w))
		return wait;
	if (met >= 0)
		return std::min(wait, met + std::max(w.ms, 0L) - since(s));
	if (w.op != nullptr || (w.at >= 0 && s.file >= 0))
		return std::min(wait, 1L);
	return wait;
}

static void
drop(running &s)
{
	if (s.out < 0)
		return;
	s.r.dropign = ignores(s.pid, SIGPIPE);
	closefd(s.out);
}

// Takes what one read gives; false at end of file or on an error.
static bool
take(int fd, size_t max, std::string *keep, running &s)
{
	char buf[65536];
	ssize_t n = read(fd, buf, std::min(max, sizeof buf));

	if (n < 0 && (errno == EAGAIN || errno == EINTR))
		return true;
	if (n <= 0)
		return false;
	if (keep == &s.r.out) {
		s.r.outn += n;
		if (s.j->sink)
			s.j->sink(buf, (size_t)n);
		else
			s.r.out.append(buf, (size_t)n);
		if (s.j->pausems > 0)
			usleep(s.j->pausems * 1000);
	} else {
		keep->append(buf, (size_t)n);
	}
	return true;
}

// Sends what is left of the input; a reader that has gone takes the rest as sent.
static void
give(running &s)
{
	const std::string &input = s.j->input;
	ssize_t n = write(s.in, input.data() + s.sent, std::min(input.size() - s.sent, (size_t)65536));

	if (n > 0)
		s.sent += (size_t)n;
	else if (n < 0 && errno != EAGAIN && errno != EINTR)
		s.sent = input.size();
}

// The tool's files: the world it is given, the journal it writes, in a folder of their own.
static bool
files(running &s, char *dir, std::string &world)
{
	if (mkdtemp(dir) == nullptr) {
		ADD_FAILURE() << "mkdtemp: " << strerror(errno);
		return false;
	}
	world = s.j->world.empty() ? "" : std::string(dir) + "/world.json";
	s.journal = std::string(dir) + "/journal";
	if (!world.empty())
		std::ofstream(world) << s.j->world;
	return true;
}

static void
openin(const job &j, int ip[2])
{
	if (j.nullin)
		ip[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
	else
		pipe2(ip, O_CLOEXEC);
	if (j.nbin)
		fcntl(ip[0], F_SETFL, O_NONBLOCK);
}

// Standard output as the job has it: op[1] the tool's end, op[0] the test's, -1 for none.
static void
openout(const output &o, int op[2])
{
	// A socket takes writes in pieces of about half its send buffer: any size, not whole pages.
	if (o.sock > 0) {
		socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, op);
		setsockopt(op[1], SOL_SOCKET, SO_SNDBUF, &o.sock, sizeof o.sock);
	} else if (o.tty) {
		if (openpty(&op[0], &op[1], nullptr, nullptr, nullptr) != 0)
			ADD_FAILURE() << "openpty: " << strerror(errno);
		fcntl(op[0], F_SETFD, FD_CLOEXEC);
		fcntl(op[1], F_SETFD, FD_CLOEXEC);
	} else {
		pipe2(op, O_CLOEXEC);
	}
	if (o.pipe > 0)
		EXPECT_GE(fcntl(op[1], F_SETPIPE_SZ, o.pipe), o.pipe);
	// A descriptor of the test's: the tool writes there, and nothing here reads it.
	if (o.fd >= 0) {
		close(op[0]);
		close(op[1]);
		op[0] = -1;
		op[1] = dup(o.fd);
	}
	if (o.nonblock)
		fcntl(op[1], F_SETFL, O_NONBLOCK);
}

// Opens the tool's standard streams and starts it.
static void
begin(running &s, const std::string &world)
{
	const job &j = *s.j;
	int ip[2] = {-1, -1}, op[2] = {-1, -1}, ep[2];
	struct stat st;

	openin(j, ip);
	openout(j.out, op);
	pipe2(ep, O_CLOEXEC);
	if (j.out.fd >= 0 && fstat(j.out.fd, &st) == 0 && S_ISREG(st.st_mode))
		s.file = j.out.fd;
	std::vector<std::string> argv{TOOL};
	argv.insert(argv.end(), j.args.begin(), j.args.end());
	// No reader from the start is closed before the fork, so the tool can never get ahead of it.
	if (j.drop.at == 0 && j.drop.op == nullptr && j.drop.ms < 0) {
		closefd(op[0]);
		s.r.dropign = 0;
	}
	if (j.noerr)
		closefd(ep[0]);
	std::vector<std::string> env = environment(world, s.journal);
	env.insert(env.end(), j.env.begin(), j.env.end());
	s.t0 = secs();
	s.pid = spawn(argv, env, ip[0], j.out.closed ? -1 : op[1], ep[1], j.fsize, j.vmem);
	close(ip[0]);
	close(op[1]);
	close(ep[1]);
	s.in = ip[1];
	s.out = op[0];
	s.err = ep[0];
	if (s.in >= 0)
		fcntl(s.in, F_SETFL, O_NONBLOCK);
	if (j.started)
		j.started(s.pid);
}

// The file's size, for a job whose stdout is a regular file of its own.
static void
measure(running &s)
{
	struct stat st;

	if (s.file >= 0 && fstat(s.file, &st) == 0)
		s.r.outn = (long)st.st_size;
}

// Does what the job asks for at the moments that have come; false once nothing is left
// to wait on.
static bool
act(running &s)
{
	const job &j = *s.j;

	measure(s);
	if ((j.end.op && s.endmet < 0) || (j.term.op && s.termmet < 0) || (j.drop.op && s.dropmet < 0) ||
	    (j.stop.op && s.stopmet < 0) || (j.mark.op && s.markmet < 0))
		listen(s);
	if (!s.killed && since(s) >= j.guard) {
		kill(s.pid, SIGKILL);
		s.killed = true;
		ADD_FAILURE() << "hung: killed after " << j.guard << " ms";
	}
	// The input goes first: the signal waits for it like the end of input does.
	bool given = s.in < 0 || s.sent == j.input.size();
	if (s.in >= 0 && given) {
		if (s.r.inputat < 0)
			s.r.inputat = s.r.outn;
		if (come(s, j.end, s.endmet)) {
			closefd(s.in);
			s.r.endin = true;
			s.r.endt = since(s);
		}
	}
	if (!s.termed && given && come(s, j.term, s.termmet)) {
		s.r.termign = ignores(s.pid, j.signo);
		s.r.termn = s.r.outn;
		kill(s.pid, j.signo);
		s.r.termt = since(s);
		s.termed = true;
	}
	if (s.out >= 0 && come(s, j.drop, s.dropmet))
		drop(s);
	if (s.out < 0 && s.err < 0)
		return false;	// stdout just dropped after stderr had ended: nothing left to wait on
	s.stopped = s.stopped || come(s, j.stop, s.stopmet);
	if (s.r.markt < 0 && come(s, j.mark, s.markmet))
		s.r.markt = since(s);
	return !(s.stopped && s.err < 0);	// a reader that stopped reads no end of stdout; stderr's end is the exit's
}

// The most stdout bytes the next read may take: no more than up to a byte count to act at.
static size_t
most(const running &s)
{
	size_t max = (size_t)s.j->readsz;

	for (const when *w : {&s.j->drop, &s.j->stop})
		if (w->at > s.r.outn)
			max = std::min(max, (size_t)(w->at - s.r.outn));
	return max;
}

// One wait for the pipes, up to the next moment to act at, and what it finds.
static void
step(running &s)
{
	const job &j = *s.j;
	long wait = s.killed ? 100 : j.guard - (since(s));

	if (s.in >= 0)
		wait = until(s, j.end, s.endmet, wait);
	if (!s.termed)
		wait = until(s, j.term, s.termmet, wait);
	if (s.out >= 0)
		wait = until(s, j.drop, s.dropmet, wait);
	if (!s.stopped)
		wait = until(s, j.stop, s.stopmet, wait);
	if (s.r.markt < 0)
		wait = until(s, j.mark, s.markmet, wait);
	struct pollfd p[3];
	int n = 0;
	if (s.out >= 0 && !s.stopped)
		p[n++] = {s.out, POLLIN, 0};
	if (s.err >= 0)
		p[n++] = {s.err, POLLIN, 0};
	if (s.in >= 0 && s.sent < j.input.size())
		p[n++] = {s.in, POLLOUT, 0};
	if (poll(p, n, (int)std::max(wait, 0L)) <= 0)
		return;
	for (int i = 0; i < n; i++) {
		if (p[i].revents == 0)
			continue;
		if (p[i].fd == s.out) {
			if (!take(s.out, most(s), &s.r.out, s))
				closefd(s.out);
		} else if (p[i].fd == s.err) {
			if (!take(s.err, 65536, &s.r.err, s))
				closefd(s.err);
		} else {
			give(s);
		}
	}
}

static void
finish(running &s)
{
	int st = 0;

	while (waitpid(s.pid, &st, WNOHANG) != s.pid) {
		if (!s.killed && since(s) >= s.j->guard) {
			kill(s.pid, SIGKILL);
			s.killed = true;
			ADD_FAILURE() << "the tool did not exit: killed after " << s.j->guard << " ms";
		}
		usleep(2000);
	}
	s.r.exitt = since(s);
	if (WIFEXITED(st))
		s.r.code = WEXITSTATUS(st);
	if (WIFSIGNALED(st))
		s.r.sig = WTERMSIG(st);
	measure(s);
}

outcome
run(const job &j)
{
	running s;
	char dir[] = "/tmp/valdrun-test-XXXXXX";
	std::string world;

	s.j = &j;
	signal(SIGPIPE, SIG_IGN);	// a tool that has exited must not take the test with it
	if (!files(s, dir, world))
		return s.r;
	begin(s, world);
	while ((s.out >= 0 || s.err >= 0) && act(s))
		step(s);
	closefd(s.in);
	closefd(s.out);
	finish(s);

	// Whatever the run did, nothing of it stays behind; a file no one expected fails the test.
	readjournal(s.journal, s.r);
	unlink(s.journal.c_str());
	if (!world.empty())
		unlink(world.c_str());
	if (rmdir(dir) != 0)
		ADD_FAILURE() << "left behind in " << dir << ": " << strerror(errno);
	return s.r;
}

// The calls of a run without PIDs that starts and stops cleanly, in order.
const std::vector<std::string> fullops = {
	"AudioHardwareCreateProcessTap",
	"AudioObjectGetPropertyData",
	"AudioHardwareCreateAggregateDevice",
	"AudioObjectAddPropertyListenerBlock",
	"AudioObjectAddPropertyListenerBlock",
	"AudioObjectAddPropertyListenerBlock",
	"AudioObjectGetPropertyData",
	"AudioDeviceCreateIOProcIDWithBlock",
	"AudioDeviceStart",
	"AudioDeviceStop",
	"AudioDeviceDestroyIOProcID",
	"AudioObjectRemovePropertyListenerBlock",
	"AudioObjectRemovePropertyListenerBlock",
	"AudioObjectRemovePropertyListenerBlock",
	"AudioHardwareDestroyAggregateDevice",
	"AudioHardwareDestroyProcessTap",
};

std::vector<std::string>
opsof(const std::vector<nlohmann::json> &lines)
{
	std::vector<std::string> v;

	for (const nlohmann::json &o : lines)
		v.push_back(o.value("op", ""));
	return v;
}

std::vector<std::string>
ops(const outcome &r)
{
	return opsof(r.journal);
}

// The journal entries of one operation, and of one selector for property queries.
std::vector<nlohmann::json>
calls(const outcome &r, const std::string &op, const char *selector)
{
	std::vector<nlohmann::json> v;

	for (const nlohmann::json &o : r.journal)
		if (o.value("op", "") == op && (selector == nullptr || o.value("selector", "") == selector))
			v.push_back(o);
	return v;
}

// A test name from free text: letters and digits stay, anything else becomes '_'.
std::string
tname(const std::string &s)
{
	std::string r;

	for (char c : s)
		r += isalnum((unsigned char)c) ? c : '_';
	return r;
}
