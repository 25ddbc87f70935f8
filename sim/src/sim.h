// What the parts of the stand-in tell one another; the tool never sees this.
#pragma once

#include <CoreAudio/CoreAudio.h>
#include <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <string>

// dispatch, served by real threads (thread.mm, queue.mm, source.mm, semaphore.mm). All
// its state is on the heap or in plain static data with static initializers, and none of
// it is ever freed or destroyed: the tool calls exit() from any thread while the others
// keep running.
const char *simlabel(dispatch_queue_t q);		// the label the queue was created with
unsigned simqos(dispatch_queue_t q);			// its QoS class, QOS_CLASS_UNSPECIFIED if none
void simsync(dispatch_queue_t q, dispatch_block_t b);	// runs b on q and waits until it has returned (tests)
bool simqueue(dispatch_queue_t q);			// q is a queue this stand-in made
void simcall(dispatch_queue_t q, dispatch_block_t b);	// runs b as part of q and waits, as dispatch_sync
// Starts a thread of the stand-in: asynchronous signals stay blocked in it, so that
// they reach the tool's main thread or the signal source, never a stand-in thread.
void simthread(void (*fn)(void *), void *arg);
bool simonmain(void);					// the caller is the process's main thread
void simcheckqueue(dispatch_queue_t q, const char *who);	// a misuse unless q is a queue this stand-in made
bool simsemmade(dispatch_semaphore_t s);		// its kernel semaphore has been made (tests)

// foundation.mm: what the journal needs to see inside the tool's objects.
NSString *simstring(const char *utf8);		// a new string holding a copy of utf8
bool simisbool(NSNumber *n);			// made by numberWithBool: (or @YES, @NO)
std::string simjson(id object);			// a dictionary, array, string or number as JSON
// +class and -class exist on every object of the stand-in (the public header leaves them out),
// so that the stand-in can ask [x isKindOfClass:[NSDictionary class]].
@interface NSObject (SimClass)
+ (Class)class;
- (Class)class;
@end

// stand-in failures that are not the tool's fault (bad world file, journal unwritable):
// one message naming the file and the key on standard error, then exit status 97.
[[noreturn]] void simdie(const std::string &message);

// A programming error in the caller, which the real platform would answer with an
// exception: one "valdrun sim: misuse: ..." line on standard error, then abort().
[[noreturn]] void misuse(const std::string &what);

// ---- the simulated sound system (world.mm, journal.mm, tapdesc.mm, coreaudio.mm, device.mm, sound.mm) ----

#include <nlohmann/json.hpp>
#include <pthread.h>
#include <stdint.h>
#include <map>
#include <set>
#include <vector>

@class CATapDescription;

enum { sndsilence, sndcounter, sndtone };

struct simsound {
	int kind;		// sndsilence, sndcounter or sndtone
	double hz;		// a tone's frequency
	double amp;		// a tone's amplitude
};

// A process object, from the world file or made for a live PID.
struct simproc {
	AudioObjectID object;	// its object id
	bool haspid;		// 'id2p' of pid finds it
	SInt32 pid;		// the PID that names it
	bool running;		// its output may run
	int64_t runafter;	// 'piro' queries that answer 0 before it runs
	int64_t runms;		// milliseconds after the world is read before it runs
	int64_t appear;		// 'id2p' queries of its PID that yield 0 before it appears
	int64_t piros;		// 'piro' queries so far
	int64_t id2ps;		// 'id2p' queries of its PID so far
	simsound sound;		// what it plays into a tap
};

// A process tap; destroyed ones stay in the table, marked dead.
struct simtap {
	AudioObjectID object;			// its object id
	bool live;				// not yet destroyed
	std::vector<AudioObjectID> exclude;	// process objects it leaves out
	std::string uuid;			// the description's UUIDString, empty if it had none
	int held;				// live aggregate devices that carry it
};

