// What the tool says to a person at a terminal: its usage, its version, and why it will
// not pour raw sound onto the screen. None of it asks the sound system anything.
#include "lifecycle/tap.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char usagetext[] =
    "usage: valdrun-tap [--latency-ms=N] [pid ...]\n"
    "Captures the sound every other app plays, less the sound of the processes whose\n"
    "PIDs are given, for the host app that starts it and reads its standard output.\n"
    "Standard output: one JSON line {\"rate\":R,\"own\":N}, then interleaved stereo\n"
    "32-bit float frames at R frames a second, until it exits.\n"
    "--latency-ms=N: frames are written once N ms of them are in, and none waits\n"
    "more than 2N ms; 0 to 1000, default 20; 0 writes every IO cycle at once.\n"
    "It stops when its standard input ends or on SIGTERM.\n"
    "Exit status: 0 stopped, or its reader went away; 1 it could not start (one line\n"
    "on standard error says why); 74 standard output could not be written (one line\n"
    "says why); 75 the sound device changed its rate or went away, or the sound\n"
    "system restarted (one line says which): start it again.\n"
    "More: man valdrun-tap\n";

// -h, --help and --version answer and exit; any other argument keeps its meaning.
void
usage(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
			put(1, usagetext, sizeof usagetext - 1);
			exit(0);
		}
		if (strcmp(argv[i], "--version") == 0) {
			put(1, "valdrun-tap " TAPVERSION "\n", sizeof "valdrun-tap " TAPVERSION "\n" - 1);
			exit(0);
		}
	}
	// Like gzip: raw samples on a screen help nobody, and on a Mac the tap would mute
	// every other app while they scroll by.
	if (isatty(1))
		fail("valdrun-tap streams raw sound for a host app, not for a terminal; see valdrun-tap --help");
}
