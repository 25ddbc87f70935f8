// Property queries: 'id2p', 'piro' and 'tfmt' answers, their counters, and every misuse.
#include "ca_run.h"

#include <string.h>
#include <sys/wait.h>

using testing::ExitedWithCode;

static const char *qworld = R"({
	"processes": [
		{"pid": 4242, "object": 300, "running_after": 2},
		{"pid": 4343, "appears_after": 1, "running": false},
		{"object": 500, "sound": "counter"}
	],
	"format": {"rate": 44100, "id": "lpcm", "flags": 41, "bits": 32, "channels": 6}
})";

enum : UInt32 { thetap = 0xFFFFFFFF };	// stands for the tap the test makes

struct query {
	const char *what;
	AudioObjectID object;
	AudioObjectPropertySelector sel;
	UInt32 scope;
	UInt32 element;
	UInt32 qsize;		// the qualifier's size; it points at pid unless qnull
	SInt32 pid;
	bool qnull;
	UInt32 size;		// the data size passed in
	int nulls;		// 1: null address, 2: null data size, 4: null data
	OSStatus status;	// what the call returns
	UInt32 value;		// what it writes, on success, for 'id2p' and 'piro'
};

static const UInt32 G = kAudioObjectPropertyScopeGlobal;
static const UInt32 ID2P = kAudioHardwarePropertyTranslatePIDToProcessObject;
static const UInt32 PIRO = kAudioProcessPropertyIsRunningOutput;
static const UInt32 TFMT = kAudioTapPropertyFormat;

// In order: the counters of 'id2p' and 'piro' carry from one row to the next.
static const query queries[] = {
	{"id2p of a listed PID", 1, ID2P, G, 0, 4, 4242, false, 4, 0, 0, 300},
	{"id2p before the object appears", 1, ID2P, G, 0, 4, 4343, false, 4, 0, 0, 0},
	{"id2p once it has appeared", 1, ID2P, G, 0, 4, 4343, false, 4, 0, 0, 100},
	{"id2p of an unlisted PID without live_pids", 1, ID2P, G, 0, 4, 1, false, 4, 0, 0, 0},
	{"first piro before running", 300, PIRO, G, 0, 0, 0, true, 4, 0, 0, 0},
	{"second piro before running", 300, PIRO, G, 0, 0, 0, true, 4, 0, 0, 0},
	{"third piro runs", 300, PIRO, G, 0, 0, 0, true, 4, 0, 0, 1},
	{"piro of a process that never runs", 100, PIRO, G, 0, 0, 0, true, 4, 0, 0, 0},
	{"piro of an unnamed app", 500, PIRO, G, 0, 0, 0, true, 4, 0, 0, 1},
	{"piro of the system object", 1, PIRO, G, 0, 0, 0, true, 4, 0, simwho, 0},
	{"id2p of a process object", 300, ID2P, G, 0, 4, 4242, false, 4, 0, simwho, 0},
	{"id2p without a qualifier", 1, ID2P, G, 0, 0, 0, true, 4, 0, simparam, 0},
	{"id2p with a null qualifier", 1, ID2P, G, 0, 4, 0, true, 4, 0, simparam, 0},
	{"id2p with a 2-byte qualifier", 1, ID2P, G, 0, 2, 4242, false, 4, 0, simparam, 0},
	{"id2p with 8 bytes of data", 1, ID2P, G, 0, 4, 4242, false, 8, 0, simbadsize, 0},
	{"piro with a qualifier", 300, PIRO, G, 0, 4, 4242, false, 4, 0, simparam, 0},
	{"piro with 2 bytes of data", 300, PIRO, G, 0, 0, 0, true, 2, 0, simbadsize, 0},
	{"output scope", 300, PIRO, 0x6F757470, 0, 0, 0, true, 4, 0, simwho, 0},
	{"element 1", 300, PIRO, G, 1, 0, 0, true, 4, 0, simwho, 0},
	{"unknown object", 77, PIRO, G, 0, 0, 0, true, 4, 0, simbadobj, 0},
	{"unknown selector", 1, 0x61626364, G, 0, 0, 0, true, 4, 0, simwho, 0},
	{"tfmt of a process object", 300, TFMT, G, 0, 0, 0, true, 40, 0, simwho, 0},
	{"tfmt with 39 bytes", thetap, TFMT, G, 0, 0, 0, true, 39, 0, simbadsize, 0},
	{"tfmt with a qualifier", thetap, TFMT, G, 0, 4, 4242, false, 40, 0, simparam, 0},
	{"piro of the tap", thetap, PIRO, G, 0, 0, 0, true, 4, 0, simwho, 0},
	{"null address", 300, PIRO, G, 0, 0, 0, true, 4, 1, simparam, 0},
	{"null data size", 300, PIRO, G, 0, 0, 0, true, 4, 2, simparam, 0},
	{"null data", 300, PIRO, G, 0, 0, 0, true, 4, 4, simparam, 0},
	{"tfmt of the tap", thetap, TFMT, G, 0, 0, 0, true, 40, 0, 0, 0},
};

