// valdrun-record: records what valdrun-tap captures into a WAV file, driving the
// tool exactly as the Valdrun app does.
#include "record/record.h"

#include <getopt.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char usage[] =
    "usage: valdrun-record -o FILE [--seconds N] [--tap PATH] [--quiet]\n"
    "\n"
    "Starts valdrun-tap with this process's PID, as the Valdrun app does, and records\n"
    "what it captures until N seconds are in, or Ctrl-C or SIGTERM.\n"
    "\n"
    "  -o FILE         32-bit float stereo WAV file; - writes raw frames to standard output\n"
    "  --seconds N     stop after N seconds of sound (counted in frames)\n"
    "  --tap PATH      the tool to start (default: valdrun-tap beside this program)\n"
    "  -q, --quiet     no level meter\n"
    "  -h, --help      this text\n"
    "\n"
    "Exit status: 0 recorded and the tool stopped cleanly; 1 bad command line;\n"
    "2 the tool failed to start (its message is shown); 3 the tool ended on its own,\n"
    "stalled, or sent a broken stream; 4 the tool could not be started or the output\n"
    "could not be written.\n";

static char beside[PATH_MAX];		// valdrun-tap in this program's folder

static const char *
deftap(void)
{
	ssize_t n = readlink("/proc/self/exe", beside, sizeof beside - 16);
	char *s;

	if (n < 0)
		return "valdrun-tap";
	beside[n] = '\0';
	s = strrchr(beside, '/');
	strcpy(s ? s + 1 : beside, "valdrun-tap");
	return beside;
}

static int
bad(const char *what)
{
	fprintf(stderr, "valdrun-record: %s\n%s", what, usage);
	return EX_USAGE;
}

int
main(int argc, char **argv)
{
	static const struct option longs[] = {
		{"seconds", required_argument, nullptr, 's'},
		{"tap", required_argument, nullptr, 't'},
		{"quiet", no_argument, nullptr, 'q'},
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	char *end;
	int c;

	while ((c = getopt_long(argc, argv, "o:qh", longs, nullptr)) != -1) {
		switch (c) {
		case 'o':
			dest = optarg;
			break;
		case 's':
			seconds = strtod(optarg, &end);
			if (*optarg == '\0' || *end != '\0' || !(seconds > 0 && seconds < 1e9))
				return bad("--seconds takes a number of seconds above 0");
			break;
		case 't':
			tap = optarg;
			break;
		case 'q':
			quiet = 1;
			break;
		case 'h':
			fputs(usage, stdout);
			return 0;
		default:
			fputs(usage, stderr);
			return EX_USAGE;
		}
	}
	if (optind < argc)
		return bad("unexpected argument");
	if (dest == nullptr)
		return bad("-o FILE is required");
	if (tap == nullptr)
		tap = deftap();
	metertty = isatty(2);
	return record();
}
