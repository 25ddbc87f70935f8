// valdrun-record: records what valdrun-tap captures into a WAV file, starting and
// stopping the tool the way a host does.
#include "record/record.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

static const char usage[] =
    "usage: valdrun-record -o FILE [-q] [--seconds N] [--exclude PID]...\n"
    "                      [--tap PATH]\n"
    "\n"
    "Starts valdrun-tap and records what it captures until N seconds are in, or\n"
    "until Ctrl-C or SIGTERM.\n"
    "\n"
    "  -o FILE         32-bit float stereo WAV file, its name ending in .wav; - writes\n"
    "                  raw frames to standard output\n"
    "  --seconds N     stop after N seconds of sound (counted in frames)\n"
    "  --exclude PID   leave this process's sound out, as a host leaves out its own\n"
    "  --tap PATH      the tool to start (default: valdrun-tap beside this program)\n"
    "  -q, --quiet     no level meter\n"
    "  -h, --help      this text\n"
    "  --version       the version\n"
    "\n"
    "Exit status: 0 recorded and the tool stopped cleanly; 1 bad command line;\n"
    "2 the tool failed to start (its message is shown); 3 the tool ended on its own,\n"
    "stalled, or sent a broken stream; 4 the tool could not be started or the output\n"
    "could not be written; 5 the sound device changed or went away and the recording\n"
    "could not go on; 6 it did so again and again, soon after each start.\n"
    "See valdrun-record(1).\n";

static char beside[PATH_MAX];		// valdrun-tap in this program's folder
static char found[PATH_MAX];		// argv[0] looked up in PATH

// An executable file named name in one of PATH's folders, or nullptr.
static const char *
inpath(const char *name)
{
	const char *p = getenv("PATH"), *e;
	struct stat sb;

	for (; p != nullptr && *p != '\0'; p = *e ? e + 1 : e) {
		e = strchr(p, ':');
		if (e == nullptr)
			e = p + strlen(p);
		if (snprintf(found, sizeof found, "%.*s/%s", (int)(e - p), e > p ? p : ".",
		    name) >= (int)sizeof found)
			continue;
		if (stat(found, &sb) == 0 && S_ISREG(sb.st_mode) && access(found, X_OK) == 0)
			return found;
	}
	return nullptr;
}

// This program's own file, from argv[0] as the shell found it; symbolic links are
// followed to the real file, which the tool is installed beside.
static const char *
deftap(const char *arg0)
{
	const char *self = strchr(arg0, '/') ? arg0 : inpath(arg0);
	char *s;

	if (self == nullptr || realpath(self, beside) == nullptr)
		return "valdrun-tap";
	s = strrchr(beside, '/');
	if (strlen(beside) + sizeof "valdrun-tap" > sizeof beside)
		return "valdrun-tap";
	strcpy(s + 1, "valdrun-tap");
	return beside;
}

static int
bad(const char *fmt, const char *arg)
{
	fputs("valdrun-record: ", stderr);
	fprintf(stderr, fmt, arg);
	fputc('\n', stderr);
	return EX_USAGE;
}

static const char *const names[] = {"seconds", "tap", "exclude", "quiet", "help", "version"};
static const char letters[] = "stxqhv";		// each long name's letter, as apply takes it

// The option that a (after its dashes) names: its letter, or 0 for none; long names
// may be cut short.
static int
which(const char *a, size_t n)
{
	for (int i = 0; i < 6; i++)
		if (n > 0 && strncmp(a, names[i], n) == 0)
			return letters[i];
	return 0;
}

static int
setseconds(const char *v)
{
	char *end;

	seconds = strtod(v, &end);
	if (*v == '\0' || *end != '\0' || !(seconds > 0 && seconds < 1e9))
		return bad("--seconds takes a number of seconds above 0, not \"%s\"", v);
	return 0;
}

static int
setexclude(const char *v)
{
	char *end;
	long p = strtol(v, &end, 10);

	if (*v < '0' || *v > '9' || *end != '\0' || p < 1 || p > INT_MAX)
		return bad("--exclude takes a process ID above 0, not \"%s\"", v);
	if (nexcl == (int)(sizeof excl / sizeof excl[0]))
		return bad("--exclude may be given at most %s times", "64");
	excl[nexcl++] = (pid_t)p;
	return 0;
}

