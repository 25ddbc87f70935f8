// End-to-end figures of the real binary, run with pipes as the host runs it, each beside
// the limit measured in the same run:
//   e2e VALDRUN-TAP PIPEWRITER REFLOOP RINGLOOP [SECONDS [BEFORE]]
// prints one "name value..." line per figure. SECONDS is the length of each real-time run
// (default 4). BEFORE is another build of the tool; every figure but the fast-clock ones
// is then measured for it as well, on lines whose names begin with "before-".
// VALDRUN_BENCH_ONLY=budgets in the environment measures the latency budget rows alone.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

static char buf[1 << 20];	// what the reader takes per read
static char tmpdir[] = "/tmp/valdrun-bench-XXXXXX";
static int wcpu = -1;		// the CPU every child runs on, -1 for any
static int rcpu = -1;		// the CPU the reader runs on, -1 for any
static const int nround = 5;	// rounds of the real-time runs
static const int nbround = 7;	// rounds of the latency budgets' runs, which move more

struct child {
	pid_t pid;		// the process
	int in;			// its standard input, our end
	int out;		// its standard output, our end
};

struct prog {
	const char *path;		// the program
	std::vector<std::string> args;	// its arguments; the tool's is our PID, as the host's
	std::string world;		// the tool's world file, empty for the default world
	bool tool;			// it writes a header first and ends at end of input
};

// The one way e2e gives up: a line on standard error, status 1.
static void
die(const std::string &why)
{
	fprintf(stderr, "e2e: %s\n", why.c_str());
	exit(1);
}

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

static std::string
tmp(const char *name)
{
	return std::string(tmpdir) + "/" + name;
}

