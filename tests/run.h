// Starts valdrun-tap the way the host does, with pipes on all three standard streams,
// and collects what it leaves behind: exit, output, error text and the stand-in's journal.
#pragma once

#include <nlohmann/json.hpp>

#include <signal.h>

#include <functional>
#include <string>
#include <vector>

// What one run asks for; every action is off unless set.
struct job {
	std::string world;			// world file text; empty: no world file
	std::vector<std::string> args;		// arguments after the program name
	std::string input;			// written to standard input from the start
	bool nullin = false;			// standard input from /dev/null instead of a pipe
	bool nbin = false;			// the pipe's read end, the tool's, is non-blocking
	long closein = -1;			// close standard input at this many stdout bytes
	long closems = -1;			// or this many milliseconds after the start
	long termat = -1;			// send a signal at this many stdout bytes
	long termms = -1;			// or this many milliseconds after the start
	int signo = SIGTERM;			// the signal sent
	long dropat = -1;			// stop reading stdout at this many bytes and close it
	long dropms = -1;			// or this many milliseconds after the start
	bool noout = false;			// the tool starts with standard output closed
	bool noerr = false;			// nobody reads standard error
	int pipesz = 0;				// stdout pipe of this size, non-blocking for the tool
	int sockbuf = 0;			// or a socket with this send buffer, non-blocking for the tool
	bool blockout = false;			// with either, the tool's end stays blocking
	bool tty = false;			// standard output is a terminal; what reaches it is out
	int readsz = 65536;			// most stdout bytes taken per read
	int pausems = 0;			// sleep after each read of stdout
	std::function<void(const char *, size_t)> sink;	// sees stdout instead of keeping it
	long guard = 30000;			// ms after which the run counts as hung and is killed
	int blockpipe = 0;			// stdout a pipe of this size, blocking as a host's is
	long stopat = -1;			// stop reading stdout at this many bytes, and never close it
	long stopms = -1;			// or this many milliseconds after the start
	int outfd = -1;				// stdout this descriptor (a file, a socket) in place of a pipe
	long fsize = -1;			// the tool's file-size limit (RLIMIT_FSIZE) in bytes; -1: none
	std::function<void(pid_t)> started;	// told the tool's PID right after the fork
	std::vector<std::string> env;		// more of the tool's environment, "NAME=value"
};

// What came of it.
struct outcome {
	int code = -1;				// exit status, -1 when a signal ended it
	int sig = 0;				// that signal, 0 when it exited
	long outn = 0;				// stdout bytes in all
	long inputat = -1;			// stdout bytes when the input had all been written
	int termign = -1;			// the tool ignored the signal when it was sent: 1, or 0; -1 unsent
	long termn = -1;			// stdout bytes when it was sent
	bool endin = false;			// standard input was closed while the tool ran
	int dropign = -1;			// it ignored SIGPIPE when stdout was closed: 1, or 0; -1 never closed
	std::string out;			// stdout, unless a sink took it
	std::string err;			// stderr
	std::vector<nlohmann::json> journal;	// one object per Core Audio call
	std::vector<nlohmann::json> events;	// the stand-in's other lines: overloads
};

outcome run(const job &j);
extern const std::vector<std::string> fullops;	// a clean run without PIDs, call by call
std::vector<std::string> ops(const outcome &r);
std::vector<std::string> opsof(const std::vector<nlohmann::json> &lines);	// the operations, in order
std::vector<nlohmann::json> calls(const outcome &r, const std::string &op, const char *selector = nullptr);
std::string tname(const std::string &s);

// For tests that start the tool themselves.
long now(void);							// milliseconds on the monotonic clock
double secs(void);						// seconds on the monotonic clock
// The test's own environment less the stand-in's variables, plus this run's world (none
// when empty) and journal.
std::vector<std::string> environment(const std::string &world, const std::string &journal);
std::vector<char *> cvec(const std::vector<std::string> &v);	// null-terminated, for execve
