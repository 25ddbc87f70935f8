// Core Audio's process objects, their properties, and process taps. Every call is checked
// more strictly than the real platform does and leaves one line in the journal.
#include "sim.h"

#include <CoreAudio/AudioHardwareTapping.h>
#include <CoreAudio/CATapDescription.h>

#include <errno.h>
#include <signal.h>
#include <string.h>

using nlohmann::ordered_json;

std::vector<simtap *> *simtaps = new std::vector<simtap *>;	// every tap made

OSStatus
simmisuse(ordered_json &line, OSStatus status, const std::string &why)
{
	line["misuse"] = why;
	return status;
}

OSStatus
simunknown(ordered_json &line, AudioObjectID object, const std::string &why)
{
	if (!simgone(object))
		return simmisuse(line, simbadobj, why);
	line["gone"] = "the sound server restarted";
	return simbadobj;
}

ordered_json
simline(const char *op)
{
	ordered_json j;
	j["op"] = op;
	j["status"] = 0;
	return j;
}

OSStatus
simdone(ordered_json &j, OSStatus status)
{
	j["status"] = status;
	simjot(j);
	simleave();
	return status;
}

static simproc *
findproc(AudioObjectID object)
{
	for (simproc *p : *wprocs)
		if (p->object == object)
			return p;
	return nullptr;
}

static simtap *
findtap(AudioObjectID object)
{
	for (simtap *t : *simtaps)
		if (t->live && t->object == object)
			return t;
	return nullptr;
}

int
simkind(AudioObjectID object)
{
	if (object == kAudioObjectSystemObject)
		return ksystem;
	if (findproc(object) != nullptr)
		return kprocess;
	if (findtap(object) != nullptr)
		return ktap;
	if (simisdevice(object))
		return kdevice;
	return kunknown;
}

// The first process the PID names; an unlisted live one gets a new object that plays.
static AudioObjectID
translate(SInt32 pid)
{
	for (simproc *p : *wprocs)
		if (p->haspid && p->pid == pid)
			return p->id2ps++ >= p->appear ? p->object : kAudioObjectUnknown;
	if (!wlive || pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM))
		return kAudioObjectUnknown;
	simproc *p = new simproc();
	p->object = simnewid();
	p->haspid = true;
	p->pid = pid;
	p->running = true;
	p->sound = simsound{sndtone, 1000, 0.25};
	wprocs->push_back(p);
	return p->object;
}

// Answers one 'piro' query, which counts towards running_after.
static UInt32
askrunning(simproc *p)
{
	UInt32 r = simruns(p);

	p->piros += p->running;
	return r;
}

// What a device's 'nsrt' (a Float64) or 'livn' (a UInt32) reads.
static OSStatus
devprop(AudioObjectID object, AudioObjectPropertySelector sel, UInt32 *size, void *data, ordered_json &j)
{
	if (sel == kAudioDevicePropertyNominalSampleRate) {
		if (*size != sizeof(Float64))
			return simmisuse(j, simbadsize, "data size is not 8");
		Float64 r = simrate(object);
		memcpy(data, &r, sizeof r);
		j["value"] = r;		// null when not finite
		return noErr;
	}
	if (*size != 4)
		return simmisuse(j, simbadsize, "data size is not 4");
	UInt32 v = simalive(object);
	memcpy(data, &v, 4);
	j["value"] = v;
	return noErr;
}

static OSStatus
answer(AudioObjectID object, AudioObjectPropertySelector sel, UInt32 qsize, const void *q,
    UInt32 *size, void *data, ordered_json &j)
{
	int k = simkind(object);
	UInt32 v;

	if (k == kunknown)
		return simunknown(j, object, "unknown object");
	if (sel == kAudioHardwarePropertyTranslatePIDToProcessObject) {
		if (k != ksystem)
			return simmisuse(j, simwho, "'id2p' is a property of the system object only");
		if (qsize != 4 || q == nullptr)
			return simmisuse(j, simparam, "'id2p' takes the PID as a 4-byte qualifier");
	} else if (sel == kAudioProcessPropertyIsRunningOutput) {
		if (k != kprocess)
			return simmisuse(j, simwho, "'piro' is a property of process objects only");
	} else if (sel == kAudioTapPropertyFormat) {
		if (k != ktap)
			return simmisuse(j, simwho, "'tfmt' is a property of taps only");
	} else if (sel == kAudioDevicePropertyNominalSampleRate || sel == kAudioDevicePropertyDeviceIsAlive) {
		if (k != kdevice)
			return simmisuse(j, simwho, "'" + simcode(sel) + "' is a property of aggregate devices only");
	} else {
		return simmisuse(j, simwho, "a selector the stand-in does not know");
	}
	if (sel != kAudioHardwarePropertyTranslatePIDToProcessObject && (qsize != 0 || q != nullptr))
		return simmisuse(j, simparam, "a qualifier where none belongs");
	if (k == kdevice)
		return devprop(object, sel, size, data, j);
	if (sel == kAudioTapPropertyFormat) {
		if (*size != sizeof wfmt)
			return simmisuse(j, simbadsize, "data size is not 40");
		memcpy(data, &wfmt, sizeof wfmt);
		*size = sizeof wfmt;
		return noErr;
	}
	if (*size != 4)
		return simmisuse(j, simbadsize, "data size is not 4");
	if (sel == kAudioHardwarePropertyTranslatePIDToProcessObject) {
		SInt32 pid;
		memcpy(&pid, q, 4);
		v = translate(pid);
	} else {
		v = askrunning(findproc(object));
	}
	memcpy(data, &v, 4);
	j["value"] = v;
	return noErr;
}