// Starts p with env ("NAME=value") added to our environment less the stand-in's variables;
// pipesz > 0 sets the size of its standard output pipe, sock > 0 makes it a Unix socket
// pair (as a Node host's child stdout is) with that send buffer instead.
static child
run(const prog &p, std::vector<std::string> env = {}, int pipesz = 0, int sock = 0)
{
	std::vector<std::string> args = p.args;
	int in[2], out[2];
	child c;

	if (p.tool)
		args.push_back(std::to_string((int)getpid()));
	if (!p.world.empty())
		env.push_back("VALDRUN_SIM_WORLD=" + p.world);
	if (pipe(in) < 0 || (sock > 0 ? socketpair(AF_UNIX, SOCK_STREAM, 0, out) : pipe(out)) < 0)
		die("no pipe");
	if (sock > 0 && setsockopt(out[1], SOL_SOCKET, SO_SNDBUF, &sock, sizeof sock) != 0)
		die("cannot size the socket");
	if (pipesz > 0 && fcntl(out[1], F_SETPIPE_SZ, pipesz) != pipesz)
		die("cannot size the pipe");
	if (sock > 0 && setsockopt(out[1], SOL_SOCKET, SO_SNDBUF, &sock, sizeof sock) != 0)
		die("cannot size the socket");
	c.pid = fork();
	if (c.pid == 0) {
		std::vector<char *> argv = {(char *)p.path};
		pin(wcpu);
		dup2(in[0], 0);
		dup2(out[1], 1);
		close(in[1]);
		close(out[0]);
		unsetenv("VALDRUN_SIM_WORLD");
		unsetenv("VALDRUN_SIM_JOURNAL");
		for (std::string &e : env)
			putenv(&e[0]);
		for (std::string &a : args)
			argv.push_back(&a[0]);
		argv.push_back(nullptr);
		execv(p.path, argv.data());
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
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		die("child ended with status " + std::to_string(status));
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
world(const char *name, const std::string &json)
{
	std::string path = tmp(name);
	FILE *f = fopen(path.c_str(), "w");

	if (f == nullptr)
		die("cannot write " + path);
	fputs(json.c_str(), f);
	fclose(f);
	return path;
}

// The files of a run: world files, the journal, firstcycle's time.
static const char *const names[] = {"fast512", "fast16384", "counter", "tones", "counter192k", "journal", "first"};

// Frames per second that reach the reader over secs seconds, and the share of those
// seconds the writer spent on a CPU: near 1 when the writer, not the reader, sets the pace.
static double
rate(const prog &p, double secs, bool polling, double *busy)
{
	child c = run(p);
	if (p.tool && !header(c))
		die(std::string(p.path) + ": no header");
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

// Follows a stream of stereo float frames as it arrives. The tool's counter world numbers
// each frame on the device's clock (left (float)k, right -left), so that skipped frames
// show as gaps; the loops' frames are numbered as they come.
struct trail {
	bool counted;		// the frames carry the counter
	unsigned char part[8];	// a frame not yet complete
	size_t partn;		// its bytes so far
	long n;			// frames seen
	long last;		// number of the previous frame, -1 before the first
	long gaps;		// frames missing between numbers
	long filled;		// frames of silence, standing for frames the device skipped
	long offset;		// the last frame's number less its place in the stream
	bool bad;		// a frame was not the counter's next
	std::vector<std::pair<long, double>> ends;	// a cycle, when its last frame arrived
};

static trail
trailof(bool counted)
{
	trail s = {};
	s.counted = counted;
	s.last = -1;
	return s;
}

static void
see(trail &s, const char *b, size_t len, double t)
{
	for (size_t i = 0; i < len; i++) {
		s.part[s.partn++] = (unsigned char)b[i];
		if (s.partn < 8)
			continue;
		s.partn = 0;
		long k = s.n++;
		if (s.counted) {
			float l, r;
			uint64_t bits;
			memcpy(&l, s.part, 4);
			memcpy(&r, s.part + 4, 4);
			memcpy(&bits, s.part, 8);
			// Silence stands for the device frame after the last one: no gap.
			if (bits == 0) {
				s.filled++;
				s.last++;
				continue;
			}
			k = l >= 0 && l < 16777216 ? (long)l : -1;
			if (k <= s.last || l != (float)k || r != -l) {
				s.bad = true;
				continue;
			}
			s.gaps += k - s.last - 1;
			s.offset = k - (s.n - 1);
		}
		s.last = k;
		if (k % 512 == 511)
			s.ends.push_back({k / 512, t});
	}
}

// Reads into s until the time until; false at end of file.
static bool
readuntil(child &c, trail &s, double until)
{
	while (now() < until) {
		ssize_t n = read(c.out, buf, sizeof buf);
		if (n <= 0)
			return false;
		see(s, buf, (size_t)n, now());
	}
	return true;
}

// kB resident in the process now, and at most so far.
static void
resident(pid_t pid, long *rss, long *hwm)
{
	char path[64], line[256];

	snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
	FILE *f = fopen(path, "r");
	*rss = *hwm = -1;
	if (f == nullptr)
		return;
	while (fgets(line, sizeof line, f) != nullptr) {
		sscanf(line, "VmRSS: %ld", rss);
		sscanf(line, "VmHWM: %ld", hwm);
	}
	fclose(f);
}

struct rt {
	double cpu;		// CPU seconds, user + system
	std::vector<double> ms;	// ms from each cycle's deadline to the arrival of its last frame
	double steady;		// CPU seconds from half a second in to the end, start-up left out
	std::map<std::string, double> wakes;	// wake-ups a 48 kHz cycle of the threads of each name, as steady
};

// What pid's threads have done so far: the voluntary context switches of the threads of
// each name (each a sleep that ended), and the ns all of them have run on a CPU.
struct usage {
	std::map<std::string, long> sleeps;
	double ns;
};

static usage
sample(pid_t pid)
{
	usage u = {};
	std::string dir = "/proc/" + std::to_string((int)pid) + "/task";
	DIR *d = opendir(dir.c_str());
	struct dirent *e;
	char line[256], name[64] = "";

	while (d != nullptr && (e = readdir(d)) != nullptr) {
		if (e->d_name[0] == '.')
			continue;
		std::string task = dir + "/" + e->d_name;
		FILE *f = fopen((task + "/status").c_str(), "r");
		long n = -1;
		while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
			sscanf(line, "Name: %63s", name);
			sscanf(line, "voluntary_ctxt_switches: %ld", &n);
		}
		if (f != nullptr)
			fclose(f);
		if (n >= 0)
			u.sleeps[name] += n;
		double ns = 0;
		f = fopen((task + "/schedstat").c_str(), "r");
		if (f != nullptr && fscanf(f, "%lf", &ns) == 1)
			u.ns += ns;
		if (f != nullptr)
			fclose(f);
	}
	if (d != nullptr)
		closedir(d);
	return u;
}

// The deadline of the tool's first IO cycle, as firstcycle found it, in ns.
static long long
firstcycle(void)
{
	long long t = 0;
	int fd = open(tmp("first").c_str(), O_RDONLY);

	if (fd < 0 || read(fd, &t, sizeof t) != sizeof t || t == 0)
		die("the tool's first cycle was not seen");
	close(fd);
	return t;
}

// A program in real time for secs seconds, read as it comes by a reader that sleeps in
// read. Latencies are taken from the loops and from the tool in a counter world (counted,
// at hz): a loop is given its first deadline; the tool's is when its first cycle began,
// which firstcycle, preloaded, records. Cycles of the first half second are left out of
// them, as start-up would sway them.
static rt
realtime(const prog &p, double secs, bool counted, double hz, int pipesz = 0, int sock = 0)
{
	std::vector<std::string> env;
	prog q = p;
	long long t0 = (long long)((now() + 0.02) * 1e9);
	rt r;

	if (p.tool) {
		int fd = open(tmp("first").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
		if (fd < 0 || ftruncate(fd, sizeof t0) != 0)
			die("cannot make " + tmp("first"));
		close(fd);
		env = {"LD_PRELOAD=" FIRSTCYCLE, "VALDRUN_BENCH_CYCLE=" + tmp("first")};
	} else {
		q.args.push_back(std::to_string(t0));
	}
	double t = now();
	child c = run(q, env, pipesz, sock);
	trail s = trailof(counted);
	if ((p.tool && !header(c)) || !readuntil(c, s, t + 0.5))
		die(std::string(p.path) + ": the stream ended early");
	usage u0 = sample(c.pid);
	double t1 = now();
	if (!readuntil(c, s, t + secs) || s.bad)
		die(std::string(p.path) + ": the stream ended early or was not the counter's");
	usage u1 = sample(c.pid);
	double cycles = (now() - t1) * 48000 / 512;
	r.steady = (u1.ns - u0.ns) / 1e9;
	for (const auto &w : u1.sleeps)
		r.wakes[w.first] = (w.second - u0.sleeps[w.first]) / cycles;
	r.cpu = finish(c, p.tool);
	if (p.tool && !counted)
		return r;
	if (p.tool)
		t0 = firstcycle();
	for (const auto &e : s.ends) {
		double due = e.first * 512 / hz;
		if (due >= 0.5)
			r.ms.push_back(1000 * (e.second - (t0 / 1e9 + due)));
	}
	return r;
}

// The median and 99th percentile of the latencies, -1 for none.
static std::pair<double, double>
spread(std::vector<double> ms)
{
	if (ms.empty())
		return {-1, -1};
	std::sort(ms.begin(), ms.end());
	return {ms[ms.size() / 2], ms[(size_t)(0.99 * (ms.size() - 1))]};
}

struct entry {
	std::string name;	// what its line is called
	prog p;			// what runs
	bool counted;		// a counter world, latencies taken
	std::vector<double> cpu;	// CPU seconds of its run in each round
	std::vector<double> ms;		// the latencies of all its runs
};

static entry
entryof(const std::string &name, const prog &p, bool counted)
{
	entry e = {};
	e.name = name;
	e.p = p;
	e.counted = counted;
	return e;
}

// Real-time runs in five rounds of one run of each entry in turn, secs seconds each; the
// first two entries are the loops. The machine's pace drifts over minutes, so ratios are
// taken within a round. Prints per entry: its median CPU seconds, the medians of its
// ratios to the first and to the second entry, the least and greatest of the latter, and
// the median and 99th percentile of its latencies in ms.
static void
rounds(std::vector<entry> &es, double secs)
{
	for (int i = 0; i < nround; i++)
		for (entry &e : es) {
			rt r = realtime(e.p, secs, e.counted, 48000);
			e.cpu.push_back(r.cpu);
			e.ms.insert(e.ms.end(), r.ms.begin(), r.ms.end());
		}
	for (entry &e : es) {
		std::vector<double> a, b;
		for (int i = 0; i < nround; i++) {
			a.push_back(e.cpu[i] / es[0].cpu[i]);
			b.push_back(e.cpu[i] / es[1].cpu[i]);
		}
		std::pair<double, double> l = spread(e.ms);
		printf("rt-%s %.4f %.3f %.3f %.3f %.3f %.3f %.3f\n", e.name.c_str(), median(e.cpu), median(a),
		    median(b), *std::min_element(b.begin(), b.end()), *std::max_element(b.begin(), b.end()),
		    l.first, l.second);
	}
	fflush(stdout);
}

// The latency budgets side by side, on a 16 KiB pipe and on a socket pair with an 8 KiB
// send buffer: in seven rounds of a run of refloop, ringloop and the tool in a counter world
// with each budget, all on that output. Prints per output and program: its median CPU
// seconds, the medians of its ratios to refloop and to ringloop, the least and greatest of
// the latter, the median and 99th percentile of its latencies in ms; the same CPU figures
// for the steady state alone (from half a second in, start-up left out), the least and
// greatest of its ratios to refloop; then the median wake-ups a cycle, in that steady
// state, of its threads of each name that wake at least once in ten cycles.
static void
budgets(const char *tool, const char *refloop, const char *ringloop, double secs)
{
	for (int out : {0, 1}) {
		std::vector<entry> es = {entryof("refloop", {refloop, {}, "", false}, false),
		    entryof("ringloop", {ringloop, {}, "", false}, false)};
		for (const char *b : {"0", "20", "100"})
			es.push_back(entryof(std::string("b") + b, {tool, {std::string("--latency-ms=") + b},
			    tmp("counter"), true}, true));
		std::vector<std::map<std::string, std::vector<double>>> wakes(es.size());
		std::vector<std::vector<double>> steady(es.size());
		for (int i = 0; i < nbround; i++)
			for (size_t k = 0; k < es.size(); k++) {
				entry &e = es[k];
				rt r = realtime(e.p, secs, e.p.tool, 48000, out == 0 ? 16384 : 0, out == 0 ? 0 : 8192);
				e.cpu.push_back(r.cpu);
				steady[k].push_back(r.steady);
				e.ms.insert(e.ms.end(), r.ms.begin(), r.ms.end());
				for (const auto &w : r.wakes)
					wakes[k][w.first].push_back(w.second);
			}
		for (size_t k = 0; k < es.size(); k++) {
			entry &e = es[k];
			std::vector<double> a, b, sa, sb;
			for (int i = 0; i < nbround; i++) {
				a.push_back(e.cpu[i] / es[0].cpu[i]);
				b.push_back(e.cpu[i] / es[1].cpu[i]);
				sa.push_back(steady[k][i] / steady[0][i]);
				sb.push_back(steady[k][i] / steady[1][i]);
			}
			std::pair<double, double> l = spread(e.ms);
			printf("budget-%s-%s %.4f %.3f %.3f %.3f %.3f %.3f %.3f %.4f %.3f %.3f %.3f %.3f", out == 0 ? "pipe" : "sock",
			    e.name.c_str(), median(e.cpu), median(a), median(b), *std::min_element(b.begin(), b.end()),
			    *std::max_element(b.begin(), b.end()), l.first, l.second, median(steady[k]), median(sa),
			    median(sb), *std::min_element(sa.begin(), sa.end()), *std::max_element(sa.begin(), sa.end()));
			for (auto &w : wakes[k]) {
				w.second.resize(nbround);	// a round without the thread: none
				double m = median(w.second);
				if (m >= 0.1)
					printf(" %s=%.2f", w.first.c_str(), m);
			}
			printf("\n");
		}
		fflush(stdout);
	}
}

// Frames of the journal's overload lines.
static long
overloads(void)
{
	FILE *f = fopen(tmp("journal").c_str(), "r");
	char line[4096];
	long frames = 0;

	if (f == nullptr)
		die("no journal");
	while (fgets(line, sizeof line, f) != nullptr) {
		const char *p = strstr(line, "\"frames\":");
		if (strstr(line, "\"event\":\"overload\"") != nullptr && p != nullptr)
			frames += atol(p + 9);
	}
	fclose(f);
	return frames;
}

// Frames lost when the reader pauses, the tool in real time with the counter and its
// standard output a pipe of pipesz bytes, or a socket pair with a send buffer of sock. The
// reader reads for half a second, then twice pauses ms and reads until a second after the
// pause began, for half a second at least. Prints name, the counter's gap after each pause,
// all the gaps of the run, the frames the journal's overloads skipped, kB resident in the
// tool at most and at the end (with pauses longer than it can hold, whatever it buffers has
// been full), the frames of silence after each pause and in all, and the stream's offset
// from the device's clock at the end, in frames.
static void
pauses(const char *name, const char *tool, const std::string &w, int pipesz, int ms, int sock = 0)
{
	prog p = {tool, {}, w, true};
	std::vector<long> lost, filled;
	long rss, hwm;

	unlink(tmp("journal").c_str());
	child c = run(p, {"VALDRUN_SIM_JOURNAL=" + tmp("journal")}, pipesz, sock);
	trail s = trailof(true);
	bool ok = header(c) && readuntil(c, s, now() + 0.5);
	for (int i = 0; ok && i < 2; i++) {
		double t = now();
		struct timespec d = {ms / 1000, ms % 1000 * 1000000L};
		long gaps = s.gaps, quiet = s.filled;
		while (nanosleep(&d, &d) != 0)
			;
		ok = readuntil(c, s, std::max(t + 1, now() + 0.5));
		lost.push_back(s.gaps - gaps);
		filled.push_back(s.filled - quiet);
	}
	if (!ok || s.bad)
		die(std::string(tool) + ": the stream ended early or was not the counter's");
	resident(c.pid, &rss, &hwm);
	finish(c, true);
	printf("%s %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld\n", name, lost[0], lost[1], s.gaps, overloads(), hwm, rss,
	    filled[0], filled[1], s.filled, s.offset);
	fflush(stdout);
}

// The figures of one build of the tool that are not taken in rounds; pre begins each
// line's name.
static void
measure(const char *pre, const char *tool, double secs)
{
	rt r = realtime({tool, {}, tmp("counter192k"), true}, secs, true, 192000);
	std::pair<double, double> l = spread(r.ms);
	printf("rt-%s192000 %.4f %.3f %.3f\n", pre, r.cpu, l.first, l.second);
	fflush(stdout);

	// Start to header and header to first frame in the default world, the host's PID named.
	std::vector<double> head, first;
	for (int i = 0; i < 10; i++) {
		double t0 = now();
		child c = run({tool, {}, "", true});
		if (!header(c))
			die(std::string(tool) + ": no header");
		double h = now();
		char b[8];
		if (read(c.out, b, 1) != 1)
			die(std::string(tool) + ": no frame");
		head.push_back(1000 * (h - t0));
		first.push_back(1000 * (now() - h));
		finish(c, true);
	}
	std::sort(head.begin(), head.end());
	std::sort(first.begin(), first.end());
	printf("%sheader %.2f %.2f\n", pre, head[head.size() / 2], head.back());
	printf("%sfirst-frame %.2f %.2f\n", pre, first[first.size() / 2], first.back());

	for (int sz : {16384, 65536})
		for (int ms : {50, 200, 1000, 3000, 5000}) {
			std::string name = std::string(pre) + "pause-" + std::to_string(sz) + "-" + std::to_string(ms);
			pauses(name.c_str(), tool, tmp("counter"), sz, ms);
		}
	for (int ms : {1000, 3000, 5000}) {
		std::string name = std::string(pre) + "pause-sock8192-" + std::to_string(ms);
		pauses(name.c_str(), tool, tmp("counter"), 0, ms, 8192);
	}
	pauses((std::string(pre) + "pause-192000-16384-5000").c_str(), tool, tmp("counter192k"), 16384, 5000);
	// The timeline past the ring, on a 16 KiB pipe and on a socket pair with an 8 KiB send
	// buffer (Linux doubles what it is asked for, as its own accounting).
	for (int ms : {1000, 4500, 6000}) {
		std::string name = std::string(pre) + "timeline-";
		pauses((name + "pipe-" + std::to_string(ms)).c_str(), tool, tmp("counter"), 16384, ms);
		pauses((name + "sock-" + std::to_string(ms)).c_str(), tool, tmp("counter"), 0, ms, 8192);
	}
}

int
main(int argc, char **argv)
{
	if (argc < 5) {
		fprintf(stderr, "usage: e2e valdrun-tap pipewriter refloop ringloop [seconds [before]]\n");
		return 2;
	}
	const char *tool = argv[1];
	double secs = argc > 5 ? atof(argv[5]) : 4;
	signal(SIGPIPE, SIG_IGN);
	if (mkdtemp(tmpdir) == nullptr)
		return 2;
	// The host's own process plays too, and is left out.
	std::string procs = "\"processes\":[{\"pid\":" + std::to_string((int)getpid()) + ",\"sound\":\"tone:1000\"},";
	std::string counter = procs + "{\"sound\":\"counter\"}]";
	std::string f512 = world(names[0], "{\"clock\":\"fast\"," + counter + "}");
	std::string f16k = world(names[1], "{\"clock\":\"fast\",\"layout\":{\"frames\":16384}," + counter + "}");
	world(names[2], "{" + counter + "}");
	// The default world's two apps, 440 and 660 Hz, with the fast clock.
	std::string tones = world(names[3], "{\"clock\":\"fast\"," + procs +
	    "{\"sound\":\"tone:440\"},{\"sound\":\"tone:660\"}]}");
	world(names[4], "{\"format\":{\"rate\":192000}," + counter + "}");

	cpus();
	pin(rcpu);
	if (getenv("VALDRUN_BENCH_ONLY") != nullptr && strcmp(getenv("VALDRUN_BENCH_ONLY"), "budgets") == 0) {
		budgets(tool, argv[3], argv[4], secs);
		return 0;
	}
	prog p4k = {argv[2], {"4096"}, "", false};
	prog p2 = {argv[2], {"4096", "2"}, "", false};
	prog p128k = {argv[2], {"131072"}, "", false};
	paired("fast-512-counter", p4k, {tool, {}, f512, true}, true);
	paired("fast-512-default", p4k, {tool, {}, tones, true}, true);
	paired("fast-512-copies", p4k, p2, true);
	paired("fast-512-sleeping", p4k, {tool, {}, f512, true}, false);
	paired("fast-16384-counter", p128k, {tool, {}, f16k, true}, true);
	printf("cpus %d %d\n", wcpu, rcpu);

	std::vector<entry> es = {entryof("refloop", {argv[3], {}, "", false}, false),
	    entryof("ringloop", {argv[4], {}, "", false}, false)};
	for (int i : {1, 6}) {
		std::string pre = i == 1 ? "" : "before-";
		if (i >= argc)
			break;
		es.push_back(entryof(pre + "counter", {argv[i], {}, tmp("counter"), true}, true));
		es.push_back(entryof(pre + "default", {argv[i], {}, "", true}, false));
	}
	printf("rt-seconds %.1f\n", secs);
	rounds(es, secs);
	budgets(tool, argv[3], argv[4], secs);
	measure("", tool, secs);
	if (argc > 6)
		measure("before-", argv[6], secs);

	for (const char *n : names)
		unlink(tmp(n).c_str());
	rmdir(tmpdir);
	return 0;
}
