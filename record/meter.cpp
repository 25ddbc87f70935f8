// Levels of what is recorded: the live meter, the all-zeros warning and the summary.
#include "record/record.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

int metertty;				// 1: redraw one line in place; 0: a plain line a second
int quiet;				// no meter at all

static double peak[2], sum[2];		// this period's peak and sum of squares, left and right
static uint64_t pn;			// frames in this period
static double tpeak[2], tsum[2];	// the same over the whole recording
static uint64_t total;			// frames recorded
static int nonzero;			// 1 once any sample was not zero
static int warned;			// the all-zeros warning was given
static int drawn;			// a meter line stands on the terminal

// Power as dBFS, "-inf" for silence.
static const char *
dbs(char *b, size_t size, double power)
{
	if (power <= 0)
		snprintf(b, size, "-inf");
	else
		snprintf(b, size, "%.1f", db(power));
	return b;
}

double
db(double power)
{
	return 10 * log10(power);
}

int
allzero(void)
{
	return !nonzero;
}

static void
elapsed(char *b, size_t size, uint64_t frames)
{
	double s = (double)frames / (double)rate;
	int m = (int)(s / 60);

	snprintf(b, size, "%d:%04.1f", m, s - 60.0 * m);
}

// cells for -60 to 0 dBFS of peak.
static void
bar(char *b, double pk, int cells)
{
	int n = pk > 0 ? (int)((db(pk * pk) + 60) * cells / 60) : 0;

	n = n < 0 ? 0 : n > cells ? cells : n;
	memset(b, '#', (size_t)n);
	memset(b + n, ' ', (size_t)(cells - n));
	b[cells] = '\0';
}

// Columns of the terminal on standard error.
static int
width(void)
{
	struct winsize ws;
	const char *c = getenv("COLUMNS");

	if (ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
		return ws.ws_col;
	return c != nullptr && atoi(c) > 0 ? atoi(c) : 80;
}

// The meter line on a terminal, within its width less one column, so that it never
// wraps and \r redraws it in place: the frame count goes first, then the bars
// narrow, then go; a terminal too narrow even for that gets the line cut.
static void
drawtty(const char *t, const char *lp, const char *lr, const char *rp, const char *rr)
{
	char fr[32], lb[21], rb[21], s[256];
	int w = width() - 1, cells = 20;
	int n = snprintf(s, sizeof s, "%s  L || %s pk %s rms  R || %s pk %s rms dBFS", t, lp, lr, rp, rr);

	snprintf(fr, sizeof fr, "  %llu frames", (unsigned long long)total);
	if (n + 2 * cells + (int)strlen(fr) > w)
		fr[0] = '\0';
	if (n + 2 * cells > w)
		cells = (w - n) / 2;
	if (cells >= 4) {
		bar(lb, peak[0], cells);
		bar(rb, peak[1], cells);
		n = snprintf(s, sizeof s, "%s%s  L |%s| %s pk %s rms  R |%s| %s pk %s rms dBFS",
		    t, fr, lb, lp, lr, rb, rp, rr);
	} else {
		n = snprintf(s, sizeof s, "%s  L %s pk %s rms  R %s pk %s rms dBFS", t, lp, lr, rp, rr);
	}
	fprintf(stderr, "\r%.*s\033[K", w < n ? (w > 0 ? w : 0) : n, s);
	drawn = 1;
}

static void
draw(void)
{
	char t[32], lp[16], lr[16], rp[16], rr[16];
	double m = pn ? (double)pn : 1;

	elapsed(t, sizeof t, total);
	dbs(lp, sizeof lp, peak[0] * peak[0]);
	dbs(lr, sizeof lr, sum[0] / m);
	dbs(rp, sizeof rp, peak[1] * peak[1]);
	dbs(rr, sizeof rr, sum[1] / m);
	if (metertty)
		drawtty(t, lp, lr, rp, rr);
	else
		fprintf(stderr, "valdrun-record: %s  %llu frames  L peak %s RMS %s  R peak %s RMS %s dBFS\n",
		    t, (unsigned long long)total, lp, lr, rp, rr);
	fflush(stderr);
}

// One line of the recorder's own, on a line of its own even while the meter stands.
void
say(const char *fmt, ...)
{
	va_list ap;

	meterclear();
	fputs("valdrun-record: ", stderr);
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fputc('\n', stderr);
	fflush(stderr);
}

void
meterclear(void)
{
	if (drawn)
		fputs("\r\033[K", stderr);
	drawn = 0;
}

// A new file: its levels and time start from nothing.
void
meterstart(void)
{
	for (int c = 0; c < 2; c++)
		peak[c] = sum[c] = tpeak[c] = tsum[c] = 0;
	pn = total = 0;
	nonzero = warned = 0;
}

// Counts n recorded frames into the levels; draws the meter each tenth of a second
// on a terminal, each second otherwise.
void
levels(const float *lr, size_t n)
{
	for (size_t i = 0; i < 2 * n; i++) {
		double v = lr[i];
		int c = (int)(i & 1);
		if (v != 0)
			nonzero = 1;
		if (fabs(v) > peak[c])
			peak[c] = fabs(v);
		sum[c] += v * v;
	}
	pn += n;
	total += n;
	if (!nonzero && !warned && total > 2 * (uint64_t)rate) {
		say("warning: the capture has been all zeros for 2 seconds: nothing is playing, "
		    "or on macOS the host lacks the System Audio Recording permission");
		warned = 1;
	}
	meter();
}

// Adds the period to the whole recording's levels and starts a new one.
static void
fold(void)
{
	for (int c = 0; c < 2; c++) {
		tpeak[c] = peak[c] > tpeak[c] ? peak[c] : tpeak[c];
		tsum[c] += sum[c];
		peak[c] = sum[c] = 0;
	}
	pn = 0;
}

void
meter(void)
{
	uint64_t period = metertty ? (uint64_t)rate / 10 : (uint64_t)rate;

	if (pn < (period ? period : 1))
		return;
	if (!quiet)
		draw();
	fold();
}

// dest names where the frames went.
void
summary(const char *dest)
{
	char t[32], lp[16], lr[16], rp[16], rr[16];
	double m = total ? (double)total : 1;

	fold();
	snprintf(t, sizeof t, "%.2f s", (double)total / (double)rate);
	dbs(lp, sizeof lp, tpeak[0] * tpeak[0]);
	dbs(lr, sizeof lr, tsum[0] / m);
	dbs(rp, sizeof rp, tpeak[1] * tpeak[1]);
	dbs(rr, sizeof rr, tsum[1] / m);
	say("recorded %s (%llu frames at %lld Hz) to %s; L peak %s RMS %s, R peak %s RMS %s dBFS; "
	    "host process objects left out: %llu",
	    t, (unsigned long long)total, (long long)rate, dest,
	    lp, lr, rp, rr, (unsigned long long)own);
}