OSStatus
AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress *a,
    UInt32 qsize, const void *q, UInt32 *size, void *data)
{
	ordered_json j = simline("AudioObjectGetPropertyData");
	OSStatus st;

	j["object"] = object;
	if (a != nullptr) {
		j["selector"] = simcode(a->mSelector);
		if (a->mSelector == kAudioHardwarePropertyTranslatePIDToProcessObject && qsize == 4 &&
		    q != nullptr) {
			SInt32 pid;
			memcpy(&pid, q, 4);
			j["qualifier"] = pid;
		}
	}
	simenter(j);
	if (simfailed(j, "AudioObjectGetPropertyData", &st))
		return simdone(j, st);
	if (a == nullptr)
		return simdone(j, simmisuse(j, simparam, "null property address"));
	if (simfailed(j, simcode(a->mSelector), &st))
		return simdone(j, st);
	if (size == nullptr || data == nullptr)
		return simdone(j, simmisuse(j, simparam, "null data size or data"));
	if (a->mScope != kAudioObjectPropertyScopeGlobal || a->mElement != kAudioObjectPropertyElementMain)
		return simdone(j, simmisuse(j, simwho, "scope not 'glob' or element not 0"));
	return simdone(j, answer(object, a->mSelector, qsize, q, size, data, j));
}

// What the journal shows of a description; false when it holds something not a number.
static bool
describe(CATapDescription *d, simtap *t, ordered_json &j)
{
	NSArray *excl = simexcluded(d);
	NSString *name = [d name];
	NSString *uuid = [[d UUID] UUIDString];
	bool ok = true;

	j["exclude"] = ordered_json::array();
	for (NSUInteger i = 0; excl != nil && i < [excl count]; i++) {
		id n = [excl objectAtIndex:i];
		if (![n isKindOfClass:[NSNumber class]]) {
			ok = false;
			continue;
		}
		t->exclude.push_back([(NSNumber *)n unsignedIntValue]);
		j["exclude"].push_back(t->exclude.back());
	}
	if (uuid != nil)
		t->uuid = [uuid UTF8String];
	j["uuid"] = uuid != nil ? ordered_json(t->uuid) : ordered_json(nullptr);
	j["name"] = name != nil ? ordered_json([name UTF8String]) : ordered_json(nullptr);
	j["private"] = [d isPrivate] != NO;
	j["mute"] = (int64_t)[d isMuted];
	return ok;
}

static OSStatus
maketap(CATapDescription *d, AudioObjectID *out, ordered_json &j)
{
	simtap t = {};
	OSStatus st;

	if (!simistapdesc(d))
		return simmisuse(j, simparam, "the description is not a CATapDescription");
	bool numbers = describe(d, &t, j);
	if (simfailed(j, "AudioHardwareCreateProcessTap", &st))
		return st;
	if (out == nullptr)
		return simmisuse(j, simparam, "null tap id pointer");
	if (!numbers)
		return simmisuse(j, simparam, "an excluded process is not an NSNumber");
	for (AudioObjectID o : t.exclude)
		if (findproc(o) == nullptr)
			return simmisuse(j, simbadobj, "excluded object " + std::to_string(o) +
			    " is not a process object");
	if (t.uuid.empty())
		return simmisuse(j, simparam, "the description has no UUID");
	for (simtap *o : *simtaps)
		if (o->live && o->uuid == t.uuid)
			return simmisuse(j, simnope, "a tap with this UUID exists");
	t.object = simnewid();
	t.live = true;
	simtaps->push_back(new simtap(t));
	*out = t.object;
	j["tap"] = t.object;
	return noErr;
}

OSStatus
AudioHardwareCreateProcessTap(CATapDescription *d, AudioObjectID *out)
{
	ordered_json j = simline("AudioHardwareCreateProcessTap");

	simenter(j);
	return simdone(j, maketap(d, out, j));
}

OSStatus
AudioHardwareDestroyProcessTap(AudioObjectID object)
{
	ordered_json j = simline("AudioHardwareDestroyProcessTap");
	OSStatus st;

	simenter(j);
	j["tap"] = object;
	if (simfailed(j, "AudioHardwareDestroyProcessTap", &st))
		return simdone(j, st);
	simtap *t = findtap(object);
	if (t == nullptr)
		return simdone(j, simunknown(j, object, "unknown tap"));
	if (t->held > 0)
		return simdone(j, simmisuse(j, simnope, "an aggregate device still carries the tap"));
	t->live = false;
	return simdone(j, noErr);
}
