// The journal: one JSON line per Core Audio call, appended to the file
// VALDRUN_SIM_JOURNAL names, so that tests can see what the tool asked for.
#include "sim.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int jfd = -1;		// the journal, -1 when none is asked for
static const char *jpath;	// its path
static pthread_once_t jonce = PTHREAD_ONCE_INIT;

// Kept at 10 or above: a tool started with standard output closed must never
// write frames into the journal.
static void
jopen(void)
{
	jpath = getenv("VALDRUN_SIM_JOURNAL");
	if (jpath == nullptr)
		return;
	int fd = open(jpath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd >= 0 && fd < 10) {
		int hi = fcntl(fd, F_DUPFD_CLOEXEC, 10);
		close(fd);
		fd = hi;
	}
	if (fd < 0)
		simdie(std::string("valdrun sim: ") + jpath + ": cannot open the journal: " +
		    strerror(errno));
	jfd = fd;
}

// One write per line, so that lines from several threads never mix.
void
simjot(const nlohmann::ordered_json &line)
{
	pthread_once(&jonce, jopen);
	if (jfd < 0)
		return;
	std::string s = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
	ssize_t n;
	do
		n = write(jfd, s.data(), s.size());
	while (n < 0 && errno == EINTR);
	if (n != (ssize_t)s.size())
		simdie(std::string("valdrun sim: ") + jpath + ": cannot write the journal: " +
		    (n < 0 ? strerror(errno) : "short write"));
}
