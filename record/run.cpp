// The tool as a child, started and stopped the way the host does it, and the recording.
#include "record/record.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

const char *tap;			// the tool's path
const char *dest;			// -o argument, "-" for standard output
uint64_t limit;				// frames to record, 0 for no limit
double seconds;				// --seconds, 0 for none
pid_t excl[64];				// --exclude: the processes whose sound is left out
int nexcl;				// entries in excl

enum { STALL = 2000 };			// ms without frames after which the tool counts as stalled
enum { GRACE = 2000 };			// ms the tool gets at each step of the stop
enum { SHORTS = 3 };			// short runs in a row after which restarts give up

static pid_t child;			// the tool
static int cin = -1;			// our end of its standard input
static int cout = -1;			// our end of its standard output
static int cerr = -1;			// our end of its standard error
static int wake[2] = {-1, -1};		// the signal handler's self-pipe
static int chld[2] = {-1, -1};		// SIGCHLD's, apart: a write waits only for stops
static volatile sig_atomic_t sigs;	// stop signals received
static int seen;			// of those, handled
static int asked;			// a stop was asked for: by the user, the limit or a fault
static int steps;			// stop steps taken: 1 input closed, 2 SIGTERM, 3 SIGKILL
static long long since;			// when the last step was taken, ms
static int opened;			// the header is in and the output decided
static int broken;			// the stream cannot be used (message given)
static int stalled;			// no frames came for STALL ms
static int ownerr;			// errno of the output's failure
static int capped;			// limit is what the WAV file holds
static int runs;			// starts of the tool so far
static uint64_t got;			// frames recorded in this file
static double done;			// seconds recorded in the files before it
static int lost;			// errno of waiting for the tool, when its status is lost
static int delay = 500;			// ms before the next start after a status-75 ending
static int shorts;			// runs in a row that brought less than 2 s
static const char *first;		// the -o file; later ones are numbered after it
static char next[PATH_MAX];		// the file that a recording goes on in
static char line[1024];			// the tool's standard error, the unfinished line
static size_t linen;			// bytes in line
static int told;			// the tool wrote on its standard error
static char said[sizeof line];		// the tool's last whole line, without its line feed

// The tool's line when none of the PIDs it was given played sound in its wait.
static const char notfound[] = "Valdrun's own sound output was not found, "
    "so the sound tap was not started. Press Start again.";

static long long
now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int
tostdout(void)
{
	return strcmp(dest, "-") == 0;
}

static void
onsig(int)
{
	int e = errno;

	sigs = sigs + 1;
	(void)!write(wake[1], "", 1);
	errno = e;
}

// The tool ended: the wait for it looks again.
static void
onchld(int)
{
	int e = errno;

	(void)!write(chld[1], "", 1);
	errno = e;
}

static void
closein(void)
{
	if (cin >= 0)
		close(cin);
	cin = -1;
}

// Step n of the stop: 1 closes the tool's standard input, 2 sends SIGTERM, 3 SIGKILL.
// No frame is recorded after the first step, so the file's sizes are final from then
// on, whatever the wait for the tool brings.
static void
step(int n)
{
	if (steps == 0)
		wavpatch();
	if (n == 1)
		closein();
	else
		kill(child, n == 2 ? SIGTERM : SIGKILL);
	steps = n;
	since = now();
}

// Closing the tool's standard input is the whole stop request; what it still
// writes is read to the end, or its teardown could block on a full pipe.
static void
stopnow(void)
{
	if (asked)
		return;
	asked = 1;
	if (steps == 0)
		step(1);
}

// The next step of the stop, as a host does it: end of input, then SIGTERM, then
// SIGKILL, each after the tool had GRACE ms for the one before, or at once when the
// user asks again. Before its header the tool heeds only SIGTERM, so a stop the user
// asks for then sends it at once.
static void
hurry(int user)
{
	static const char *const name[] = {"the end of its input", "SIGTERM", "SIGKILL"};

	if (user && !asked && !hdrdone) {
		asked = 1;
		closein();
		step(2);
		return;
	}
	if (user && !asked) {
		stopnow();
		return;
	}
	if (steps == 3)
		return;
	if (user)
		say("asked again to stop: sending the tool %s", name[steps]);
	else
		say("the tool has not stopped %d seconds after %s: sending it %s", GRACE / 1000,
		    name[steps - 1], name[steps]);
	step(steps + 1);
}

