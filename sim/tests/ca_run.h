// Helpers for the Core Audio tests. The world is read once per process, so every test
// that calls Core Audio does so inside a death-test child (re-executed, "threadsafe"),
// which sets up its own world and journal, notes what it finds wrong with want(), and
// ends with finish(): exit status 0 when all held, else 1 with the findings on stderr.
#pragma once

#include "sim.h"

#include <CoreAudio/AudioHardwareTapping.h>
#include <CoreAudio/CATapDescription.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

inline std::string found;	// what the child found wrong
inline std::string worldpath;	// the child's world file
inline std::string jpath;	// the child's journal

inline void
want(bool ok, const std::string &what)
{
	if (!ok)
		found += what + "\n";
}

// The test process makes one folder for the files of all its children and removes it, with
// whatever is in it, when it exits: a child that dies before finish() (a world refused,
// a misuse) leaves nothing behind. Children find it in VALDRUN_CA_DIR.
inline std::string casdir;

inline void
rmcasdir(void)
{
	DIR *d = opendir(casdir.c_str());
	if (d == nullptr)
		return;
	for (struct dirent *e; (e = readdir(d)) != nullptr;)
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
			unlink((casdir + "/" + e->d_name).c_str());
	closedir(d);
	rmdir(casdir.c_str());
}

inline const char *
casfolder(void)
{
	const char *d = getenv("VALDRUN_CA_DIR");
	if (d != nullptr)
		return d;
	const char *tmp = getenv("TMPDIR");
	std::string p = std::string(tmp != nullptr ? tmp : "/tmp") + "/valdrun-ca-XXXXXX";
	if (mkdtemp(&p[0]) == nullptr)
		abort();
	casdir = p;
	setenv("VALDRUN_CA_DIR", p.c_str(), 1);
	atexit(rmcasdir);
	return getenv("VALDRUN_CA_DIR");
}

// Made before any test runs, in the test process itself.
inline const char *casmade = casfolder();

inline std::string
tempfile(const char *stem, const std::string &text)
{
	std::string p = std::string(casfolder()) + "/" + stem + "XXXXXX";
	int fd = mkstemp(&p[0]);
	if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size())
		abort();
	close(fd);
	return p;
}

// Starts the child's world (the default one when text is null) and its journal.
inline void
world(const char *text)
{
	if (text != nullptr) {
		worldpath = tempfile("ca_world", text);
		setenv("VALDRUN_SIM_WORLD", worldpath.c_str(), 1);
	} else {
		unsetenv("VALDRUN_SIM_WORLD");
	}
	jpath = tempfile("ca_journal", "");
	setenv("VALDRUN_SIM_JOURNAL", jpath.c_str(), 1);
}

inline std::vector<nlohmann::json>
journal(void)
{
	std::vector<nlohmann::json> r;
	std::ifstream f(jpath);
	std::string line;
	while (std::getline(f, line))
		r.push_back(nlohmann::json::parse(line));
	return r;
}

// The line of the call just made: the journal's last line of a call, past the events a
// device's thread may have written since; null when there is none.
inline nlohmann::json
lastcall(void)
{
	std::vector<nlohmann::json> j = journal();
	for (size_t i = j.size(); i-- > 0;)
		if (j[i].contains("op"))
			return j[i];
	return nullptr;
}

[[noreturn]] inline void
finish(void)
{
	if (!worldpath.empty())
		unlink(worldpath.c_str());
	if (!jpath.empty())
		unlink(jpath.c_str());
	if (write(2, found.data(), found.size()) < 0)
		_exit(2);
	_exit(found.empty() ? 0 : 1);
}

inline UInt32
q32(AudioObjectID object, AudioObjectPropertySelector sel, SInt32 *pid, OSStatus *st)
{
	AudioObjectPropertyAddress a = {sel, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
	UInt32 v = 0, size = 4;
	*st = AudioObjectGetPropertyData(object, &a, pid ? 4 : 0, pid, &size, &v);
	return v;
}

// A description leaving out the given process objects, with a fresh UUID.
inline CATapDescription *
tapdesc(std::vector<AudioObjectID> leave)
{
	NSMutableArray *a = [NSMutableArray array];
	for (AudioObjectID o : leave)
		[a addObject:@(o)];
	CATapDescription *d = [[CATapDescription alloc] initStereoGlobalTapButExcludeProcesses:a];
	[d setName:@"test"];
	[d setPrivate:YES];
	[d setMuteBehavior:CATapMutedWhenTapped];
	return d;
}

inline NSDictionary *
devdesc(CATapDescription *d)
{
	return @{
		@"name" : @"test tap",
		@"uid" : [[NSUUID UUID] UUIDString],
		@"private" : @YES,
		@"stacked" : @NO,
		@"tapautostart" : @YES,
		@"subdevices" : @[],
		@"taps" : @[ @{@"uid" : [[d UUID] UUIDString], @"drift" : @YES} ],
	};
}

inline std::string
dec(OSStatus st)
{
	char b[16];
	snprintf(b, sizeof b, "%d", (int)st);
	return b;
}
