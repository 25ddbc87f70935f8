// The wake-ups of the ring and of the ending (stream/ring.h, stream/end.h), checked in every
// interleaving of their steps, in the order the code takes them. Each rule is one side that
// sleeps (raise its flag, look, wait, lower the flag) against one that wakes it (change what
// is looked at, take the flag down, signal if it was up). The writer's sleep for the latency
// budget has a deadline: past it the writer takes its flag back, and if feed took it first,
// waits for feed's signal; feed at a cycle's end looks at the flag before it takes it. Each step is found in the source
// of the function that takes it, so that a step moved in the code moves in the check: the
// model is the code's order, and every interleaving of it is run, with the atomics
// sequentially consistent as the code has them. A new rule is one more row of rules.
#include <gtest/gtest.h>

#include <ctype.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

enum kind {
	sraise,		// the sleeper raises its flag
	slook,		// it looks at what it waits for
	swait,		// it sleeps unless what it saw was there, until a signal
	stimed,		// the same, until a signal or its deadline
	stake,		// past the deadline, it takes the flag down, seeing whether it was up
	sagain,		// and if it was not, sleeps until the signal that is on its way
	slower,		// it lowers its flag
	wchange,	// the waker changes what the sleeper looks at
	wpeek,		// it looks at the flag, and goes on only if it is up
	wtake,		// it takes the flag down, seeing whether it was up
	wsignal,	// it signals if the flag was up
};

static const char *const kinds[] = {"raise", "look", "wait", "timed wait", "take back", "wait again", "lower",
    "change", "peek", "take", "signal"};

// A step as the code writes it: its kind and the text that takes it, found once in the
// function named, in the file named (from the source tree).
struct step {
	kind k;
	const char *file;
	const char *fn;
	const char *code;
};

// One wake-up: the sleeper's steps and the waker's, each side's functions in the order they
// run, the steps within a function in the order of the source.
struct rule {
	const char *name;
	std::vector<step> sleeper;
	std::vector<step> waker;
};