// A pipe whose ends the tool does not inherit, apart from the three it is given.
static int
cpipe(int p[2], int flags)
{
	if (pipe(p) < 0)
		return -1;
	for (int i = 0; i < 2; i++)
		if (fcntl(p[i], F_SETFD, FD_CLOEXEC) < 0 || fcntl(p[i], F_SETFL, flags) < 0) {
			close(p[0]);
			close(p[1]);
			return -1;
		}
	return 0;
}

// Children get the default dispositions a freshly started host child would have, and
// a process group of their own, so that Ctrl-C on a terminal reaches only the recorder.
// The tool's arguments are its latency budget and the PIDs to leave out. A file needs no
// frame soon: a budget of 250 ms wakes the tool's writer once in 24 cycles, not 2.
static int
spawn(void)
{
	static const int defs[] = {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM};
	int in[2], out[2], err[2];
	char args[64][16];
	char budget[] = "--latency-ms=250";
	char *argv[67] = {(char *)tap, budget};
	posix_spawn_file_actions_t fa;
	posix_spawnattr_t at;
	sigset_t def, none;
	int e;

	if (cpipe(in, 0) < 0 || cpipe(out, 0) < 0 || cpipe(err, 0) < 0)
		return errno;
	for (int i = 0; i < nexcl; i++) {
		snprintf(args[i], sizeof args[i], "%d", (int)excl[i]);
		argv[i + 2] = args[i];
	}
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, in[0], 0);
	posix_spawn_file_actions_adddup2(&fa, out[1], 1);
	posix_spawn_file_actions_adddup2(&fa, err[1], 2);
	posix_spawnattr_init(&at);
	sigemptyset(&none);
	sigemptyset(&def);
	for (int sig : defs)
		sigaddset(&def, sig);
	posix_spawnattr_setsigdefault(&at, &def);
	posix_spawnattr_setsigmask(&at, &none);
	posix_spawnattr_setpgroup(&at, 0);
	posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
	    POSIX_SPAWN_SETPGROUP);
	e = posix_spawn(&child, tap, &fa, &at, argv, environ);
	posix_spawn_file_actions_destroy(&fa);
	posix_spawnattr_destroy(&at);
	close(in[0]);
	close(out[1]);
	close(err[1]);
	cin = in[1];
	cout = out[0];
	cerr = err[0];
	return e;
}

static const char *
outname(void)
{
	return strcmp(dest, "-") ? dest : "standard output";
}

static void
noseek(void)
{
	say("%s cannot seek, so a WAV file's sizes cannot be written there; "
	    "-o - writes raw frames to standard output", dest);
}

// The output of this start: the -o file at first, then the first free name
// numbered after it; a numbered file is always a new one, never a link followed.
static int
openout(void)
{
	int e;

	if (runs == 1 || tostdout())
		return wavopen(dest, (uint32_t)rate, 0);
	for (int n = 2;; n++) {
		if (nextname(next, sizeof next, first, n) < 0)
			return ENAMETOOLONG;
		if ((e = wavopen(next, (uint32_t)rate, 1)) != EEXIST)
			break;
	}
	dest = next;
	return e;
}

// The header is in: check its rate and open the output.
static void
begin(void)
{
	int e;

	opened = 1;
	// The WAV header holds 8 bytes a frame times the rate in 32 bits.
	if (rate < 1 || rate > 0x1fffffff) {
		say("the tool reported a sample rate of %lld Hz, which cannot be recorded", (long long)rate);
		broken = 1;
		stopnow();
		return;
	}
	if (seconds > 0)
		limit = (uint64_t)fmax(1, llround((seconds - done) * (double)rate));
	capped = !tostdout() && (limit == 0 || limit > wavmax);
	if (capped)
		limit = wavmax;
	if ((e = openout()) != 0) {
		if (e == ESPIPE)
			noseek();
		else
			say("%s: %s", outname(), strerror(e));
		ownerr = e;
		stopnow();
		return;
	}
	if (runs > 1)
		say("the recording goes on in %s, at %lld Hz", dest, (long long)rate);
	else if (!quiet)
		say("recording at %lld Hz to %s", (long long)rate, outname());
}

