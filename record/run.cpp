// The tool as a child, started and stopped the way the host does it, and the recording.
#include "record/record.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

const char *tap;			// the tool's path
const char *dest;			// -o argument, "-" for standard output
uint64_t limit;				// frames to record, 0 for no limit
double seconds;				// --seconds, 0 for none

enum { STALL = 2000 };			// ms without frames after which the tool counts as stalled

static pid_t child;			// the tool
static int cin = -1;			// our end of its standard input
static int cout = -1;			// our end of its standard output
static int cerr = -1;			// our end of its standard error
static int wake[2];			// the signal handler's self-pipe
static volatile sig_atomic_t sigs;	// SIGINT and SIGTERM received
static int seen;			// of those, handled
static int asked;			// the tool's standard input is closed: it was asked to stop
static int opened;			// the header is in and the output decided
static int broken;			// the stream cannot be used (message given)
static int stalled;			// no frames came for STALL ms
static int ownerr;			// errno of the output's failure
static int capped;			// limit is what the WAV file holds
static int made;			// the output file was opened
static uint64_t got;			// frames recorded
static char line[1024];			// the tool's standard error, the unfinished line
static size_t linen;			// bytes in line
static int told;			// the tool wrote on its standard error

void
say(const char *fmt, ...)
{
	va_list ap;

	meterclear();
	fputs("valdrun-record: ", stderr);
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fputc('\n', stderr);
	fflush(stderr);
}

static void
onsig(int)
{
	int e = errno;

	sigs = sigs + 1;
	(void)!write(wake[1], "", 1);
	errno = e;
}

// Closing the tool's standard input is the whole stop request; what it still
// writes is read to the end, or its teardown could block on a full pipe.
static void
stopnow(void)
{
	if (asked)
		return;
	asked = 1;
	close(cin);
	cin = -1;
}

// Children get the default dispositions a freshly started host child would have, and
// a process group of their own, so that Ctrl-C on a terminal reaches only the recorder.
static int
spawn(void)
{
	int in[2], out[2], err[2];
	char arg[16];
	char *argv[] = {(char *)tap, arg, nullptr};
	posix_spawn_file_actions_t fa;
	posix_spawnattr_t at;
	sigset_t def, none;
	int e;

	if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
		return errno;
	snprintf(arg, sizeof arg, "%d", (int)getpid());
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, in[0], 0);
	posix_spawn_file_actions_adddup2(&fa, out[1], 1);
	posix_spawn_file_actions_adddup2(&fa, err[1], 2);
	posix_spawnattr_init(&at);
	sigemptyset(&none);
	sigemptyset(&def);
	sigaddset(&def, SIGPIPE);
	sigaddset(&def, SIGINT);
	sigaddset(&def, SIGTERM);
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
		limit = (uint64_t)fmax(1, llround(seconds * (double)rate));
	capped = strcmp(dest, "-") != 0 && (limit == 0 || limit > wavmax);
	if (capped)
		limit = wavmax;
	if ((e = wavopen(dest, (uint32_t)rate)) != 0) {
		say("%s: %s", outname(), strerror(e));
		ownerr = e;
		stopnow();
		return;
	}
	made = strcmp(dest, "-") != 0;
	if (!quiet)
		say("recording at %lld Hz to %s", (long long)rate, outname());
}

// Frames after the stop request are read and dropped.
static void
take(const float *lr, size_t n)
{
	int e;

	if (!opened)
		begin();
	if (asked || broken || ownerr)
		return;
	if (limit && n > limit - got)
		n = (size_t)(limit - got);
	if ((e = wavput(lr, n)) != 0) {
		say("%s: %s", outname(), strerror(e));
		ownerr = e;
		stopnow();
		return;
	}
	levels(lr, n);
	if ((got + n) / (uint64_t)rate != got / (uint64_t)rate)
		wavpatch();
	got += n;
	if (limit && got >= limit) {
		if (capped)
			say("the WAV file is full");
		stopnow();
	}
}

// The tool's standard error, passed on line by line exactly as it stands.
static void
relay(const char *p, size_t n, int end)
{
	for (size_t i = 0; i < n; i++) {
		line[linen++] = p[i];
		if (p[i] == '\n' || linen == sizeof line - 1) {
			meterclear();
			fwrite(line, 1, linen, stderr);
			linen = 0;
			told = 1;
		}
	}
	if (end && linen > 0) {
		meterclear();
		fwrite(line, 1, linen, stderr);
		fputc('\n', stderr);
		linen = 0;
		told = 1;
	}
	fflush(stderr);
}

// A second SIGINT or SIGTERM after the stop request hurries the tool with SIGTERM.
static void
signals(void)
{
	char b[64];

	while (read(wake[0], b, sizeof b) > 0)
		;
	for (; seen < sigs; seen++)
		if (!asked)
			stopnow();
		else
			kill(child, SIGTERM);
}

// Reads both of the tool's outputs to their end.
static void
pump(void)
{
	static char buf[65536];

	while (cout >= 0 || cerr >= 0) {
		struct pollfd p[3] = {{cout, POLLIN, 0}, {cerr, POLLIN, 0}, {wake[0], POLLIN, 0}};
		int r = poll(p, 3, hdrdone && !asked ? STALL : -1);
		if (r < 0 && errno == EINTR)
			continue;
		if (r == 0) {
			say("the tool sent no sound for %d seconds", STALL / 1000);
			stalled = 1;
			stopnow();
			continue;
		}
		if (p[2].revents)
			signals();
		if (p[0].revents) {
			ssize_t n = read(cout, buf, sizeof buf);
			if (n <= 0) {
				close(cout);
				cout = -1;
			} else if (!broken && gather(buf, (size_t)n) < 0) {
				say("%s", hdrerr);
				broken = 1;
				stopnow();
			} else if (hdrdone && !opened) {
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

static int
reap(void)
{
	int st;

	while (waitpid(child, &st, 0) < 0)
		if (errno == EINTR)
			signals();
	return st;
}

static void
how(char *b, size_t size, int st)
{
	if (WIFEXITED(st))
		snprintf(b, size, "exit status %d", WEXITSTATUS(st));
	else
		snprintf(b, size, "killed by signal %d, %s", WTERMSIG(st), strsignal(WTERMSIG(st)));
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
	if (WIFEXITED(st) && WEXITSTATUS(st) == 1) {
		say("the tool failed to start (%s%s)", h, told ? "" : ", without a message");
		return EX_NOSTART;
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
	if (!asked) {
		say("the tool ended on its own (%s)", h);
		return EX_ENDED;
	}
	if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
		say("the tool stopped cleanly");
		return EX_RECORDED;
	}
	say("the tool did not stop cleanly (%s)", h);
	return EX_ENDED;
}

int
record(void)
{
	struct sigaction sa;
	int e, st;

	streamstart(take);
	if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) < 0) {
		say("pipe: %s", strerror(errno));
		return EX_OWN;
	}
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = onsig;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	signal(SIGPIPE, SIG_IGN);	// a vanished reader of -o - shows up as EPIPE
	if ((e = spawn()) != 0) {
		say("cannot start %s: %s", tap, strerror(e));
		return EX_OWN;
	}
	pump();
	st = reap();
	if (WIFEXITED(st) && WEXITSTATUS(st) == 1) {
		// Nothing was recorded: leave no empty file behind.
		if (made)
			unlink(dest);
		return verdict(st);
	}
	if (opened && !broken && ownerr == 0) {
		if ((e = wavpatch()) != 0) {
			say("%s: %s", dest, strerror(e));
			ownerr = e;
		}
		summary(outname());
	}
	return verdict(st);
}
