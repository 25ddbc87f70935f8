// Property listeners: blocks that a device's 'nsrt' and 'livn' and the system object's
// 'srst' call on the listener's queue when the world changes them.
#include "sim.h"

#include <Block.h>

using nlohmann::ordered_json;

struct simear {
	AudioObjectID object;				// what it listens to
	AudioObjectPropertySelector selector;		// which of its properties
	dispatch_queue_t queue;				// where the block runs
	AudioObjectPropertyListenerBlock given;		// the block as the caller passed it
	AudioObjectPropertyListenerBlock block;		// a copy, released at removal
	bool live;					// added and not yet removed
};

static std::vector<simear *> *ears = new std::vector<simear *>;	// every listener added

static simear *
findear(AudioObjectID object, AudioObjectPropertySelector sel, dispatch_queue_t q,
    AudioObjectPropertyListenerBlock b)
{
	for (simear *e : *ears)
		if (e->live && e->object == object && e->selector == sel && e->queue == q && e->given == b)
			return e;
	return nullptr;
}

// A removed listener, or one whose object is gone: its copy of the block goes.
static void
drop(simear *e)
{
	e->live = false;
	Block_release(e->block);
	e->block = nil;
}

// What both calls check, in the order a caller's mistakes are best told apart.
static OSStatus
vetear(AudioObjectID object, const AudioObjectPropertyAddress *a, dispatch_queue_t q,
    AudioObjectPropertyListenerBlock b, ordered_json &j)
{
	if (a == nullptr)
		return simmisuse(j, simparam, "null property address");
	if (a->mScope != kAudioObjectPropertyScopeGlobal || a->mElement != kAudioObjectPropertyElementMain)
		return simmisuse(j, simwho, "scope not 'glob' or element not 0");
	int k = simkind(object);
	if (k == kunknown)
		return simunknown(j, object, "unknown object");
	if (a->mSelector == kAudioDevicePropertyNominalSampleRate ||
	    a->mSelector == kAudioDevicePropertyDeviceIsAlive) {
		if (k != kdevice)
			return simmisuse(j, simwho, "'" + simcode(a->mSelector) +
			    "' is a property of aggregate devices only");
	} else if (a->mSelector == kAudioHardwarePropertyServiceRestarted) {
		if (k != ksystem)
			return simmisuse(j, simwho, "'srst' is a property of the system object only");
	} else {
		return simmisuse(j, simwho, "a selector the stand-in does not notify");
	}
	if (!simqueue(q))
		return simmisuse(j, simparam, "not a dispatch queue");
	if (b == nil)
		return simmisuse(j, simparam, "null listener block");
	return noErr;
}

static void
jotear(AudioObjectID object, const AudioObjectPropertyAddress *a, dispatch_queue_t q, ordered_json &j)
{
	j["object"] = object;
	if (a != nullptr)
		j["selector"] = simcode(a->mSelector);
	if (simqueue(q)) {
		const char *label = simlabel(q);
		j["queue"] = label != nullptr ? ordered_json(label) : ordered_json(nullptr);
	}
}

// Both calls: the line, the world's failures, the checks, then the addition or the removal.
static OSStatus
listener(const char *op, bool add, AudioObjectID object, const AudioObjectPropertyAddress *a,
    dispatch_queue_t q, AudioObjectPropertyListenerBlock b)
{
	ordered_json j = simline(op);
	OSStatus st;

	simenter(j);
	jotear(object, a, q, j);
	if (simfailed(j, op, &st))
		return simdone(j, st);
	if ((st = vetear(object, a, q, b, j)) != noErr)
		return simdone(j, st);
	simear *e = findear(object, a->mSelector, q, b);
	if (add && e != nullptr)
		return simdone(j, simmisuse(j, simnope, "this listener is already added"));
	if (!add && e == nullptr)
		return simdone(j, simmisuse(j, simnope, "no such listener was added"));
	if (add)
		ears->push_back(new simear{object, a->mSelector, q, b,
		    (AudioObjectPropertyListenerBlock)Block_copy(b), true});
	else
		drop(e);
	return simdone(j, noErr);
}

OSStatus
AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress *a,
    dispatch_queue_t q, AudioObjectPropertyListenerBlock b)
{
	return listener("AudioObjectAddPropertyListenerBlock", true, object, a, q, b);
}

OSStatus
AudioObjectRemovePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress *a,
    dispatch_queue_t q, AudioObjectPropertyListenerBlock b)
{
	return listener("AudioObjectRemovePropertyListenerBlock", false, object, a, q, b);
}

// Each listener's block runs later on its queue with the one address. The call holds its
// own reference to the block, so that a removal in between cannot free it: a notification
// already on its way may still arrive after the removal, which nothing on a Mac rules out.
void
simnotify(AudioObjectID object, AudioObjectPropertySelector sel)
{
	for (simear *e : *ears) {
		if (!e->live || e->object != object || e->selector != sel)
			continue;
		AudioObjectPropertyListenerBlock b = e->block;
		AudioObjectPropertyAddress a = {sel, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
		dispatch_async(e->queue, ^{
			b(1, &a);
		});
	}
}

void
simforget(AudioObjectID object)
{
	for (simear *e : *ears)
		if (e->live && e->object == object)
			drop(e);
}