static void signals(void);

// Frames after the stop request are read and dropped. A signal while a stalled
// reader of standard output holds up the write stops the recording there.
static void
take(const float *lr, size_t n)
{
	uint64_t was;
	int e;

	if (!opened && !asked)
		begin();
	if (asked || broken || ownerr)
		return;
	if (limit && n > limit - got)
		n = (size_t)(limit - got);
	was = wavframes();
	e = wavput(lr, n);
	n = (size_t)(wavframes() - was);
	levels(lr, n);
	if ((got + n) / (uint64_t)rate != got / (uint64_t)rate)
		wavpatch();
	got += n;
	if (e == EINTR) {
		signals();
	} else if (e != 0) {
		say("%s: %s", outname(), strerror(e));
		ownerr = e;
		stopnow();
	} else if (limit && got >= limit) {
		if (capped)
			say("the WAV file is full");
		stopnow();
	}
}

// Shows what the tool has written of a line; a whole one, ended by a line feed or
// by the end of its output, is kept as its last line.
static void
pass(int whole)
{
	int lf = line[linen - 1] == '\n';

	meterclear();
	fwrite(line, 1, linen, stderr);
	if (whole && !lf)
		fputc('\n', stderr);
	if (whole) {
		memcpy(said, line, linen - lf);
		said[linen - lf] = '\0';
	}
	linen = 0;
	told = 1;
}

// The tool's standard error, passed on line by line exactly as it stands.
static void
relay(const char *p, size_t n, int end)
{
	for (size_t i = 0; i < n; i++) {
		line[linen++] = p[i];
		if (p[i] == '\n' || linen == sizeof line - 1)
			pass(p[i] == '\n');
	}
	if (end && linen > 0)
		pass(1);
	fflush(stderr);
}

// A stop signal is a stop request; each one after it hurries the tool a step.
static void
signals(void)
{
	char b[64];

	while (read(wake[0], b, sizeof b) > 0)
		;
	for (; seen < sigs; seen++)
		hurry(1);
}

// How long pump may wait for the tool: the stall, the next step of a stop, or for good.
static int
patience(void)
{
	long long left = since + GRACE - now();

	if (!steps)
		return hdrdone ? STALL : -1;
	if (steps == 3)
		return -1;
	return left > 0 ? (int)left : 0;
}

// Reads both of the tool's outputs to their end, then waits for it to exit, its
// status in *st. A tool that closed its outputs yet lives is stopped as on request,
// step by step, as long as it takes.
static void
pump(int *st)
{
	static char buf[65536];

	for (;;) {
		if (cout < 0 && cerr < 0) {
			if (!steps)
				step(1);
			if ((lost = reap(child, st)) != EAGAIN)
				return;
		}
		struct pollfd p[4] = {{cout, POLLIN, 0}, {cerr, POLLIN, 0}, {wake[0], POLLIN, 0},
		    {chld[0], POLLIN, 0}};
		int r = poll(p, 4, patience());
		if (r < 0 && errno == EINTR)
			continue;
		if (r == 0 && !steps) {
			say("the tool sent no sound for %d seconds", STALL / 1000);
			stalled = 1;
			stopnow();
			continue;
		}
		if (r == 0)
			hurry(0);
		if (p[2].revents)
			signals();
		while (p[3].revents && read(chld[0], buf, sizeof buf) > 0)
			;
		if (p[0].revents) {
			ssize_t n = read(cout, buf, sizeof buf);
			if (n <= 0) {
				close(cout);
				cout = -1;
			} else if (!broken && gather(buf, (size_t)n) < 0) {
				say("%s", hdrerr);
				broken = 1;
				stopnow();
			} else if (hdrdone && !opened && !asked) {
				begin();
			}
		}
		if (p[1].revents) {
			ssize_t n = read(cerr, buf, sizeof buf);
			if (n <= 0) {
				close(cerr);
				cerr = -1;
			}
			relay(buf, n > 0 ? (size_t)n : 0, n <= 0);
		}
	}
}