static const rule rules[] = {
	{"writer sleeps for frames",
	    {{sraise, "stream/ring.mm", "ringrest", "r->idle.store(ms > 0 ? 1 : 2)"},
		{slook, "stream/ring.mm", "ringrest", "r->head.load()"},
		{swait, "stream/ring.mm", "ringrest", "dispatch_semaphore_wait(r->wake"},
		{slower, "stream/ring.mm", "ringrest", "r->idle.store(0)"}},
	    {{wchange, "stream/ring.mm", "ringput", "r->head.store("},
		{wpeek, "stream/ring.mm", "ringdue", "r->idle.load()"},
		{wtake, "stream/ring.mm", "ringwake", "r->idle.exchange(0)"},
		{wsignal, "stream/ring.mm", "ringwake", "dispatch_semaphore_signal(r->wake)"}}},
	{"writer sleeps for the budget, with a deadline",
	    {{sraise, "stream/ring.mm", "ringrest", "r->idle.store(ms > 0 ? 1 : 2)"},
		{slook, "stream/ring.mm", "ringrest", "r->head.load()"},
		{stimed, "stream/ring.mm", "ringrest", "dispatch_semaphore_wait(r->wake"},
		{stake, "stream/ring.mm", "ringrest", "r->idle.exchange(0)"},
		{sagain, "stream/ring.mm", "ringrest", "d = DISPATCH_TIME_FOREVER"},
		{slower, "stream/ring.mm", "ringrest", "r->idle.store(0)"}},
	    {{wchange, "stream/ring.mm", "ringput", "r->head.store("},
		{wpeek, "stream/ring.mm", "ringdue", "r->idle.load()"},
		{wtake, "stream/ring.mm", "ringwake", "r->idle.exchange(0)"},
		{wsignal, "stream/ring.mm", "ringwake", "dispatch_semaphore_signal(r->wake)"}}},
	{"writer sleeps for a gap mark",
	    {{sraise, "stream/ring.mm", "ringrest", "r->idle.store(ms > 0 ? 1 : 2)"},
		{slook, "stream/ring.mm", "ringrest", "r->gapin.load()"},
		{swait, "stream/ring.mm", "ringrest", "dispatch_semaphore_wait(r->wake"},
		{slower, "stream/ring.mm", "ringrest", "r->idle.store(0)"}},
	    {{wchange, "stream/ring.mm", "ringgap", "r->gapin.store("},
		{wpeek, "stream/ring.mm", "ringdue", "r->idle.load()"},
		{wtake, "stream/ring.mm", "ringwake", "r->idle.exchange(0)"},
		{wsignal, "stream/ring.mm", "ringwake", "dispatch_semaphore_signal(r->wake)"}}},
	{"writer sleeps through a break",
	    {{sraise, "stream/ring.mm", "ringrest", "r->idle.store(ms > 0 ? 1 : 2)"},
		{slook, "stream/ring.mm", "ringrest", "r->broke.load()"},
		{swait, "stream/ring.mm", "ringrest", "dispatch_semaphore_wait(r->wake"},
		{slower, "stream/ring.mm", "ringrest", "r->idle.store(0)"}},
	    {{wchange, "stream/ring.mm", "ringbreak", "r->broke.store("},
		{wtake, "stream/ring.mm", "ringwake", "r->idle.exchange(0)"},
		{wsignal, "stream/ring.mm", "ringwake", "dispatch_semaphore_signal(r->wake)"}}},
	{"writer sleeps through the drain",
	    {{sraise, "stream/ring.mm", "ringrest", "r->idle.store(ms > 0 ? 1 : 2)"},
		{slook, "stream/ring.mm", "ringrest", "stop->load()"},
		{swait, "stream/ring.mm", "ringrest", "dispatch_semaphore_wait(r->wake"},
		{slower, "stream/ring.mm", "ringrest", "r->idle.store(0)"}},
	    {{wchange, "stream/writer.mm", "drain", "drainby.store("},
		{wtake, "stream/ring.mm", "ringwake", "r->idle.exchange(0)"},
		{wsignal, "stream/ring.mm", "ringwake", "dispatch_semaphore_signal(r->wake)"}}},
	{"feed waits for room",
	    {{sraise, "stream/ring.mm", "ringroom", "r->full.store(1)"},
		{slook, "stream/ring.mm", "ringroom", "r->tail.load()"},
		{swait, "stream/ring.mm", "ringroom", "dispatch_semaphore_wait(r->room"},
		{slower, "stream/ring.mm", "ringroom", "r->full.store(0)"}},
	    {{wchange, "stream/ring.mm", "ringtake", "r->tail.store("},
		{wtake, "stream/ring.mm", "ringtake", "r->full.exchange(0)"},
		{wsignal, "stream/ring.mm", "ringtake", "dispatch_semaphore_signal(r->room)"}}},
	{"feed let go by the ending",
	    {{sraise, "stream/ring.mm", "ringroom", "r->full.store(1)"},
		{slook, "stream/ring.mm", "ringroom", "stop->load() == 0 &&"},
		{swait, "stream/ring.mm", "ringroom", "dispatch_semaphore_wait(r->room"},
		{slower, "stream/ring.mm", "ringroom", "r->full.store(0)"}},
	    {{wchange, "stream/end.mm", "halt", "ending.exchange(1)"},
		{wtake, "stream/ring.mm", "letgo", "r->full.exchange(0)"},
		{wsignal, "stream/ring.mm", "letgo", "dispatch_semaphore_signal(r->room)"}}},
	{"the ending waits for feed",
	    {{sraise, "stream/end.mm", "halt", "waits.store(1)"},
		{slook, "stream/end.mm", "halt", "feeding.load()"},
		{swait, "stream/end.mm", "halt", "dispatch_semaphore_wait(fell"},
		{slower, "stream/end.mm", "halt", "waits.store(0)"}},
	    {{wchange, "stream/end.mm", "feedout", "feeding.store(0)"},
		{wtake, "stream/end.mm", "feedout", "waits.exchange(0)"},
		{wsignal, "stream/end.mm", "feedout", "dispatch_semaphore_signal(fell)"}}},
};

