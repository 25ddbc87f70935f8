// Reading the tool's standard output: a header line of variable length, then
// 8-byte frames that reads may split anywhere.
#include "record/record.h"

#include <stdio.h>
#include <string.h>

int64_t rate;				// the header's rate, once the header is in
uint64_t own;				// the header's count of excluded host objects
int hdrdone;				// 1 once the header line has been read and checked
char hdrerr[256];			// what was wrong with the header, when gather failed

enum { HDRMAX = 64 };			// longer than any header the tool can write

static char hdr[HDRMAX];		// the header line so far
static size_t hlen;			// bytes in hdr
static char part[8];			// a frame that a read split
static size_t partn;			// bytes of it received, 0 to 7
static float chunk[2 * 4096];		// aligned copy of frames for the sink
static void (*sink)(const float *lr, size_t n);	// gets whole frames as they complete

// Begins a new stream whose frames go to fn.
void
streamstart(void (*fn)(const float *lr, size_t n))
{
	sink = fn;
	hdrdone = 0;
	hlen = 0;
	partn = 0;
	rate = 0;
	own = 0;
	hdrerr[0] = '\0';
}

// Writes p as a C string literal body into dst, so odd bytes show in an error.
void
quote(char *dst, size_t size, const char *p, size_t n)
{
	size_t o = 0;

	for (size_t i = 0; i < n && o + 5 < size; i++) {
		unsigned char c = (unsigned char)p[i];
		if (c == '\n')
			o += snprintf(dst + o, size - o, "\\n");
		else if (c == '"' || c == '\\')
			o += snprintf(dst + o, size - o, "\\%c", c);
		else if (c < 0x20 || c >= 0x7f)
			o += snprintf(dst + o, size - o, "\\x%02x", c);
		else
			dst[o++] = (char)c;
	}
	dst[o] = '\0';
}

// Reads decimal digits at *p without leading zeros; 0 when there are none or the
// value passes max.
static int
digits(const char **p, const char *end, uint64_t max, uint64_t *v)
{
	const char *s = *p;
	uint64_t n = 0;

	if (s == end || *s < '0' || *s > '9')
		return 0;
	if (*s == '0' && s + 1 < end && s[1] >= '0' && s[1] <= '9')
		return 0;
	for (; s < end && *s >= '0' && *s <= '9'; s++) {
		if (n > (max - (uint64_t)(*s - '0')) / 10)
			return 0;
		n = n * 10 + (uint64_t)(*s - '0');
	}
	*p = s;
	*v = n;
	return 1;
}

static int
lit(const char **p, const char *end, const char *s)
{
	size_t n = strlen(s);

	if ((size_t)(end - *p) < n || memcmp(*p, s, n) != 0)
		return 0;
	*p += n;
	return 1;
}

// Checks a whole header line, its line feed included: {"rate":R,"own":N}\n with R
// a signed and N an unsigned decimal. Sets rate and own, or hdrerr.
int
parsehdr(const char *line, size_t len)
{
	const char *p = line, *end = line + len;
	uint64_t r, n;
	int neg = 0;
	char q[4 * HDRMAX + 1];

	if (!lit(&p, end, "{\"rate\":"))
		goto bad;
	if (p < end && *p == '-') {
		neg = 1;
		p++;
	}
	if (!digits(&p, end, neg ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX, &r) ||
	    !lit(&p, end, ",\"own\":") || !digits(&p, end, UINT64_MAX, &n) ||
	    !lit(&p, end, "}\n") || p != end)
		goto bad;
	rate = neg ? (int64_t)(0 - r) : (int64_t)r;
	own = n;
	return 0;
bad:
	quote(q, sizeof q, line, len);
	snprintf(hdrerr, sizeof hdrerr, "not a valid stream header: \"%s\"", q);
	return -1;
}

// Hands whole frames at p to the sink through the aligned chunk.
static void
whole(const char *p, size_t n)
{
	while (n > 0) {
		size_t k = n < 4096 ? n : 4096;
		memcpy(chunk, p, 8 * k);
		sink(chunk, k);
		p += 8 * k;
		n -= k;
	}
}

// Takes the next n bytes of the tool's standard output, however the reads split it.
// Returns -1 once the header turns out wrong (hdrerr says how), else 0.
int
gather(const char *p, size_t n)
{
	while (!hdrdone && n > 0) {
		char c = *p++;
		n--;
		hdr[hlen++] = c;
		if (c == '\n') {
			if (parsehdr(hdr, hlen) < 0)
				return -1;
			hdrdone = 1;
		} else if (hlen == HDRMAX) {
			char q[4 * HDRMAX + 1];
			quote(q, sizeof q, hdr, hlen);
			snprintf(hdrerr, sizeof hdrerr, "no stream header line within %d bytes: \"%s\"",
			    HDRMAX, q);
			return -1;
		}
	}
	if (partn > 0 && n > 0) {
		size_t k = 8 - partn < n ? 8 - partn : n;
		memcpy(part + partn, p, k);
		partn += k;
		p += k;
		n -= k;
		if (partn < 8)
			return 0;
		whole(part, 1);
		partn = 0;
	}
	whole(p, n / 8);
	memcpy(part, p + n / 8 * 8, n % 8);
	partn = n % 8;
	return 0;
}

// What arrived of an unfinished header, for the message when the stream ends early.
size_t
hdrsofar(const char **p)
{
	*p = hdr;
	return hlen;
}
