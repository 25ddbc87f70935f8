// Aggregate devices and their IO procs: a started device runs a thread that, at each IO
// cycle's deadline, fills the input buffer list with its taps' mix (sound.mm) and runs the
// IO block synchronously on the block's queue.
#include "sim.h"

#include <Block.h>
#include <errno.h>
#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

using nlohmann::ordered_json;

struct simio {
	AudioObjectID device;		// the device it belongs to
	bool live;			// not yet destroyed
	dispatch_queue_t queue;		// where the block runs
	AudioDeviceIOBlock block;	// a copy, released at destroy
};

struct simdev {
	AudioObjectID object;		// its object id
	bool live;			// not yet destroyed
	bool autostart;			// its description asks for "tapautostart"
	std::vector<simtap *> taps;	// what it mixes
	simio *run;			// the proc started, null while stopped
	bool halt;			// the IO thread is to end
	bool done;			// the IO thread has ended
	pthread_cond_t cv;		// halt or done changed; times the clock
	AudioBufferList *in;		// the input list, made at the first start
	float *left;			// where the left mix goes in it, null for nowhere
	float *right;			// where the right mix goes, null for nowhere
	AudioBufferList out;		// an empty output list
	AudioTimeStamp ts;		// the cycle's time stamps
	double rate;			// frames per second of its clock and its tones, read each cycle
	double nominal;			// what its 'nsrt' reads
	bool dead;			// no longer alive: 'livn' reads 0, no cycle comes
	size_t change;			// the world's next rate change for it
	size_t jump;			// the world's next clock jump for it
	uint64_t frame;			// the next cycle's first frame: frames delivered or skipped
	uint64_t clock;			// frames of time since the first cycle: what the sample time counts
	int64_t shift;			// the sample time less the clock: its jumps, the pauses it stands through
	UInt32 got;			// frames the cycle under way holds
	size_t skip;			// the world's next skip or pause
	uint64_t over;			// frames skipped before the next cycle, not yet journalled
	int64_t heard;			// the cycle at which a late rate notification comes, -1 for none
	AudioBufferList *hollow;	// the input list with every data pointer null
	AudioBufferList none;		// a list without buffers
	AudioBufferList *list;		// what the cycle under way hands the block
	int64_t cycles;			// cycles delivered
	int64_t base;			// where this start's clock began, ns on CLOCK_MONOTONIC
	int64_t tick;			// the next cycle's place on that clock, in cycles
	std::vector<simsound> mix;	// what the cycle sums, in order
};

static std::vector<simdev *> *devs = new std::vector<simdev *>;	// every device made
static std::vector<simio *> *ios = new std::vector<simio *>;	// every IO proc made
static std::vector<AudioObjectID> *lost = new std::vector<AudioObjectID>;	// what the restart took
static bool restarted;			// the server has restarted

static AudioDeviceIOProcID
token(simio *io)
{
	return reinterpret_cast<AudioDeviceIOProcID>(io);
}

static simdev *
finddev(AudioObjectID object)
{
	for (simdev *d : *devs)
		if (d->live && d->object == object)
			return d;
	return nullptr;
}

bool
simisdevice(AudioObjectID object)
{
	return finddev(object) != nullptr;
}

double
simrate(AudioObjectID device)
{
	return finddev(device)->nominal;
}

bool
simalive(AudioObjectID device)
{
	return !finddev(device)->dead;
}

bool
simgone(AudioObjectID object)
{
	return std::count(lost->begin(), lost->end(), object) > 0;
}

static simio *
findio(simdev *d, AudioDeviceIOProcID p)
{
	for (simio *io : *ios)
		if (io->live && token(io) == p && io->device == d->object)
			return io;
	return nullptr;
}

static bool
kindof(id v, Class c)
{
	return v != nil && [v isKindOfClass:c];
}

static bool
isbool(id v)
{
	return kindof(v, [NSNumber class]) && simisbool(v);
}

