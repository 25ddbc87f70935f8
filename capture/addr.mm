// Every property address the tool builds: global scope, main element.
#include "lifecycle/tap.h"

AudioObjectPropertyAddress
addr(AudioObjectPropertySelector selector)
{
	return AudioObjectPropertyAddress{selector, kAudioObjectPropertyScopeGlobal,
	    kAudioObjectPropertyElementMain};
}
