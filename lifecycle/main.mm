// valdrun-tap: captures what the Mac plays, less the host's own sound, onto standard output.
#include "lifecycle/tap.h"

int
main(int argc, char **argv)
{
	start(argc, argv);
}