// A tap entry of the device description; a reason when it is wrong.
static std::string
subtap(id e, std::vector<simtap *> *taps, OSStatus *st)
{
	*st = simparam;
	if (!kindof(e, [NSDictionary class]))
		return "a tap entry is not a dictionary";
	NSDictionary *t = e;
	NSArray *keys = [t allKeys];
	for (NSUInteger i = 0; i < [keys count]; i++) {
		id k = [keys objectAtIndex:i];
		if (!kindof(k, [NSString class]))
			return "a tap entry key is not a string";
		std::string s = [(NSString *)k UTF8String];
		id v = [t objectForKey:k];
		if (s == kAudioSubTapUIDKey ? !kindof(v, [NSString class]) :
		    s == kAudioSubTapDriftCompensationKey ? !isbool(v) : true)
			return "tap entry key \"" + s + "\" unknown or of the wrong type";
	}
	NSString *uid = [t objectForKey:@kAudioSubTapUIDKey];
	if (uid == nil)
		return "a tap entry without \"uid\"";
	for (simtap *p : *simtaps)
		if (p->live && p->uuid == [uid UTF8String]) {
			taps->push_back(p);
			return "";
		}
	*st = simnope;
	return std::string("no tap has the UUID ") + [uid UTF8String];
}

// Checks every key of the device description and collects its taps; a reason when wrong.
static std::string
vetdev(NSDictionary *d, std::vector<simtap *> *taps, OSStatus *st)
{
	NSArray *keys = [d allKeys];

	*st = simparam;
	for (NSUInteger i = 0; i < [keys count]; i++) {
		id k = [keys objectAtIndex:i];
		if (!kindof(k, [NSString class]))
			return "a key is not a string";
		std::string s = [(NSString *)k UTF8String];
		id v = [d objectForKey:k];
		if (s == kAudioAggregateDeviceNameKey || s == kAudioAggregateDeviceUIDKey) {
			if (!kindof(v, [NSString class]))
				return "\"" + s + "\" is not a string";
		} else if (s == kAudioAggregateDeviceIsPrivateKey || s == kAudioAggregateDeviceIsStackedKey ||
		    s == kAudioAggregateDeviceTapAutoStartKey) {
			if (!isbool(v))
				return "\"" + s + "\" is not a boolean number";
		} else if (s == kAudioAggregateDeviceSubDeviceListKey || s == kAudioAggregateDeviceTapListKey) {
			if (!kindof(v, [NSArray class]))
				return "\"" + s + "\" is not an array";
		} else {
			return "unknown key \"" + s + "\"";
		}
	}
	NSArray *subs = [d objectForKey:@kAudioAggregateDeviceSubDeviceListKey];
	NSArray *list = [d objectForKey:@kAudioAggregateDeviceTapListKey];
	for (NSUInteger i = 0; list != nil && i < [list count]; i++) {
		std::string why = subtap([list objectAtIndex:i], taps, st);
		if (!why.empty())
			return why;
	}
	*st = simnope;
	if (subs != nil && [subs count] != 0)
		return "there are no devices to aggregate";
	return "";
}

static simdev *
newdev(const std::vector<simtap *> &taps)
{
	simdev *d = new simdev();
	pthread_condattr_t ca;

	pthread_condattr_init(&ca);
	pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
	pthread_cond_init(&d->cv, &ca);
	pthread_condattr_destroy(&ca);
	d->object = simnewid();
	d->live = true;
	d->taps = taps;
	d->rate = wpace;
	d->nominal = wrate;
	d->heard = -1;
	for (simtap *t : taps)
		t->held++;
	devs->push_back(d);
	return d;
}

