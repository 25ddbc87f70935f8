// pid() against a reference parser that shares none of its code: any string, same verdict.
#include "lifecycle/tap.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>

// Optional sign, one or more digits, and a value within 32 bits, held in 128-bit
// arithmetic that saturates, so that no length of digits can wrap it.
static bool
refpid(const char *s, long long *value)
{
	size_t i = 0;
	bool neg = false;
	__int128 n = 0;

	if (s[0] == '+' || s[0] == '-') {
		neg = s[0] == '-';
		i = 1;
	}
	if (s[i] == '\0')
		return false;
	for (; s[i] != '\0'; i++) {
		if (!(s[i] >= '0' && s[i] <= '9'))
			return false;
		if (n < ((__int128)1 << 40))
			n = n * 10 + (s[i] - '0');
	}
	if (neg)
		n = -n;
	if (n < -(__int128)2147483648 || n > (__int128)2147483647)
		return false;
	*value = (long long)n;
	return true;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string arg((const char *)data, size);	// the argument ends at its first NUL, as in argv
	long long want = 0;
	SInt32 got = 0x5a5a5a5a;			// must stay as it is when pid() refuses
	bool ok = refpid(arg.c_str(), &want);

	if (pid(arg.c_str(), &got) != ok) {
		fprintf(stderr, "pid(\"%s\") said %d, the reference %d\n", arg.c_str(), !ok, ok);
		abort();
	}
	if (ok ? got != want : got != 0x5a5a5a5a) {
		fprintf(stderr, "pid(\"%s\") gave %d, expected %lld\n", arg.c_str(), (int)got,
		    ok ? want : 0x5a5a5a5aLL);
		abort();
	}
	return 0;
}
