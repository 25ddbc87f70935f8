// End-to-end figures of the real binary, run with pipes as the host runs it, each beside
// the limit measured in the same run:
//   e2e VALDRUN-TAP PIPEWRITER REFLOOP [CPU-SECONDS]
// prints one "name value..." line per figure.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

static char buf[1 << 20];	// what the reader takes per read
static char tmpdir[] = "/tmp/valdrun-bench-XXXXXX";
static int wcpu = -1;		// the CPU every child runs on, -1 for any
static int rcpu = -1;		// the CPU the reader runs on, -1 for any

struct child {
	pid_t pid;		// the process
	int in;			// its standard input, our end
	int out;		// its standard output, our end
};

static double
now(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

static void
pin(int cpu)
{
	cpu_set_t s;

	if (cpu < 0)
		return;
	CPU_ZERO(&s);
	CPU_SET(cpu, &s);
	sched_setaffinity(0, sizeof s, &s);
}

// The last two CPUs this process may use, one for the writer and one for the reader, so
// that neither is moved or shares its CPU with the other while it is timed.
static void
cpus(void)
{
	cpu_set_t s;
	int n = 0;

	if (sched_getaffinity(0, sizeof s, &s) != 0)
		return;
	for (int i = CPU_SETSIZE - 1; i >= 0 && n < 2; i--)
		if (CPU_ISSET(i, &s))
			(n++ == 0 ? rcpu : wcpu) = i;
	if (n < 2)
		rcpu = wcpu = -1;
}

// world: the path of the world file, or empty for the default world. Our PID stands
// for the host's when the program is the tool.
static child
run(const char *path, const char *arg, const std::string &world, int copies = -1)
{
	int in[2], out[2];
	child c;

	if (pipe(in) < 0 || pipe(out) < 0)
		exit(2);
	c.pid = fork();
	if (c.pid == 0) {
		pin(wcpu);
		char host[16];
		snprintf(host, sizeof host, "%d", (int)getppid());
		dup2(in[0], 0);
		dup2(out[1], 1);
		close(in[1]);
		close(out[0]);
		if (!world.empty())
			setenv("VALDRUN_SIM_WORLD", world.c_str(), 1);
		else
			unsetenv("VALDRUN_SIM_WORLD");
		char n[16];
		snprintf(n, sizeof n, "%d", copies);
		execl(path, path, arg != nullptr ? arg : host, copies >= 0 ? n : (char *)nullptr, (char *)nullptr);
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	c.in = in[1];
	c.out = out[0];
	return c;
}

// Reads up to and with the header's line feed; false at end of file.
static bool
header(child &c)
{
	char ch;

	while (read(c.out, &ch, 1) == 1)
		if (ch == '\n')
			return true;
	return false;
}

static double
cpu(const struct rusage &ru)
{
	return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Stops it as the host stops the tool (end of standard input, then no reader), drains,
// and returns its CPU time.
static double
finish(child &c, bool tool)
{
	struct rusage ru;
	int status;

	close(c.in);
	if (tool)
		while (read(c.out, buf, sizeof buf) > 0)
			;
	close(c.out);
	wait4(c.pid, &status, 0, &ru);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "e2e: child ended with status %#x\n", status);
		exit(1);
	}
	return cpu(ru);
}

// Bytes per second that reach the reader over secs seconds. A polling reader asks the
// pipe whether it holds anything before each read instead of sleeping in read, so that
// the writer never has to wake it.
static double
drain(child &c, double secs, bool polling)
{
	double t0 = now(), t;
	long long total = 0;

	while ((t = now()) - t0 < secs) {
		struct pollfd p = {c.out, POLLIN, 0};
		if (polling && poll(&p, 1, 0) == 0)
			continue;
		ssize_t n = read(c.out, buf, sizeof buf);
		if (n <= 0)
			break;
		total += n;
	}
	return total / (t - t0);
}

static std::string
world(const char *name, const char *json)
{
	std::string path = std::string(tmpdir) + "/" + name;
	FILE *f = fopen(path.c_str(), "w");

	fputs(json, f);
	fclose(f);
	return path;
}

static const char *const names[] = {"fast512", "fast16384", "counter", "tones"};	// the world files

struct prog {
	const char *path;	// the program
	const char *arg;	// its argument, or null for the tool's host PID
	std::string world;	// the tool's world file, empty for the default world
	int copies;		// pipewriter's copies, -1 for none given
	bool tool;		// it writes a header first and ends at end of input
};

// Frames per second that reach the reader over secs seconds, and the share of those
// seconds the writer spent on a CPU: near 1 when the writer, not the reader, sets the pace.
static double
rate(const prog &p, double secs, bool polling, double *busy)
{
	child c = run(p.path, p.arg, p.world, p.copies);
	if (p.tool && !header(c))
		exit(1);
	double r = drain(c, secs, polling) / 8;
	*busy = finish(c, p.tool) / secs;
	return r;
}

static double
median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

// b against a, run one after the other, eight times, one second each: the machine's pace
// drifts over seconds, so each of b's runs is set against the run of a just before it.
// Prints name, a's and b's median frames per second, the median, least and greatest of
// the eight ratios, and the least busy share of a and of b.
static void
paired(const char *name, const prog &a, const prog &b, bool polling)
{
	std::vector<double> ra, rb, q;
	double abusy = 1, bbusy = 1, busy;

	for (int i = 0; i < 8; i++) {
		ra.push_back(rate(a, 1, polling, &busy));
		abusy = std::min(abusy, busy);
		rb.push_back(rate(b, 1, polling, &busy));
		bbusy = std::min(bbusy, busy);
		q.push_back(rb.back() / ra.back());
	}
	printf("%s %.0f %.0f %.3f %.3f %.3f %.2f %.2f\n", name, median(ra), median(rb), median(q),
	    *std::min_element(q.begin(), q.end()), *std::max_element(q.begin(), q.end()), abusy, bbusy);
	fflush(stdout);
}

// CPU seconds a program takes over secs seconds of real-time capture, read as it comes.
static double
realtime(const char *path, const char *arg, const std::string &w, bool tool, double secs)
{
	child c = run(path, arg, w);
	if (tool && !header(c))
		exit(1);
	drain(c, secs, false);
	return finish(c, tool);
}

int
main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "usage: e2e valdrun-tap pipewriter refloop [cpu-seconds]\n");
		return 2;
	}
	const char *tool = argv[1];
	double secs = argc > 4 ? atof(argv[4]) : 10;
	signal(SIGPIPE, SIG_IGN);
	if (mkdtemp(tmpdir) == nullptr)
		return 2;
	// The host's own process plays too, and is left out.
	char procs[160];
	snprintf(procs, sizeof procs, "\"processes\":[{\"pid\":%d,\"sound\":\"tone:1000\"},{\"sound\":\"counter\"}]",
	    (int)getpid());
	std::string f512 = world(names[0], ("{\"clock\":\"fast\"," + std::string(procs) + "}").c_str());
	std::string f16k = world(names[1],
	    ("{\"clock\":\"fast\",\"layout\":{\"frames\":16384}," + std::string(procs) + "}").c_str());
	std::string counter = world(names[2], ("{" + std::string(procs) + "}").c_str());
	// The default world's two apps, 440 and 660 Hz, with the fast clock.
	snprintf(procs, sizeof procs, "\"processes\":[{\"pid\":%d,\"sound\":\"tone:1000\"},"
	    "{\"sound\":\"tone:440\"},{\"sound\":\"tone:660\"}]", (int)getpid());
	std::string tones = world(names[3], ("{\"clock\":\"fast\"," + std::string(procs) + "}").c_str());

	cpus();
	pin(rcpu);
	prog p4k = {argv[2], "4096", "", -1, false};
	prog p2 = {argv[2], "4096", "", 2, false};
	prog p128k = {argv[2], "131072", "", -1, false};
	paired("fast-512-counter", p4k, {tool, nullptr, f512, -1, true}, true);
	paired("fast-512-default", p4k, {tool, nullptr, tones, -1, true}, true);
	paired("fast-512-copies", p4k, p2, true);
	paired("fast-512-sleeping", p4k, {tool, nullptr, f512, -1, true}, false);
	paired("fast-16384-counter", p128k, {tool, nullptr, f16k, -1, true}, true);
	printf("cpus %d %d\n", wcpu, rcpu);

	double ref = realtime(argv[3], "", "", false, secs);
	printf("cpu-refloop %.3f %.1f\n", ref, secs);
	double c = realtime(tool, nullptr, counter, true, secs);
	printf("cpu-counter %.3f %.3f\n", c, c / ref);
	c = realtime(tool, nullptr, "", true, secs);
	printf("cpu-default %.3f %.3f\n", c, c / ref);

	// Start to header and header to first frame in the default world, the host's PID named.
	std::vector<double> head, first;
	for (int i = 0; i < 10; i++) {
		double t0 = now();
		child c = run(tool, nullptr, "");
		if (!header(c))
			return 1;
		double h = now();
		char b[8];
		if (read(c.out, b, 1) != 1)
			return 1;
		head.push_back(1000 * (h - t0));
		first.push_back(1000 * (now() - h));
		finish(c, true);
	}
	std::sort(head.begin(), head.end());
	std::sort(first.begin(), first.end());
	printf("header %.2f %.2f\n", head[head.size() / 2], head.back());
	printf("first-frame %.2f %.2f\n", first[first.size() / 2], first.back());

	for (const char *n : names)
		unlink((std::string(tmpdir) + "/" + n).c_str());
	rmdir(tmpdir);
	return 0;
}