static void
ask(AudioObjectID tap, const query &q)
{
	AudioObjectPropertyAddress a = {q.sel, q.scope, q.element};
	unsigned char data[48];
	UInt32 size = q.size;
	AudioObjectID o = q.object == thetap ? tap : q.object;

	memset(data, 0xA5, sizeof data);
	OSStatus st = AudioObjectGetPropertyData(o, q.nulls & 1 ? nullptr : &a, q.qsize,
	    q.qnull ? nullptr : &q.pid, q.nulls & 2 ? nullptr : &size, q.nulls & 4 ? nullptr : data);
	std::string w = std::string(q.what) + ": ";
	want(st == q.status, w + "status " + dec(st));
	if (st != 0) {
		bool untouched = true;
		for (unsigned char c : data)
			untouched = untouched && c == 0xA5;
		want(untouched && size == q.size, w + "data written on failure");
	} else if (q.sel == TFMT) {
		AudioStreamBasicDescription f;
		memcpy(&f, data, sizeof f);
		want(size == 40, w + "size not 40");
		want(f.mSampleRate == 44100 && f.mFormatID == kAudioFormatLinearPCM && f.mFormatFlags == 41 &&
		    f.mBitsPerChannel == 32 && f.mChannelsPerFrame == 6 && f.mBytesPerFrame == 24 &&
		    f.mBytesPerPacket == 24 && f.mFramesPerPacket == 1 && f.mReserved == 0, w + "wrong format");
		want(data[40] == 0xA5, w + "wrote past 40 bytes");
	} else {
		UInt32 v;
		memcpy(&v, data, 4);
		want(v == q.value, w + "value " + std::to_string(v));
		want(data[4] == 0xA5, w + "wrote past 4 bytes");
	}
	std::vector<nlohmann::json> lines = journal();
	want(!lines.empty(), w + "nothing journalled");
	if (lines.empty())
		return;
	const nlohmann::json &j = lines.back();
	want(j["op"] == "AudioObjectGetPropertyData" && j["status"] == st && j["object"] == o,
	    w + "journal " + j.dump());
	want(j.contains("misuse") == (st != 0), w + "journal misuse " + j.dump());
	want(q.nulls & 1 ? !j.contains("selector") : j["selector"] == simcode(q.sel), w + "journal selector");
	bool qual = q.sel == ID2P && !(q.nulls & 1) && q.qsize == 4 && !q.qnull;
	want(qual ? j["qualifier"] == q.pid : !j.contains("qualifier"), w + "journal qualifier " + j.dump());
	bool value = st == 0 && q.sel != TFMT;
	want(value ? j["value"] == q.value : !j.contains("value"), w + "journal value " + j.dump());
}

static void
queryall(void)
{
	world(qworld);
	AudioObjectID tap = 0;
	want(AudioHardwareCreateProcessTap(tapdesc({300}), &tap) == 0, "no tap");
	for (const query &q : queries)
		ask(tap, q);
	want(journal().size() == 1 + sizeof queries / sizeof queries[0], "not one journal line a call");
	finish();
}

TEST(CaQuery, AnswersCountersAndMisuse)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(queryall(), ExitedWithCode(0), "^$");
}

// An unlisted live PID gets one object for good; a dead or impossible PID gets none.
static void
live(void)
{
	world(R"({"live_pids": true, "processes": [{"pid": 4242, "appears_after": 5}]})");
	pid_t dead = fork();
	if (dead == 0)
		_exit(0);
	waitpid(dead, nullptr, 0);
	OSStatus st;
	SInt32 pids[] = {getpid(), getpid(), dead, 0, -1, 4242};
	UInt32 want_[] = {1000, 1000, 0, 0, 0, 0};
	for (size_t i = 0; i < 6; i++) {
		UInt32 o = q32(1, ID2P, &pids[i], &st);
		want(st == 0 && o == want_[i], "id2p of " + std::to_string(pids[i]) + " gave " +
		    std::to_string(o));
	}
	want(q32(1000, PIRO, nullptr, &st) == 1 && st == 0, "a live object is not running");
	finish();
}

TEST(CaQuery, LivePids)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(live(), ExitedWithCode(0), "^$");
}
