// What the parts of the stand-in tell one another; the tool never sees this.
#pragma once

#include <CoreAudio/CoreAudio.h>
#include <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <string>

// dispatch.mm
const char *simlabel(dispatch_queue_t q);		// the label the queue was created with
unsigned simqos(dispatch_queue_t q);			// its QoS class, QOS_CLASS_UNSPECIFIED if none
void simsync(dispatch_queue_t q, dispatch_block_t b);	// runs b on q and waits until it has returned
bool simqueue(dispatch_queue_t q);			// q is a queue this stand-in made
// Starts a thread of the stand-in: asynchronous signals stay blocked in it, so that
// they reach the tool's main thread or the signal source, never a stand-in thread.
void simthread(void (*fn)(void *), void *arg);

// foundation.mm: what the journal needs to see inside the tool's objects.
NSString *simstring(const char *utf8);		// a new string holding a copy of utf8
bool simisbool(NSNumber *n);			// made by numberWithBool: (or @YES, @NO)
std::string simjson(id object);			// a dictionary, array, string or number as JSON

// stand-in failures that are not the tool's fault (bad world file, journal unwritable):
// one message naming the file and the key on standard error, then exit status 97.
[[noreturn]] void simdie(const std::string &message);