// Applies option c with value v (nullptr when none came); name is how the user
// wrote it, for the messages. Returns 0, EX_USAGE, or -1 after --help.
static int
apply(int c, const char *name, const char *v)
{
	switch (c) {
	case 'o':
	case 's':
	case 't':
	case 'x':
		if (v == nullptr || *v == '\0')
			return bad(c == 'o' ? "%s needs a file name, or - for standard output" :
			    c == 's' ? "%s needs a number of seconds" :
			    c == 't' ? "%s needs the tool's path" : "%s needs a process ID", name);
		if (c == 'o' && dest != nullptr)
			return bad("%s may be given only once", name);
		if (c == 'o')
			dest = v;
		else if (c == 't')
			tap = v;
		return c == 's' ? setseconds(v) : c == 'x' ? setexclude(v) : 0;
	case 'q':
		quiet = 1;
		return 0;
	case 'v':
		printf("valdrun-record %s\n", RECVERSION);
		return -1;
	default:
		fputs(usage, stdout);
		return -1;
	}
}

// --name, --name=value, --name value; -q, -h, -oFILE, -o FILE, and clusters of them.
static int
options(int argc, char **argv)
{
	char name[32];
	int i, c, r;

	for (i = 1; i < argc; i++) {
		char *a = argv[i], *eq, *v;
		if (strcmp(a, "--") == 0) {
			i++;
			break;
		}
		if (a[0] != '-' || a[1] == '\0')
			break;
		if (a[1] == '-') {
			eq = strchr(a, '=');
			size_t n = eq ? (size_t)(eq - a - 2) : strlen(a + 2);
			if ((c = which(a + 2, n)) == 0)
				return bad("unknown option %s", a);
			snprintf(name, sizeof name, "--%s", names[strchr(letters, c) - letters]);
			if (eq && strchr("qhv", c))
				return bad("%s takes no value", name);
			v = eq ? eq + 1 : strchr("stx", c) && i + 1 < argc ? argv[++i] : nullptr;
			if ((r = apply(c, name, v)) != 0)
				return r;
			continue;
		}
		for (char *p = a + 1; *p != '\0'; p++) {
			snprintf(name, sizeof name, "-%c", *p);
			if (*p != 'o' && *p != 'q' && *p != 'h')
				return bad("unknown option %s", name);
			v = *p != 'o' ? nullptr : p[1] ? p + 1 : i + 1 < argc ? argv[++i] : nullptr;
			if ((r = apply(*p, name, v)) != 0)
				return r;
			if (*p == 'o')
				break;
		}
	}
	if (i < argc)
		return bad("unexpected argument \"%s\"", argv[i]);
	return 0;
}

// 1 when path's last part names another format: an extension other than .wav, in
// any case. A name without one, such as /dev/null, is taken as it is.
static int
notwav(const char *path)
{
	const char *base = strrchr(path, '/');
	const char *dot;

	base = base ? base + 1 : path;
	dot = strrchr(base, '.');
	return dot != nullptr && dot != base && strcasecmp(dot, ".wav") != 0;
}

int
main(int argc, char **argv)
{
	int r;

	if ((r = options(argc, argv)) != 0)
		return r < 0 ? 0 : r;
	if (dest == nullptr)
		return bad("%s is required: -o FILE, or -o - for raw frames", "-o");
	// Raw frames on a terminal help no one, as gzip refuses binary there.
	if (strcmp(dest, "-") == 0 && isatty(1))
		return bad("%s: standard output is a terminal; send the raw frames to a file or a pipe",
		    "-o -");
	// The file is a WAV file whatever its name says.
	if (strcmp(dest, "-") != 0 && notwav(dest))
		return bad("%s: the recording is a WAV file, so its name ends in .wav; for another "
		    "format, pipe -o - into sox as valdrun-record(1) shows", dest);
	if (tap == nullptr)
		tap = deftap(argc > 0 ? argv[0] : "");
	metertty = isatty(2);
	return record();
}