// Collects the tool's status without waiting: 0 once it has ended, its status in
// *st; EAGAIN while it runs; another errno when its status cannot be had (it was
// reaped for us).
int
reap(pid_t pid, int *st)
{
	pid_t r;

	while ((r = waitpid(pid, st, WNOHANG)) < 0 && errno == EINTR)
		;
	return r > 0 ? 0 : r == 0 ? EAGAIN : errno;
}

// The tool exited with status code.
static int
exited(int st, int code)
{
	return !lost && WIFEXITED(st) && WEXITSTATUS(st) == code;
}

static void
how(char *b, size_t size, int st)
{
	if (lost)
		snprintf(b, size, "exit status unknown");
	else if (WIFEXITED(st))
		snprintf(b, size, "exit status %d", WEXITSTATUS(st));
	else
		snprintf(b, size, "killed by signal %d, %s", WTERMSIG(st), strsignal(WTERMSIG(st)));
}

// The tool's not-found line, as it applies here: the PIDs it waited for are the ones
// --exclude gave.
static void
unheard(void)
{
	char b[64 * 12];
	size_t o = 0;

	for (int i = 0; i < nexcl; i++)
		o += snprintf(b + o, sizeof b - o, "%s%d", i ? ", " : "", (int)excl[i]);
	say("none of the processes given with --exclude (%s) played sound within 3 seconds, "
	    "so the tool did not start", b);
}

// What the end of the tool means for the recording, as an exit status.
static int
verdict(int st)
{
	char h[64];
	const char *p;
	char q[300];
	size_t n;

	how(h, sizeof h, st);
	if (exited(st, 1)) {
		say("the tool failed to start (%s%s)", h, told ? "" : ", without a message");
		if (nexcl > 0 && strcmp(said, notfound) == 0)
			unheard();
		return EX_NOSTART;
	}
	if (asked && !opened && !broken) {
		say("stopped before the tool had started: nothing was recorded");
		return EX_RECORDED;
	}
	if (!hdrdone && !broken) {
		n = hdrsofar(&p);
		quote(q, sizeof q, p, n);
		say("the tool's output ended before its header was complete (received \"%s\"; %s)", q, h);
		return EX_ENDED;
	}
	if (ownerr)
		return EX_OWN;
	if (broken || stalled) {
		say("the tool was stopped (%s)", h);
		return EX_ENDED;
	}
	if (lost) {
		say("the tool's exit status could not be collected (%s)", strerror(lost));
		return EX_ENDED;
	}
	if (!asked && exited(st, EX_TEMPFAIL)) {
		say("the tool ended with status %d: the sound device changed or went away; "
		    "record again", EX_TEMPFAIL);
		return EX_CHANGED;
	}
	if (!asked) {
		say("the tool ended on its own (%s)", h);
		return EX_ENDED;
	}
	if (exited(st, 0)) {
		say("the tool stopped cleanly");
		return EX_RECORDED;
	}
	say("the tool did not stop cleanly (%s)", h);
	return EX_ENDED;
}

// path with -n before its extension: capture.wav, capture-2.wav. -1 if too long.
int
nextname(char *b, size_t size, const char *path, int n)
{
	const char *base = strrchr(path, '/');
	const char *dot;

	base = base ? base + 1 : path;
	dot = strrchr(base, '.');
	if (dot == nullptr || dot == base)
		dot = base + strlen(base);
	return snprintf(b, size, "%.*s-%d%s", (int)(dot - path), path, n, dot) < (int)size ? 0 : -1;
}

// Each start of the tool begins a file of its own.
static void
fresh(void)
{
	asked = steps = opened = broken = stalled = ownerr = capped = 0;
	got = limit = 0;
	linen = 0;
	told = 0;
	said[0] = '\0';
	runs++;
	streamstart(take);
	meterstart();
}