static void
PrintTo(const rule &r, std::ostream *os)
{
	*os << r.name;
}

static std::string
slurp(const std::string &file)
{
	std::ifstream f(std::string(SRC) + "/" + file);
	std::stringstream s;

	s << f.rdbuf();
	return s.str();
}

// The body of a function of the tool's style: its name at the start of a line, its braces
// at the start of theirs. Empty when it is not there.
static std::string
body(const std::string &file, const std::string &fn)
{
	std::string s = slurp(file);
	size_t at = s.find("\n" + fn + "(");
	size_t open = at == std::string::npos ? at : s.find("\n{", at);
	size_t close = open == std::string::npos ? open : s.find("\n}", open);

	return close == std::string::npos ? "" : s.substr(open, close - open);
}

// A side's steps in the code's order: its functions as the rule lists them, the steps within
// each by where the code has them. Adds to why what it cannot find once.
static std::vector<kind>
order(const std::vector<step> &side, std::string &why)
{
	std::vector<std::pair<std::pair<size_t, size_t>, kind>> at;
	std::vector<std::string> fns;

	for (const step &s : side) {
		std::string f = std::string(s.file) + " " + s.fn;
		if (fns.empty() || fns.back() != f)
			fns.push_back(f);
		std::string b = body(s.file, s.fn);
		size_t p = b.find(s.code);
		if (b.empty() || p == std::string::npos || b.find(s.code, p + 1) != std::string::npos)
			why += std::string(" \"") + s.code + "\" is not in " + f + " once;";
		at.push_back({{fns.size(), p}, s.k});
	}
	std::sort(at.begin(), at.end());
	std::vector<kind> v;
	for (auto &a : at)
		v.push_back(a.second);
	return v;
}

static std::string
names(const std::vector<kind> &v)
{
	std::string s;

	for (kind k : v)
		s += std::string(s.empty() ? "" : ", ") + kinds[k];
	return s;
}

// Where the two sides are and what they share.
struct state {
	size_t i = 0, j = 0;		// the sleeper's next step, the waker's
	bool flag = false;		// the sleeper's flag
	bool there = false;		// what the sleeper waits for has come
	bool seen = false;		// the sleeper saw it when it looked
	bool took = false;		// the waker took the flag down while it was up
	bool gone = false;		// the waker saw the flag down and went without a signal
	bool late = false;		// the sleeper's deadline came before a signal
	bool mine = false;		// and it took its flag down itself
	int tokens = 0;			// signals not yet waited for
	std::string trace;		// the steps so far
};

// Every interleaving from s on: "" when none of them leaves the sleeper asleep with what it
// waits for there and nobody left to wake it; else the steps of the first that does. A
// timed wait may also end by its deadline, at any moment it sleeps.
static std::string
explore(const std::vector<kind> &a, const std::vector<kind> &b, state s)
{
	kind at = s.i < a.size() ? a[s.i] : slower;
	bool blocked = s.i < a.size() && s.tokens == 0 &&
	    ((at == swait && !s.seen) || (at == sagain && s.late && !s.mine));
	std::vector<state> next;

	if (s.j == b.size() && (s.i == a.size() || blocked))
		return blocked ? s.trace + " - asleep for good" : "";
	if (s.i < a.size() && !blocked) {
		state t = s;
		t.i++;
		t.trace += std::string(" sleeper ") + kinds[at] + ";";
		switch (at) {
		case sraise: t.flag = true; break;
		case slook: t.seen = t.there; break;
		case swait: if (!t.seen) t.tokens--; break;
		case stimed:
			if (!t.seen) {
				state u = t;
				u.late = true;
				u.trace += " (its deadline);";
				next.push_back(u);
				if (t.tokens == 0)
					t.i = a.size() + 1;	// no signal to end it: only the deadline does
				else
					t.tokens--;
			}
			break;
		case stake: if (t.late) { t.mine = t.flag; t.flag = false; } break;
		case sagain: if (t.late && !t.mine) t.tokens--; break;
		case slower: t.flag = false; break;
		default: break;
		}
		if (t.i <= a.size())
			next.push_back(t);
	}
	if (s.j < b.size()) {
		state t = s;
		kind k = b[t.j++];
		t.trace += std::string(" waker ") + kinds[k] + ";";
		switch (k) {
		case wchange: t.there = true; break;
		case wpeek: t.gone = !t.flag; break;
		case wtake: if (!t.gone) { t.took = t.flag; t.flag = false; } break;
		case wsignal: if (!t.gone) t.tokens += t.took; break;
		default: break;
		}
		next.push_back(t);
	}
	for (const state &t : next) {
		std::string r = explore(a, b, t);
		if (!r.empty())
			return r;
	}
	return "";
}