// world.mm: read once, at the first Core Audio call, from VALDRUN_SIM_WORLD.
extern std::vector<simproc *> *wprocs;		// process objects in ascending id order
extern bool wlive;				// unlisted live PIDs get process objects
extern AudioStreamBasicDescription wfmt;	// what 'tfmt' answers
extern double wpace;				// frames per second of the clock and the tones
extern double wrate;				// what a device's 'nsrt' reads at first
struct simchange {
	int64_t cycle;		// the delivered cycle from which it holds
	double rate;		// what 'nsrt' reads from then on
	int64_t late;		// cycles at the new rate delivered before its notification
};
extern std::vector<simchange> *wchanges;	// in-place rate changes, in cycle order
extern int64_t wdies;				// the cycle from which a device is dead, -1 for never
extern int64_t wrestarts;			// the cycle at which the server restarts, -1 for never
struct simjump {
	int64_t cycle;		// the delivered cycle before which it happens
	int64_t frames;		// how far the clock moves: forward if positive, back if negative
};
extern std::vector<simjump> *wjumps;		// jumps of a device's clock, in cycle order
extern std::set<int64_t> *wuntimed;		// cycles whose time stamp has no valid sample time
struct simskip {
	int64_t cycle;		// the delivered cycle before which the device does not run
	int64_t cycles;		// the cycles whose deadlines pass meanwhile
	bool pause;		// a pause of the IO (journalled "pause"), else an overload
	bool stands;		// the sample time stands still through it
};
extern std::vector<simskip> *wskips;		// skips and pauses, in cycle order
struct simblank {
	int64_t cycle;		// the first delivered cycle without data
	int64_t cycles;		// how many
	bool none;		// an empty buffer list, else the buffers' data pointers null
	bool zeroed;		// the time stamps zeroed, no field valid
};
extern std::vector<simblank> *wblanks;		// runs of cycles without data, in cycle order
extern double wppm;				// the sample time runs this much faster than the frames, per million
extern double wjitter;				// frames of jitter each time stamp may have, either way
extern double wcount;				// the rate the sample time counts at, 0 for the device's
extern UInt32 wvary;				// frames a cycle holds more or fewer than its time step, in turn
extern UInt32 wfill;				// frames the buffers hold and the mix fills: wframes + wvary
extern bool whosted;				// time stamps have a valid host time
extern UInt32 wbufs;				// buffers per IO cycle
extern UInt32 wchans;				// channels per buffer
extern UInt32 wframes;				// frames per IO cycle
extern std::vector<bool> *wnull;		// per buffer: its data pointer is null
extern bool wfast;				// cycles back to back instead of in real time
extern int64_t wcycles;				// cycles a device delivers, -1 for no limit
extern bool wdenied;				// no recording permission: every sample is 0
extern bool wsound;				// "tapautostart" holds IO back until a tapped process runs
extern void (*whook)(int);			// valdrun_sim_io, if a test library has one
extern pthread_mutex_t simmu;			// guards all the simulated state
// Loads the world once, then takes simmu for the call the line is of, and counts it.
void simenter(const nlohmann::ordered_json &line);
void simleave(void);				// releases simmu
// The world makes op fail: "failat" at its call (asked first, with the call's operation),
// or "fail" for op, an operation or a selector.
// A call that the world's "hang" names never returns from here: its line, with "hang" in
// place of the status, is journalled and the call sleeps for good, the simulated state held.
// One that "slow" names sleeps here for its ms, the simulated state held, its line marked
// "slow", then goes on as usual.
bool simfailed(nlohmann::ordered_json &line, const std::string &op, OSStatus *status);
bool simruns(const simproc *p);			// its output runs now; counts no query
int64_t simwake(const simproc *p);		// when running_after_ms has passed, ns on CLOCK_MONOTONIC
int64_t simnow(void);				// ns on CLOCK_MONOTONIC
AudioObjectID simnewid(void);			// a fresh id for a tap, device or live process
double simpace(double rate);			// frames per second a rate makes: 48000 for nonsense
std::string simcode(UInt32 code);		// a four-character code as text

// journal.mm: one line per Core Audio call, if VALDRUN_SIM_JOURNAL names a file.
void simjot(const nlohmann::ordered_json &line);

// tapdesc.mm
bool simistapdesc(id object);			// a CATapDescription
NSArray *simexcluded(CATapDescription *d);	// the process objects it leaves out

// coreaudio.mm
extern std::vector<simtap *> *simtaps;		// every tap made
nlohmann::ordered_json simline(const char *op);	// a journal line: op, then status
// Adds the reason to the line and gives back status.
OSStatus simmisuse(nlohmann::ordered_json &line, OSStatus status, const std::string &why);
// An object that is not there: '!obj', as a misuse, or noted as gone with the restart
// that took it, which is not the caller's fault.
OSStatus simunknown(nlohmann::ordered_json &line, AudioObjectID object, const std::string &why);
enum { kunknown, ksystem, kprocess, ktap, kdevice };
int simkind(AudioObjectID object);		// which of those the object is
// Sets the line's status, journals it and releases simmu.
OSStatus simdone(nlohmann::ordered_json &line, OSStatus status);

// device.mm
bool simisdevice(AudioObjectID object);		// a live aggregate device
double simrate(AudioObjectID device);		// what its 'nsrt' reads now
bool simalive(AudioObjectID device);		// what its 'livn' reads now
bool simgone(AudioObjectID object);		// a tap or device the server's restart took

// sound.mm
void simtables(void);				// makes the tables once, with simmu held
// Mixes the sounds of the cycle that begins at frame k0 into the buffers where left and
// right go (null for nowhere), the world's frames and channels, at the rate given.
void simmix(const std::vector<simsound> &mix, float *left, float *right, uint64_t k0, double rate);

// listen.mm, with simmu held
void simnotify(AudioObjectID object, AudioObjectPropertySelector selector);	// calls its listeners
void simforget(AudioObjectID object);		// drops the listeners of an object that is gone

// Statuses of a misuse.
enum : OSStatus {
	simparam = -50,			// a bad argument
	simbadobj = 0x216F626A,		// '!obj': no such object
	simwho = 0x77686F3F,		// 'who?': no such property here
	simbadsize = 0x2173697A,	// '!siz': wrong data size
	simnope = 0x6E6F7065,		// 'nope': not allowed in this state
};
