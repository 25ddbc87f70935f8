// The PIDs on the command line.
#include "lifecycle/tap.h"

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