class hand : public testing::TestWithParam<rule> {};

// The code's order loses no wake-up in any interleaving.
TEST_P(hand, no_lost_wakeup)
{
	const rule &r = GetParam();
	std::string why;
	std::vector<kind> a = order(r.sleeper, why);
	std::vector<kind> b = order(r.waker, why);

	ASSERT_EQ(why, "");
	EXPECT_EQ(explore(a, b, state()), "") << "sleeper: " << names(a) << "; waker: " << names(b);
}

INSTANTIATE_TEST_SUITE_P(hand, hand, testing::ValuesIn(rules),
    [](const testing::TestParamInfo<rule> &i) {
	    std::string s;
	    for (const char *p = i.param.name; *p != '\0'; p++)
		    s += isalnum((unsigned char)*p) ? *p : '_';
	    return s;
    });

// The check itself finds what it is there for: orders that lose a wake-up, and those that
// do not.
struct model {
	const char *name;
	std::vector<kind> sleeper, waker;
	bool loses;
};

static const model models[] = {
	{"as the code", {sraise, slook, swait, slower}, {wchange, wtake, wsignal}, false},
	{"looks before it raises", {slook, sraise, swait, slower}, {wchange, wtake, wsignal}, true},
	{"takes before it changes", {sraise, slook, swait, slower}, {wtake, wchange, wsignal}, true},
	{"no signal", {sraise, slook, swait, slower}, {wchange, wtake}, true},
	{"raises after the wait", {slook, swait, sraise, slower}, {wchange, wtake, wsignal}, true},
	{"peeks at the flag, as the code", {sraise, slook, swait, slower}, {wchange, wpeek, wtake, wsignal}, false},
	{"peeks before it changes", {sraise, slook, swait, slower}, {wpeek, wchange, wtake, wsignal}, true},
	{"a timed wait, as the code", {sraise, slook, stimed, stake, sagain, slower}, {wchange, wpeek, wtake, wsignal},
	    false},
	{"a timed wait, the waker's signal never sent", {sraise, slook, stimed, stake, sagain, slower},
	    {wchange, wpeek, wtake}, true},
	{"a timed wait with nothing coming, as the code", {sraise, slook, stimed, stake, sagain, slower}, {}, false},
	{"a timed wait that waits again before it takes its flag back, nothing coming",
	    {sraise, slook, stimed, sagain, stake, slower}, {}, true},
};

TEST(hand, finds_lost_wakeups)
{
	for (const model &m : models)
		EXPECT_EQ(!explore(m.sleeper, m.waker, state()).empty(), m.loses) << m.name;
}

// The model's atomics are sequentially consistent, as the code's are: the code names no
// weaker order.
TEST(hand, sequentially_consistent)
{
	for (const char *f : {"stream/ring.mm", "stream/end.mm", "stream/writer.mm", "stream/feed.mm"}) {
		std::string s = slurp(f);
		EXPECT_FALSE(s.empty()) << f;
		EXPECT_EQ(s.find("memory_order"), std::string::npos) << f;
	}
}
