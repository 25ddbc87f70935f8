// valdrun-record: process-wide state and functions of the reference host.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Exit statuses, as documented in valdrun-record(1).
enum {
	EX_RECORDED = 0,	// recorded, and the tool stopped cleanly when asked
	EX_USAGE = 1,		// bad command line
	EX_NOSTART = 2,		// the tool failed to start; its line was shown
	EX_ENDED = 3,		// the tool ended on its own, stalled, or its stream was broken
	EX_OWN = 4,		// the recorder could not start the tool or write the output
	EX_CHANGED = 5,		// the tool ended with EX_TEMPFAIL and the recording could not go on
	EX_UNSTEADY = 6,	// the tool kept ending with EX_TEMPFAIL soon after each start
};

enum { EX_TEMPFAIL = 75 };		// the tool's status: the sound device changed or went away

// stream.cpp: the tool's standard output, header first, then frames.
extern int64_t rate;			// the header's rate, once the header is in
extern uint64_t own;			// the header's count of excluded host objects
extern int hdrdone;			// 1 once the header line has been read and checked
extern char hdrerr[256];		// what was wrong with the header, when gather failed
void streamstart(void (*fn)(const float *lr, size_t n));
int gather(const char *p, size_t n);
int parsehdr(const char *line, size_t len);
size_t hdrsofar(const char **p);
void quote(char *dst, size_t size, const char *p, size_t n);

// wav.cpp: the output file.
extern uint64_t wavmax;			// most frames a WAV file can hold
extern int wakefd;			// readable once a signal came: writes stop waiting
int seekable(const char *path);
int wavopen(const char *path, uint32_t r, int fresh);
int wavput(const float *lr, size_t n);
uint64_t wavframes(void);
int wavfile(void);
int wavpatch(void);
int wavclose(void);
void wavdrop(void);

// meter.cpp: levels, the live meter and the summary.
extern int metertty;			// 1: redraw one line in place; 0: a plain line a second
extern int quiet;			// no meter at all
void meterstart(void);
void levels(const float *lr, size_t n);
void meter(void);
void meterclear(void);
void summary(const char *dest);
double db(double power);
int allzero(void);
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// run.cpp: the tool as a child, and the recording.
extern const char *tap;			// the tool's path
extern const char *dest;		// -o argument, "-" for standard output
extern uint64_t limit;			// frames to record, 0 for no limit
extern double seconds;			// --seconds, 0 for none
extern pid_t excl[64];			// --exclude: the processes whose sound is left out
extern int nexcl;			// entries in excl
int record(void);
int reap(pid_t pid, int *st);		// EAGAIN while the tool runs
int nextname(char *b, size_t size, const char *path, int n);
