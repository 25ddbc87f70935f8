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

extern AudioObjectID sys;			// the Core Audio system object
extern std::vector<SInt32> pids;		// the PIDs on the command line
extern std::vector<AudioObjectID> mine;		// the host's process objects
extern CATapDescription *desc;			// what the tap captures
extern AudioObjectID tap;			// the process tap
extern AudioStreamBasicDescription fmt;		// the tap's stream format
extern UInt32 fsize;				// in/out size of the format query
extern AudioObjectPropertyAddress fad;		// address of the tap's format
extern NSDictionary *dev;			// the aggregate device description
extern AudioObjectID agg;			// the aggregate device
extern AudioObjectPropertyListenerBlock ear;	// hears the device's rate and life, the server's restart
extern int64_t rate;				// the header's rate in Hz: a whole number, at least 1
extern intptr_t cap;				// most frames taken per IO cycle
extern float *ring;				// the frames on their way from feed to the writer, 2 * ringn floats
extern int64_t ringn;				// frames the ring holds
extern std::atomic<int64_t> head;		// frames feed has put in the ring, ever
extern std::atomic<int64_t> tail;		// frames the writer has written out, ever
extern std::atomic<int> idle;			// 1 while the writer waits for frames
extern std::atomic<int> full;			// 1 while feed waits for room
struct gap {
	int64_t at;				// the ring frame it comes before
	int64_t n;				// frames of silence: the frames the device skipped
};
enum { nmarks = 4096 };				// gap marks the ring holds at most
extern gap marks[nmarks];			// gaps in the device's time, from feed to the writer
extern std::atomic<int64_t> markin;		// marks feed has made, ever
extern std::atomic<int64_t> markout;		// marks the writer has taken on, ever
extern std::atomic<int> broke;			// 1 once the device's time broke: the stream ends
extern dispatch_semaphore_t wake;		// the writer waits on it for frames
extern dispatch_semaphore_t room;		// feed waits on it for room
extern AudioDeviceIOProcID proc;		// feed's IO proc id, null until registered
extern dispatch_source_t term;			// the SIGTERM source
extern std::atomic<int> ending;			// 1 once an ending (stop(), lost(), broken(), the EPIPE exit) has begun
extern std::atomic<int> feeding;		// 1 while feed may put frames in the ring

// lifecycle
[[noreturn]] void start(int argc, char **argv);
void usage(int argc, char **argv);
void say(const char *message);
[[noreturn]] void fail(const char *message);
void check(OSStatus status, const char *label);
int put(int fd, const void *buf, size_t len);
void catchterm(void);
void watch(void);
[[noreturn]] void stop(void);
[[noreturn]] void lost(const char *why);
[[noreturn]] void broken(int err);

// discovery
std::vector<SInt32> parse(int argc, char **argv);
bool pid(const char *arg, SInt32 *value);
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
void hark(void);
void deafen(void);

// stream
void header(void);
void alloc(void);
void spool(void);
void startio(void);
void feed(const AudioTimeStamp *ts, const AudioBufferList *in);
void halt(void);
void finish(void);
