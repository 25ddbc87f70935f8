// The PIDs and the latency budget on the command line.
#include "lifecycle/tap.h"

#include <string.h>

static const char opt[] = "--latency-ms=";	// the budget's one argument

// An optional sign, then one or more ASCII digits, within the range of a 32-bit PID.
bool
pid(const char *arg, SInt32 *value)
{
	const char *p = arg;
	bool neg = false;
	int64_t n = 0;

	if (*p == '+' || *p == '-')
		neg = *p++ == '-';
	if (*p == '\0')
		return false;
	for (; *p != '\0'; p++) {
		if (*p < '0' || *p > '9')
			return false;
		n = n * 10 + (*p - '0');
		if (n > 2147483648LL)
			return false;
	}
	if (neg)
		n = -n;
	if (n > 2147483647LL)
		return false;
	*value = (SInt32)n;
	return true;
}

// Anything that is not a PID is skipped without a word.
std::vector<SInt32>
parse(int argc, char **argv)
{
	std::vector<SInt32> r;
	SInt32 v;

	for (int i = 1; i < argc; i++)
		if (pid(argv[i], &v))
			r.push_back(v);
	return r;
}

// The latency budget in ms, from --latency-ms=N, N a decimal number from 0 to maxlatency;
// deflatency without it. A bad value, or a second one, fails the start.
long
budget(int argc, char **argv)
{
	long ms = -1;

	for (int i = 1; i < argc; i++) {
		if (strncmp(argv[i], opt, sizeof opt - 1) != 0 && strcmp(argv[i], "--latency-ms") != 0)
			continue;
		const char *p = argv[i] + sizeof opt - 1;
		long n = 0;
		bool ok = strlen(argv[i]) > sizeof opt - 1 && ms < 0;
		for (; ok && *p != '\0'; p++) {
			n = n * 10 + (*p - '0');
			ok = *p >= '0' && *p <= '9' && n <= maxlatency;
		}
		if (!ok)
			fail("--latency-ms takes one whole number of milliseconds from 0 to 1000, once");
		ms = n;
	}
	return ms < 0 ? deflatency : ms;
}
