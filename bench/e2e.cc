// End-to-end figures of the real binary, run with pipes as the host runs it:
//   e2e VALDRUN-TAP PIPEWRITER IOTIME.SO [CPU-SECONDS]
// prints one "name value unit" line per figure.
#include <errno.h>
#include <fcntl.h>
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

// world: the path of the world file, or empty for the default world. Our PID stands
// for the host's.
static child
run(const char *path, const std::string &world, const char *preload = nullptr,
    const std::string &iofile = "")
{
	int in[2], out[2];
	child c;

	if (pipe(in) < 0 || pipe(out) < 0)
		exit(2);
	c.pid = fork();
	if (c.pid == 0) {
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
		if (preload != nullptr) {
			setenv("LD_PRELOAD", preload, 1);
			setenv("VALDRUN_IOTIME", iofile.c_str(), 1);
		}
		execl(path, path, host, (char *)nullptr);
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

// Stops it as the host does (end of standard input), drains, and returns its usage.
static struct rusage
finish(child &c)
{
	struct rusage ru;
	int status;

	close(c.in);
	while (read(c.out, buf, sizeof buf) > 0)
		;
	close(c.out);
	wait4(c.pid, &status, 0, &ru);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "e2e: child ended with status %#x\n", status);
		exit(1);
	}
	return ru;
}

// Bytes per second that reach the reader over secs seconds.
static double
drain(child &c, double secs)
{
	double t0 = now(), t;
	long long total = 0;

	while ((t = now()) - t0 < secs) {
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

int
main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "usage: e2e valdrun-tap pipewriter iotime.so [cpu-seconds]\n");
		return 2;
	}
	double cpusecs = argc > 4 ? atof(argv[4]) : 20;
	signal(SIGPIPE, SIG_IGN);
	if (mkdtemp(tmpdir) == nullptr)
		return 2;

	// The pipe's own limit: the same chunks from a writer that does nothing else; the best
	// of three runs, as the limit is what the pipe can do.
	double pipe = 0;
	for (int i = 0; i < 3; i++) {
		child w = run(argv[2], "");
		pipe = std::max(pipe, drain(w, 3) / 8);
		close(w.out);
		close(w.in);
		waitpid(w.pid, nullptr, 0);
	}
	printf("pipe %.0f frames/s\n", pipe);

	// Fast clock, 16384-frame cycles; "denied" makes the stand-in skip its synthesis, which
	// leaves the tool and the stand-in's hand-over of each cycle.
	const char *worlds[][2] = {{"silence", "silence"}, {"counter", "counter"}, {"denied", "counter"}};
	for (auto &wd : worlds) {
		const char *s = wd[0];
		char json[256];
		snprintf(json, sizeof json, "{\"clock\":\"fast\",\"layout\":{\"frames\":16384},%s"
		    "\"processes\":[{\"pid\":%d,\"sound\":\"tone:440\"},{\"sound\":\"%s\"}]}",
		    strcmp(s, "denied") == 0 ? "\"permission\":\"denied\"," : "", (int)getpid(), wd[1]);
		std::string iofile = std::string(tmpdir) + "/iotime";
		child c = run(argv[1], world(s, json), argv[3], iofile);
		if (!header(c))
			return 1;
		double fps = drain(c, 3) / 8;
		finish(c);
		printf("fast-%s %.0f frames/s %.3f x-pipe\n", s, fps, fps / pipe);

		// The tool's own share: frames per second of time inside the IO block, which
		// holds feed's copy and its one write into the pipe.
		long cycles = 0;
		double inside = 0;
		FILE *f = fopen(iofile.c_str(), "r");
		if (f == nullptr || fscanf(f, "%ld %lf", &cycles, &inside) != 2 || inside <= 0)
			return 1;
		fclose(f);
		double io = cycles * 16384.0 / inside;
		printf("ioblock-%s %.0f frames/s %.3f x-pipe\n", s, io, io / pipe);
	}

	// Time to the header in the default world, the host's PID named.
	std::vector<double> lat;
	for (int i = 0; i < 10; i++) {
		double t0 = now();
		child c = run(argv[1], "");
		if (!header(c))
			return 1;
		lat.push_back(1000 * (now() - t0));
		finish(c);
	}
	std::sort(lat.begin(), lat.end());
	printf("header-median %.2f ms\nheader-max %.2f ms\n", lat[lat.size() / 2], lat.back());

	// CPU of the tool in real time at 48 kHz, scaled to a minute of capture; the time in
	// the IO block tells the tool's own part from the stand-in's synthesis.
	std::string iofile = std::string(tmpdir) + "/iotime";
	child c = run(argv[1], "", argv[3], iofile);
	if (!header(c))
		return 1;
	double t0 = now();
	drain(c, cpusecs);
	double wall = now() - t0;
	struct rusage ru = finish(c);
	double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
	    ru.ru_stime.tv_usec / 1e6;
	printf("cpu-per-minute %.3f s\n", cpu * 60 / wall);
	printf("cpu-share %.3f %%\n", 100 * cpu / wall);
	long cycles = 0;
	double inside = 0;
	FILE *f = fopen(iofile.c_str(), "r");
	if (f == nullptr || fscanf(f, "%ld %lf", &cycles, &inside) != 2)
		return 1;
	fclose(f);
	printf("ioblock-per-minute %.4f s\n", inside * 60 / wall);
	unlink(iofile.c_str());
	for (auto &wd : worlds)
		unlink((std::string(tmpdir) + "/" + wd[0]).c_str());
	rmdir(tmpdir);
	return 0;
}