OSStatus
AudioHardwareCreateAggregateDevice(CFDictionaryRef desc, AudioObjectID *out)
{
	ordered_json j = simline("AudioHardwareCreateAggregateDevice");
	NSDictionary *d = (__bridge NSDictionary *)desc;
	std::vector<simtap *> taps;
	std::string why = "the description is not a dictionary";
	OSStatus st = simparam;

	simenter(j);	// the taps to look up are shared state
	if (kindof(d, [NSDictionary class]))
		why = vetdev(d, &taps, &st);
	// Only a description of the right types is sure to have a JSON form.
	if (why.empty() || st != simparam)
		j["description"] = ordered_json::parse(simjson(d));
	if (simfailed(j, "AudioHardwareCreateAggregateDevice", &st))
		return simdone(j, st);
	if (!why.empty())
		return simdone(j, simmisuse(j, st, why));
	if (out == nullptr)
		return simdone(j, simmisuse(j, simparam, "null device id pointer"));
	simdev *v = newdev(taps);
	NSNumber *as = [d objectForKey:@kAudioAggregateDeviceTapAutoStartKey];
	v->autostart = as != nil && [as boolValue];
	*out = v->object;
	j["device"] = v->object;
	return simdone(j, noErr);
}

static const char *
qosname(unsigned qos)
{
	switch (qos) {
	case 0x21: return "user-interactive";
	case 0x19: return "user-initiated";
	case 0x15: return "default";
	case 0x11: return "utility";
	case 0x09: return "background";
	default: return "unspecified";
	}
}

OSStatus
AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID *out, AudioObjectID device,
    dispatch_queue_t q, AudioDeviceIOBlock block)
{
	ordered_json j = simline("AudioDeviceCreateIOProcIDWithBlock");
	OSStatus st;

	simenter(j);
	j["device"] = device;
	bool ours = simqueue(q);
	if (ours) {
		const char *label = simlabel(q);
		j["queue"] = label != nullptr ? ordered_json(label) : ordered_json(nullptr);
		j["qos"] = qosname(simqos(q));
	}
	if (simfailed(j, "AudioDeviceCreateIOProcIDWithBlock", &st))
		return simdone(j, st);
	if (out == nullptr)
		return simdone(j, simmisuse(j, simparam, "null IO proc id pointer"));
	if (finddev(device) == nullptr)
		return simdone(j, simunknown(j, device, "unknown aggregate device"));
	if (!ours)
		return simdone(j, simmisuse(j, simparam, "not a dispatch queue"));
	if (block == nil)
		return simdone(j, simmisuse(j, simparam, "null IO block"));
	simio *io = new simio{device, true, q, (AudioDeviceIOBlock)Block_copy(block)};
	ios->push_back(io);
	*out = token(io);
	return simdone(j, noErr);
}

// The device's input list, and where in it the mix goes; other slots hold 7777.
static void
buffers(simdev *d)
{
	size_t stride = wchans > 1 ? wchans : 1;
	size_t n = (size_t)wfill * stride;
	size_t head = offsetof(AudioBufferList, mBuffers) + (size_t)wbufs * sizeof(AudioBuffer);

	d->in = (AudioBufferList *)calloc(1, head > sizeof(AudioBufferList) ? head : sizeof(AudioBufferList));
	d->hollow = (AudioBufferList *)calloc(1, head > sizeof(AudioBufferList) ? head : sizeof(AudioBufferList));
	if (d->in == nullptr || d->hollow == nullptr)
		simdie("valdrun sim: out of memory for the IO buffers");
	d->in->mNumberBuffers = wbufs;
	AudioBuffer *b = d->in->mBuffers;
	for (UInt32 i = 0; i < wbufs; i++) {
		b[i].mNumberChannels = wchans;
		b[i].mDataByteSize = (UInt32)(n * 4);
		if ((*wnull)[i])
			continue;
		float *f = (float *)malloc(n > 0 ? n * 4 : 4);
		if (f == nullptr)
			simdie("valdrun sim: out of memory for the IO buffers");
		float v = wdenied ? 0.0f : 7777.0f;
		for (size_t k = 0; k < n; k++)
			f[k] = v;
		b[i].mData = f;
	}
	memcpy(d->hollow, d->in, head);
	for (UInt32 i = 0; i < wbufs; i++)
		d->hollow->mBuffers[i].mData = nullptr;
	if (wbufs == 0)
		return;
	float *last = (float *)b[wbufs - 1].mData;
	if (wchans >= 2 && last != nullptr) {
		d->left = last + wchans - 2;
		d->right = last + wchans - 1;
	} else if (wchans < 2 && wbufs >= 2) {
		d->left = (float *)b[wbufs - 2].mData;
		d->right = last;
	} else if (wchans < 2) {
		d->left = last;
	}
}

