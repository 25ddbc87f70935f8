// The pipe's own limit: writes the same bytes valdrun-tap writes per 16384-frame cycle,
// one write per chunk, until the reader goes away.
#include <signal.h>
#include <string.h>
#include <unistd.h>

static char chunk[8 * 16384];	// one cycle of frames

int
main(void)
{
	signal(SIGPIPE, SIG_IGN);
	memset(chunk, 0, sizeof chunk);
	while (write(1, chunk, sizeof chunk) >= 0)
		;
	return 0;
}
