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
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

extern char **environ;

long
now(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

double
secs(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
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
    long fsize)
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

static void
drop(int &out, pid_t pid, outcome &r)
{
	if (out < 0)
		return;
	r.dropign = ignores(pid, SIGPIPE);
	closefd(out);
}

// Takes what one read gives; false at end of file or on an error.
static bool
take(int fd, size_t max, std::string *keep, const job &j, outcome &r)
{
	char buf[65536];
	ssize_t n = read(fd, buf, std::min(max, sizeof buf));

	if (n < 0 && (errno == EAGAIN || errno == EINTR))
		return true;
	if (n <= 0)
		return false;
	if (keep == &r.out) {
		r.outn += n;
		if (j.sink)
			j.sink(buf, (size_t)n);
		else
			r.out.append(buf, (size_t)n);
		if (j.pausems > 0)
			usleep(j.pausems * 1000);
	} else {
		keep->append(buf, (size_t)n);
	}
	return true;
}

// Sends what is left of the input; a reader that has gone takes the rest as sent.
static void
give(int fd, const std::string &input, size_t &sent)
{
	ssize_t n = write(fd, input.data() + sent, std::min(input.size() - sent, (size_t)65536));

	if (n > 0)
		sent += (size_t)n;
	else if (n < 0 && errno != EAGAIN && errno != EINTR)
		sent = input.size();
}

static void
finish(pid_t pid, long t0, long guard, bool killed, outcome &r)
{
	int st = 0;

	while (waitpid(pid, &st, WNOHANG) != pid) {
		if (!killed && now() - t0 >= guard) {
			kill(pid, SIGKILL);
			killed = true;
			ADD_FAILURE() << "the tool did not exit: killed after " << guard << " ms";
		}
		usleep(2000);
	}
	if (WIFEXITED(st))
		r.code = WEXITSTATUS(st);
	if (WIFSIGNALED(st))
		r.sig = WTERMSIG(st);
}

outcome
run(const job &j)
{
	outcome r;
	char dir[] = "/tmp/valdrun-test-XXXXXX";
	int ip[2] = {-1, -1}, op[2], ep[2];

	signal(SIGPIPE, SIG_IGN);	// a tool that has exited must not take the test with it
	if (mkdtemp(dir) == nullptr) {
		ADD_FAILURE() << "mkdtemp: " << strerror(errno);
		return r;
	}
	std::string world = j.world.empty() ? "" : std::string(dir) + "/world.json";
	std::string journal = std::string(dir) + "/journal";
	if (!world.empty())
		std::ofstream(world) << j.world;

	if (j.nullin)
		ip[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
	else
		pipe2(ip, O_CLOEXEC);
	if (j.nbin)
		fcntl(ip[0], F_SETFL, O_NONBLOCK);
	// A socket takes writes in pieces of about half its send buffer: any size, not whole pages.
	if (j.sockbuf > 0) {
		socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, op);
		setsockopt(op[1], SOL_SOCKET, SO_SNDBUF, &j.sockbuf, sizeof j.sockbuf);
	} else if (!j.tty) {
		pipe2(op, O_CLOEXEC);
	}
	if (j.tty) {
		if (openpty(&op[0], &op[1], nullptr, nullptr, nullptr) != 0)
			ADD_FAILURE() << "openpty: " << strerror(errno);
		fcntl(op[0], F_SETFD, FD_CLOEXEC);
		fcntl(op[1], F_SETFD, FD_CLOEXEC);
	}
	pipe2(ep, O_CLOEXEC);
	if (j.pipesz > 0)
		EXPECT_GE(fcntl(op[1], F_SETPIPE_SZ, j.pipesz), j.pipesz);
	if (j.blockpipe > 0)
		EXPECT_GE(fcntl(op[1], F_SETPIPE_SZ, j.blockpipe), j.blockpipe);
	// A descriptor of the test's: the tool writes there, and nothing here reads it.
	if (j.outfd >= 0) {
		close(op[0]);
		close(op[1]);
		op[0] = -1;
		op[1] = dup(j.outfd);
	}
	if ((j.pipesz > 0 || j.sockbuf > 0) && !j.blockout)
		fcntl(op[1], F_SETFL, O_NONBLOCK);
	std::vector<std::string> argv{TOOL};
	argv.insert(argv.end(), j.args.begin(), j.args.end());
	// No reader from the start is closed before the fork, so the tool can never get ahead of it.
	if (j.dropat == 0) {
		closefd(op[0]);
		r.dropign = 0;
	}
	std::vector<std::string> env = environment(world, journal);
	env.insert(env.end(), j.env.begin(), j.env.end());
	long t0 = now();
	pid_t pid = spawn(argv, env, ip[0], j.noout ? -1 : op[1], ep[1], j.fsize);
	close(ip[0]);
	close(op[1]);
	close(ep[1]);
	int in = ip[1], out = op[0], err = ep[0];
	if (in >= 0)
		fcntl(in, F_SETFL, O_NONBLOCK);
	if (j.started)
		j.started(pid);
	if (j.noerr)
		closefd(err);

	size_t sent = 0;
	bool termed = false, killed = false, stopped = false;
	while (out >= 0 || err >= 0) {
		long t = now() - t0;
		if (!killed && t >= j.guard) {
			kill(pid, SIGKILL);
			killed = true;
			ADD_FAILURE() << "hung: killed after " << j.guard << " ms";
		}
		if (in >= 0 && sent == j.input.size()) {
			if (r.inputat < 0)
				r.inputat = r.outn;
			if ((j.closein >= 0 && r.outn >= j.closein) || (j.closems >= 0 && t >= j.closems)) {
				closefd(in);
				r.endin = true;
			}
		}
		// The input goes first: the signal waits for it like the end of input does.
		bool given = in < 0 || sent == j.input.size();
		if (!termed && given && ((j.termat >= 0 && r.outn >= j.termat) || (j.termms >= 0 && t >= j.termms))) {
			r.termign = ignores(pid, j.signo);
			r.termn = r.outn;
			kill(pid, j.signo);
			termed = true;
		}
		if ((j.dropat > 0 && r.outn >= j.dropat) || (j.dropms >= 0 && t >= j.dropms))
			drop(out, pid, r);
		if (out < 0 && err < 0)
			break;	// stdout just dropped after stderr had ended: nothing left to wait on
		stopped = stopped || (j.stopat >= 0 && r.outn >= j.stopat) || (j.stopms >= 0 && t >= j.stopms);
		if (stopped && err < 0)
			break;	// a reader that stopped reads no end of stdout; stderr's end is the exit's

		long wait = killed ? 100 : j.guard - t;
		if (in >= 0 && j.closems >= 0)
			wait = std::min(wait, j.closems - t);
		if (!termed && j.termms >= 0)
			wait = std::min(wait, j.termms - t);
		if (out >= 0 && j.dropms >= 0)
			wait = std::min(wait, j.dropms - t);
		if (!stopped && j.stopms >= 0)
			wait = std::min(wait, j.stopms - t);
		struct pollfd p[3];
		int n = 0;
		if (out >= 0 && !stopped)
			p[n++] = {out, POLLIN, 0};
		if (err >= 0)
			p[n++] = {err, POLLIN, 0};
		if (in >= 0 && sent < j.input.size())
			p[n++] = {in, POLLOUT, 0};
		if (poll(p, n, (int)std::max(wait, 0L)) <= 0)
			continue;
		for (int i = 0; i < n; i++) {
			if (p[i].revents == 0)
				continue;
			if (p[i].fd == out) {
				size_t max = j.dropat > 0 ? (size_t)(j.dropat - r.outn) : (size_t)j.readsz;
				if (j.stopat >= 0)
					max = std::min(max, (size_t)(j.stopat - r.outn));
				if (!take(out, std::min(max, (size_t)j.readsz), &r.out, j, r))
					closefd(out);
			} else if (p[i].fd == err) {
				if (!take(err, 65536, &r.err, j, r))
					closefd(err);
			} else {
				give(in, j.input, sent);
			}
		}
	}
	closefd(in);
	closefd(out);
	finish(pid, t0, j.guard, killed, r);

	// Whatever the run did, nothing of it stays behind; a file no one expected fails the test.
	readjournal(journal, r);
	unlink(journal.c_str());
	if (!world.empty())
		unlink(world.c_str());
	if (rmdir(dir) != 0)
		ADD_FAILURE() << "left behind in " << dir << ": " << strerror(errno);
	return r;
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