static bool
excluded(simtap *t, AudioObjectID object)
{
	for (AudioObjectID o : t->exclude)
		if (o == object)
			return true;
	return false;
}

// What each tap mixes now: its running processes, in ascending id order.
static void
sources(simdev *d)
{
	d->mix.clear();
	for (simtap *t : d->taps)
		for (simproc *p : *wprocs)
			if (simruns(p) && !excluded(t, p->object))
				d->mix.push_back(p->sound);
}

// Host clock ticks of a moment on the monotonic clock: 24 MHz, as on Apple silicon, so
// 125 ns are 3 ticks.
static UInt64
ticks(int64_t ns)
{
	return (UInt64)ns / 125 * 3 + (UInt64)ns % 125 * 3 / 125;
}

UInt64
AudioGetCurrentHostTime(void)
{
	return ticks(simnow());
}

UInt64
AudioConvertHostTimeToNanos(UInt64 t)
{
	return t / 3 * 125 + t % 3 * 125 / 3;
}

UInt64
AudioConvertNanosToHostTime(UInt64 ns)
{
	return ticks((int64_t)ns);
}

// When cycle tick of this start is due: base + tick * frames / rate, computed afresh each
// time, so that the clock does not drift.
static int64_t
deadline(simdev *d, int64_t tick)
{
	double s = fmin((double)tick * wframes / d->rate, 1e9);

	return d->base + (int64_t)(s * 1e9);
}

static void
waituntil(simdev *d, int64_t ns)
{
	struct timespec at = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};

	while (!d->halt && pthread_cond_timedwait(&d->cv, &simmu, &at) != ETIMEDOUT)
		;
}

// With "tapautostart" and the world's "sound": no cycle until a tap mixes a process
// that runs. Starts by time are waited for to the moment; starts by query are looked
// for every 10 ms.
static void
awaitsound(simdev *d)
{
	for (;;) {
		sources(d);
		if (d->halt || !d->mix.empty())
			return;
		int64_t now = simnow(), at = now + 10000000;
		for (simtap *t : d->taps)
			for (simproc *p : *wprocs)
				if (p->running && !excluded(t, p->object) && simwake(p) > now)
					at = std::min(at, simwake(p));
		waituntil(d, at);
	}
}

// Every tap and aggregate device is gone at once, their IO threads end, and listeners of
// the system object's 'srst' hear of it.
static void
restart(void)
{
	ordered_json j;

	restarted = true;
	for (simdev *d : *devs) {
		if (!d->live)
			continue;
		d->live = false;
		d->halt = true;
		pthread_cond_broadcast(&d->cv);
		lost->push_back(d->object);
		simforget(d->object);
		for (simio *io : *ios)
			if (io->live && io->device == d->object)
				io->live = false;	// its block may be running on another device's thread
	}
	for (simtap *t : *simtaps)
		if (t->live) {
			t->live = false;
			lost->push_back(t->object);
		}
	j["event"] = "restart";
	simjot(j);
	simnotify(kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted);
}

// The frames skipped before the next cycle, by overloads of the clock and of the world,
// journalled as one overload: one gap between two delivered cycles.
static void
overloaded(simdev *d)
{
	ordered_json j;

	if (d->over == 0)
		return;
	j["event"] = "overload";
	j["device"] = d->object;
	j["frames"] = d->over;
	simjot(j);
	d->over = 0;
}

