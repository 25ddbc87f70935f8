// The start-up sequence and the state it fills in, one stage after another.
#include "lifecycle/tap.h"

#include <signal.h>

AudioObjectID sys;			// the Core Audio system object
std::vector<SInt32> pids;		// the PIDs on the command line
std::vector<AudioObjectID> mine;	// the host's process objects
CATapDescription *desc;			// what the tap captures
AudioObjectID tap;			// the process tap
AudioStreamBasicDescription fmt;	// the tap's stream format
UInt32 fsize;				// in/out size of the format query
AudioObjectPropertyAddress fad;		// address of the tap's format
NSDictionary *dev;			// the aggregate device description
AudioObjectID agg;			// the aggregate device
AudioObjectPropertyListenerBlock ear;	// hears the device's rate and life, the server's restart
int64_t rate;				// the header's rate in Hz: a whole number, at least 1
intptr_t cap;				// most frames taken per IO cycle
float *ring;				// the frames on their way from feed to the writer, 2 * ringn floats
int64_t ringn;				// frames the ring holds
std::atomic<int64_t> head;		// frames feed has put in the ring, ever
std::atomic<int64_t> tail;		// frames the writer has written out, ever
gap marks[nmarks];			// gaps in the device's time, from feed to the writer
std::atomic<int64_t> markin;		// marks feed has made, ever
std::atomic<int64_t> markout;		// marks the writer has taken on, ever
std::atomic<int> broke;			// 1 once the device's time broke: the stream ends
std::atomic<int> idle;			// 1 while the writer waits for frames
std::atomic<int> full;			// 1 while feed waits for room
dispatch_semaphore_t wake;		// the writer waits on it for frames
dispatch_semaphore_t room;		// feed waits on it for room
AudioDeviceIOProcID proc;		// feed's IO proc id, null until registered
dispatch_source_t term;			// the SIGTERM source
std::atomic<int> ending;		// 1 once an ending (stop(), lost(), broken(), the EPIPE exit) has begun
std::atomic<int> feeding;		// 1 while feed may put frames in the ring

void
start(int argc, char **argv)
{
	usage(argc, argv);
	sys = kAudioObjectSystemObject;
	pids = parse(argc, argv);
	mine = own();
	settle();
	decide();
	describe();
	maketap();
	readfmt();
	vet();
	makedev();
	hark();
	readrate();
	signal(SIGXFSZ, SIG_IGN);	// a file-size limit shows up as EFBIG, in the header's write too
	// A host that has the header may send SIGTERM while the device is still starting,
	// which can take long on a Mac: from the header on, it gets the orderly stop. The
	// source delivers on the main queue, so the stop runs once start-up is done.
	catchterm();
	header();
	signal(SIGPIPE, SIG_IGN);	// a vanished reader shows up as EPIPE in the writer
	alloc();
	spool();
	startio();
	dispatch_async(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), ^{
		watch();
	});
	dispatch_main();
}
