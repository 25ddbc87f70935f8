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

OSStatus
AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress *a,
    dispatch_queue_t q, AudioObjectPropertyListenerBlock b)
{
	ordered_json j = simline("AudioObjectAddPropertyListenerBlock");
	OSStatus st;

	simenter(j);
	jotear(object, a, q, j);
	if (simfailed("AudioObjectAddPropertyListenerBlock", &st))
		return simdone(j, st);
	if ((st = vetear(object, a, q, b, j)) != noErr)
		return simdone(j, st);
	if (findear(object, a->mSelector, q, b) != nullptr)
		return simdone(j, simmisuse(j, simnope, "this listener is already added"));
	ears->push_back(new simear{object, a->mSelector, q, b,
	    (AudioObjectPropertyListenerBlock)Block_copy(b), true});
	return simdone(j, noErr);
}

OSStatus
AudioObjectRemovePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress *a,
    dispatch_queue_t q, AudioObjectPropertyListenerBlock b)
{
	ordered_json j = simline("AudioObjectRemovePropertyListenerBlock");
	OSStatus st;

	simenter(j);
	jotear(object, a, q, j);
	if (simfailed("AudioObjectRemovePropertyListenerBlock", &st))
		return simdone(j, st);
	if ((st = vetear(object, a, q, b, j)) != noErr)
		return simdone(j, st);
	simear *e = findear(object, a->mSelector, q, b);
	if (e == nullptr)
		return simdone(j, simmisuse(j, simnope, "no such listener was added"));
	e->live = false;
	Block_release(e->block);
	e->block = nil;
	return simdone(j, noErr);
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
		if (e->live && e->object == object) {
			e->live = false;
			Block_release(e->block);
			e->block = nil;
		}
}