// The cycles of k pass without the device running: their deadlines, the sound's frames, the
// sample time unless it stands.
static void
skipped(simdev *d, const simskip &k)
{
	ordered_json j;
	uint64_t n = (uint64_t)k.cycles * wframes;

	d->tick += k.cycles;
	d->frame += n;
	d->clock += n;
	if (k.stands)
		d->shift -= (int64_t)n;
	if (!k.pause) {
		d->over += n;
		return;
	}
	overloaded(d);
	j["event"] = "pause";
	j["device"] = d->object;
	j["frames"] = n;
	j["sample"] = k.stands ? "stands" : "moves";
	simjot(j);
}

// What the world makes happen before the device delivers its next cycle, with simmu
// held: rate changes, jumps of its clock, its death, the server's restart. A new rate starts the clock
// afresh at this cycle's deadline, so that the cycles before keep their times.
static void
happen(simdev *d)
{
	while (!d->halt && d->change < wchanges->size() && (*wchanges)[d->change].cycle <= d->cycles) {
		ordered_json j;
		double r = (*wchanges)[d->change++].rate;
		d->base = deadline(d, d->tick);
		d->tick = 0;
		d->nominal = r;
		d->rate = simpace(r);
		j["event"] = "rate";
		j["device"] = d->object;
		j["rate"] = r;
		int64_t late = (*wchanges)[d->change - 1].late;
		if (late > 0)
			j["heard_after"] = late;
		simjot(j);
		d->heard = d->cycles + late;
	}
	if (!d->halt && d->heard >= 0 && d->cycles >= d->heard) {
		d->heard = -1;
		simnotify(d->object, kAudioDevicePropertyNominalSampleRate);
	}
	while (!d->halt && d->jump < wjumps->size() && (*wjumps)[d->jump].cycle <= d->cycles) {
		ordered_json j;
		int64_t f = (*wjumps)[d->jump++].frames;
		if (f < 0 && -f > d->shift + (int64_t)d->clock)
			f = -(d->shift + (int64_t)d->clock);
		d->shift += f;
		j["event"] = "jump";
		j["device"] = d->object;
		j["frames"] = f;
		simjot(j);
	}
	while (!d->halt && d->skip < wskips->size() && (*wskips)[d->skip].cycle <= d->cycles)
		skipped(d, (*wskips)[d->skip++]);
	overloaded(d);
	if (!d->halt && !d->dead && wdies >= 0 && d->cycles >= wdies) {
		ordered_json j;
		d->dead = true;
		j["event"] = "dies";
		j["device"] = d->object;
		simjot(j);
		simnotify(d->object, kAudioDevicePropertyDeviceIsAlive);
	}
	if (!d->halt && !restarted && wrestarts >= 0 && d->cycles >= wrestarts)
		restart();
}

// Jitter of a time stamp's field: the same for the same cycle and field, within ±wjitter
// frames.
static double
wobble(int64_t cycle, int field)
{
	uint64_t z = (uint64_t)cycle * 2 + (uint64_t)field + 0x9E3779B97F4A7C15ull;

	if (wjitter == 0)
		return 0;
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
	z ^= z >> 31;
	return wjitter * ((double)(z >> 11) / 0x1p53 * 2 - 1);
}

// A run of cycles without data begins.
static void
blanked(simdev *d, const simblank &b)
{
	ordered_json j;

	j["event"] = "dataless";
	j["device"] = d->object;
	j["cycles"] = b.cycles;
	j["frames"] = (uint64_t)b.cycles * wframes;
	j["buffers"] = b.none ? "none" : "null";
	j["stamps"] = b.zeroed ? "zeroed" : "valid";
	simjot(j);
}

// The first cycle of a clock that runs otherwise than its frames.
static void
clocked(simdev *d)
{
	ordered_json j;

	j["event"] = "time_stamps";
	j["device"] = d->object;
	j["ppm"] = wppm;
	j["jitter"] = wjitter;
	j["counted_at"] = wcount;
	j["vary"] = wvary;
	j["host_time"] = whosted;
	simjot(j);
}

