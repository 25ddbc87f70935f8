// Process-wide state and the functions of valdrun-tap.
#pragma once

#include <CoreAudio/CoreAudio.h>
#include <CoreAudio/AudioHardwareTapping.h>
#include <CoreAudio/CATapDescription.h>
#include <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <stddef.h>
#include <stdint.h>
#include <atomic>
#include <vector>

#include "stream/end.h"
#include "stream/ring.h"

// Filled in by start-up, on the main thread, before the device starts; read-only after.
extern AudioObjectID sys;			// the Core Audio system object
extern std::vector<SInt32> pids;		// the PIDs on the command line
extern std::vector<AudioObjectID> mine;		// the host's process objects
extern CATapDescription *desc;			// what the tap captures
extern AudioObjectID tap;			// the process tap
extern AudioStreamBasicDescription fmt;		// the tap's stream format
extern AudioObjectID agg;			// the aggregate device
extern AudioObjectPropertyListenerBlock ear;	// hears the device's rate and life, the server's restart
extern int64_t rate;				// the header's rate in Hz: a whole number, at least 1
extern long latency;				// the latency budget in ms: --latency-ms, 0 for a wake-up a cycle
extern AudioDeviceIOProcID proc;		// feed's IO proc id, null until registered

// What is shared while streaming, the ring and the ending's flags, is declared with its
// rules in stream/ring.h and stream/end.h.

// lifecycle
[[noreturn]] void start(int argc, char **argv);
void usage(int argc, char **argv);
void say(const char *message);
[[noreturn]] void fail(const char *message);
void check(OSStatus status, const char *label);
int put(int fd, const void *buf, size_t len);
void catchterm(void);
void watch(void);
void stop(void);
void lost(const char *why);
void broken(int err);
void unanswered(void);

// discovery
std::vector<SInt32> parse(int argc, char **argv);
bool pid(const char *arg, SInt32 *value);
long budget(int argc, char **argv);
std::vector<AudioObjectID> own(void);
bool playing(AudioObjectID object);
void settle(void);
void decide(void);

// capture
AudioObjectPropertyAddress addr(AudioObjectPropertySelector selector);
void describe(void);
void maketap(void);
void readfmt(void);
void vet(void);
void makedev(void);
bool fits(double r);
void readrate(void);
void addlisteners(void);
void removelisteners(void);

// stream
void header(void);
void spool(void);
void startio(void);
void clocks(void);
void feed(const AudioTimeStamp *ts, const AudioBufferList *in);
void writesure(long ms);
int drain(void);