// The tool has ended: the file gets its final sizes, and the summary says what it
// holds; raw frames get it too, up to the reader's leaving.
static void
finish(void)
{
	int kept = wavfile(), e;

	if (!opened || broken)
		return;
	if ((e = wavclose()) != 0 && ownerr == 0) {
		say("%s: %s", outname(), strerror(e));
		ownerr = e;
	}
	if (ownerr == 0 || tostdout())
		summary(outname());
	else if (kept)
		say("%s holds the %llu frames (%.2f s) written before the error", dest,
		    (unsigned long long)wavframes(), (double)wavframes() / (double)rate);
	done += (double)got / (double)rate;
}

// A tool that ended because the sound device changed or went away, after its
// header, is started afresh into the next file, unless a stop came.
static int
again(int st)
{
	return exited(st, EX_TEMPFAIL) && !asked && opened && !broken && ownerr == 0 &&
	    !tostdout() && seen == sigs;
}

// Waits ms, or less when a stop signal comes; 1 if one came.
static int
rest(int ms)
{
	long long end = now() + ms, left;
	struct pollfd p = {wake[0], POLLIN, 0};
	char b[64];

	while (sigs == seen && (left = end - now()) > 0)
		if (poll(&p, 1, (int)left) > 0)
			while (read(wake[0], b, sizeof b) > 0)
				;
	return sigs != seen;
}

// After a status-75 ending: a device that keeps failing is not reopened hundreds of
// times a second. The wait doubles from 0.5 s up to 8 s, a run of 2 s or more starts
// the count afresh, and SHORTS short runs in a row end the recording.
// -1 to start again, else the exit status.
static int
backoff(void)
{
	if (got >= 2 * (uint64_t)rate) {
		shorts = 0;
		delay = 500;
	} else if (++shorts == SHORTS) {
		say("giving up after %d starts in a row that each ended with status %d within "
		    "2 seconds of sound: the sound device keeps changing or going away; record again",
		    SHORTS, EX_TEMPFAIL);
		return EX_UNSTEADY;
	}
	say("the tool ended with status %d; starting it again in %.1f s", EX_TEMPFAIL, delay / 1000.0);
	if (rest(delay)) {
		say("stopped before the tool was started again");
		return EX_RECORDED;
	}
	delay = delay < 4000 ? 2 * delay : 8000;
	return -1;
}

// A parent may hand down SIGCHLD ignored: then the system reaps the tool itself and
// its exit status is lost, so it gets a handler of its own, which wakes the wait for
// the tool. SIGHUP stays ignored when it came so, as under nohup.
static int
setup(void)
{
	static const int stops[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
	struct sigaction sa, was;

	if (cpipe(wake, O_NONBLOCK) < 0 || cpipe(chld, O_NONBLOCK) < 0)
		return errno;
	wakefd = wake[0];
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = onsig;
	for (int sig : stops)
		if (sig != SIGHUP || sigaction(sig, nullptr, &was) < 0 || was.sa_handler != SIG_IGN)
			sigaction(sig, &sa, nullptr);
	signal(SIGPIPE, SIG_IGN);	// a vanished reader of -o - shows up as EPIPE
	sa.sa_handler = onchld;
	sa.sa_flags = SA_NOCLDSTOP | SA_RESTART;
	sigaction(SIGCHLD, &sa, nullptr);
	return 0;
}

int
record(void)
{
	int e, st = 0, more;

	first = dest;
	if ((e = setup()) != 0) {
		say("pipe: %s", strerror(e));
		return EX_OWN;
	}
	if (!seekable(dest)) {
		noseek();
		return EX_OWN;
	}
	for (;;) {
		fresh();
		if ((e = spawn()) != 0) {
			say("cannot start %s: %s", tap, strerror(e));
			return EX_OWN;
		}
		pump(&st);
		closein();
		more = again(st);
		// A start that failed, or brought nothing, leaves no file of its own behind.
		if (exited(st, 1) || (more && got == 0))
			wavdrop();
		else
			finish();
		if (!more)
			return verdict(st);
		if ((e = backoff()) >= 0)
			return e;
	}
}