// The cycle's time stamps and input list, as the world's "time_stamps", "untimed" and
// "dataless" make them. The sample time counts the clock's frames, at "counted_at" and
// "ppm"; a cycle holds "vary" frames fewer, then more, than its time step.
static void
stamp(simdev *d)
{
	double scale = (wcount > 0 ? wcount / d->rate : 1) * (1 + wppm / 1e6);
	int64_t at = deadline(d, d->tick) + (int64_t)(wobble(d->cycles, 1) * 1e9 / d->rate);
	size_t stride = wchans > 1 ? wchans : 1;

	memset(&d->ts, 0, sizeof d->ts);
	d->ts.mSampleTime = (Float64)(d->shift + (int64_t)d->clock) + (scale - 1) * (double)d->clock +
	    wobble(d->cycles, 0);
	d->ts.mHostTime = whosted ? ticks(at) : 0;
	d->ts.mRateScalar = 1.0;
	d->ts.mFlags = whosted ? kAudioTimeStampSampleHostTimeValid : kAudioTimeStampSampleTimeValid;
	// A time stamp without a valid sample time holds none a caller could take for one.
	if (wuntimed->count(d->cycles)) {
		d->ts.mSampleTime = NAN;
		d->ts.mFlags &= ~kAudioTimeStampSampleTimeValid;
	}
	d->got = wvary == 0 ? wframes : d->cycles % 2 ? wframes + wvary : wframes - wvary;
	for (UInt32 i = 0; i < wbufs; i++)
		d->in->mBuffers[i].mDataByteSize = (UInt32)(d->got * stride * 4);
	d->list = d->in;
	for (const simblank &b : *wblanks)
		if (d->cycles >= b.cycle && d->cycles < b.cycle + b.cycles) {
			d->list = b.none ? &d->none : d->hollow;
			if (b.zeroed)
				memset(&d->ts, 0, sizeof d->ts);
			if (d->cycles == b.cycle)
				blanked(d, b);
		}
	if (d->cycles == 0 && (wppm != 0 || wjitter != 0 || wcount != 0 || wvary != 0 || !whosted))
		clocked(d);
}

// Whether a next cycle is delivered, and at what rate; with simmu held. It waits for the
// cycle's deadline and is false once the device is halted. A device past the world's
// cycle limit stays started and delivers nothing.
static bool
due(simdev *d, double *rate)
{
	while (!d->halt && wcycles >= 0 && d->cycles >= wcycles)
		pthread_cond_wait(&d->cv, &simmu);
	happen(d);
	while (!d->halt && d->dead)
		pthread_cond_wait(&d->cv, &simmu);
	if (!wfast)
		waituntil(d, deadline(d, d->tick));
	if (d->halt)
		return false;
	*rate = d->rate;
	sources(d);
	stamp(d);
	return true;
}

// After a delivered cycle, with simmu held. A block that returned after the next
// deadline has made the device miss every cycle whose deadline has passed: they are
// skipped, not delivered late, and the frames they would have held are gone.
static void
advance(simdev *d)
{
	d->cycles++;
	d->frame += d->got;
	d->clock += wframes;
	d->tick++;
	if (wfast || wframes == 0)
		return;
	int64_t now = simnow();
	if (deadline(d, d->tick) >= now)
		return;
	int64_t skip = (int64_t)((double)(now - deadline(d, d->tick)) * d->rate / wframes / 1e9);
	while (skip > 0 && deadline(d, d->tick + skip) >= now)
		skip--;
	while (deadline(d, d->tick + skip + 1) < now)
		skip++;
	skip++;
	d->tick += skip;
	d->frame += (uint64_t)skip * wframes;
	d->clock += (uint64_t)skip * wframes;
	d->over += (uint64_t)skip * wframes;
}

// The device's IO thread: one cycle after another, each filled and handed to the IO block
// on this thread, as part of the block's queue.
static void
iothread(void *arg)
{
	simdev *d = (simdev *)arg;

	pthread_setname_np(pthread_self(), "sim-io");
	pthread_mutex_lock(&simmu);
	simio *io = d->run;
	if (d->autostart && wsound)
		awaitsound(d);
	d->base = simnow();
	d->tick = 0;
	double rate;
	while (due(d, &rate)) {
		uint64_t k = d->frame;
		pthread_mutex_unlock(&simmu);
		simmix(d->mix, d->left, d->right, k, rate);
		simcall(io->queue, ^{
			if (whook != nullptr)
				whook(1);
			io->block(&d->ts, d->list, &d->ts, &d->out, &d->ts);
			if (whook != nullptr)
				whook(0);
		});
		pthread_mutex_lock(&simmu);
		advance(d);
	}
	d->done = true;
	pthread_cond_broadcast(&d->cv);
	pthread_mutex_unlock(&simmu);
}

// With simmu held: returns once the IO thread has ended.
static void
halt(simdev *d)
{
	d->halt = true;
	pthread_cond_broadcast(&d->cv);
	while (!d->done)
		pthread_cond_wait(&d->cv, &simmu);
	d->run = nullptr;
}

// What the calls that name a device and one of its IO procs do first: take the lock,
// apply the world's failure, find both. Then what the call does, with simmu held.
static OSStatus
onproc(const char *op, AudioObjectID device, AudioDeviceIOProcID p,
    OSStatus (*does)(ordered_json &, simdev *, simio *))
{
	ordered_json j = simline(op);
	OSStatus st;

	simenter(j);
	j["device"] = device;
	if (simfailed(j, op, &st))
		return simdone(j, st);
	simdev *d = finddev(device);
	if (d == nullptr)
		return simdone(j, simunknown(j, device, "unknown aggregate device"));
	simio *io = findio(d, p);
	if (io == nullptr)
		return simdone(j, simmisuse(j, simnope, "not an IO proc of this device"));
	return simdone(j, does(j, d, io));
}

static OSStatus
start(ordered_json &j, simdev *d, simio *io)
{
	if (d->run != nullptr)
		return simmisuse(j, simnope, "the device is running");
	simtables();
	if (d->in == nullptr)
		buffers(d);
	d->run = io;
	d->halt = false;
	d->done = false;
	simthread(iothread, d);
	return noErr;
}

static OSStatus
stop(ordered_json &, simdev *d, simio *io)
{
	if (d->run == io)
		halt(d);
	return noErr;
}

static void
dropio(simio *io)
{
	io->live = false;
	Block_release(io->block);
	io->block = nil;
}

static OSStatus
destroy(ordered_json &j, simdev *d, simio *io)
{
	if (d->run != nullptr)
		return simmisuse(j, simnope, "the device is running");
	dropio(io);
	return noErr;
}

OSStatus
AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID p)
{
	return onproc("AudioDeviceStart", device, p, start);
}

OSStatus
AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID p)
{
	return onproc("AudioDeviceStop", device, p, stop);
}

OSStatus
AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID p)
{
	return onproc("AudioDeviceDestroyIOProcID", device, p, destroy);
}

OSStatus
AudioHardwareDestroyAggregateDevice(AudioObjectID device)
{
	ordered_json j = simline("AudioHardwareDestroyAggregateDevice");
	OSStatus st;

	simenter(j);
	j["device"] = device;
	if (simfailed(j, "AudioHardwareDestroyAggregateDevice", &st))
		return simdone(j, st);
	simdev *d = finddev(device);
	if (d == nullptr)
		return simdone(j, simunknown(j, device, "unknown aggregate device"));
	if (d->run != nullptr)
		halt(d);
	for (simio *io : *ios)
		if (io->live && io->device == device)
			dropio(io);
	for (simtap *t : d->taps)
		t->held--;
	d->live = false;
	return simdone(j, noErr);
}
