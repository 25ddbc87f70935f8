#!/bin/sh
# The macOS workflow's steps that run the tool, taken from the workflow as they stand and
# run here against the stand-in's tool and against tools and hosts that hang: each must
# end within its deadline, with everything it started gone.
# Usage: workflow.sh CASE WORKFLOW BINDIR
set -u
flow=${2-}
bin=${3-}
. "$(dirname "$0")/../../tests/lib.sh"
show="out"
mkdir runner bin

# Runs the workflow's steps NAME... in order in this folder, as the runner does (bash,
# with -o pipefail where the step names bash as its shell), RUNNER_TEMP shared between
# them; standard output and error in ./out, the status in rc. A step that does not end
# within 60 s is killed.
steps() {
	: >out
	for name in "$@"; do
		python3 - "$flow" "$name" >step.sh <<-'PY' || die "no step \"$name\" in the workflow"
		import sys, yaml
		steps = yaml.safe_load(open(sys.argv[1]))["jobs"]["build"]["steps"]
		step = [s for s in steps if s.get("name") == sys.argv[2]]
		if not step:
		    sys.exit(1)
		print("set -o pipefail" if step[0].get("shell") == "bash" else "")
		print(step[0]["run"])
		PY
		RUNNER_TEMP=$work/runner PATH="$work/bin:$PATH" timeout -s KILL 60 bash -e step.sh >>out 2>&1
		rc=$?
		[ "$rc" = 0 ] || return
	done
}

# The runner's list of audio devices, which no run changes here.
profiler() {
	cat >bin/system_profiler <<-'EOF'
	#!/bin/sh
	printf '"_name" : "Speakers",\n'
	EOF
	chmod +x bin/system_profiler
}

# A process that is neither running nor a zombie waiting to be collected.
gone() {
	[ ! -e "/proc/$1" ] || grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat"
}

# Each process whose PID is listed in ./pids is gone.
allgone() {
	[ -s pids ] || die "nothing was started"
	for p in $(cat pids); do
		gone "$p" || die "process $p ($(cat /proc/$p/cmdline | tr '\0' ' ')) still runs"
	done
}

case $case in
tap_real)
	# The stand-in's tool on a machine where nothing plays: both stops end it with status
	# 0, and the shell's PID, which plays nothing, makes the start fail with its line.
	world '{"clock":"fast"}'
	profiler
	mkdir build
	ln -s "$bin/valdrun-tap" build/valdrun-tap
	steps "Deadlines for the runs of the tool" "Run valdrun-tap on the runner"
	[ "$rc" = 0 ] || die "exit status $rc"
	grep -qx 'sigterm: [0-9]* frames, then status 0' out || die "no clean end on SIGTERM"
	grep -qx 'endofinput: [0-9]* frames, then status 0' out || die "no clean end at the end of input"
	grep -qx "noownsound: status 1: Valdrun's own sound output was not found, so the sound tap was not started. Press Start again." out ||
	    die "no failure without the host's sound"
	;;
tap_hangs)
	# A tool that streams its header and then heeds no stop: killed 10 s after SIGTERM.
	profiler
	mkdir build
	cat >build/valdrun-tap <<-EOF
	#!/bin/sh
	trap '' TERM
	echo \$\$ >>"$work/pids"
	printf '{"rate":48000,"own":0}\n'
	exec sleep 50
	EOF
	chmod +x build/valdrun-tap
	steps "Deadlines for the runs of the tool" "Run valdrun-tap on the runner"
	[ "$rc" = 1 ] || die "exit status $rc"
	grep -qxF '::error::sigterm: still running 10 s after it was asked to stop: killed' out ||
	    die "no line of the deadline"
	allgone
	;;
host_hangs)
	# A host that never ends, with a tool of its own that never ends: both killed at 20 s.
	mkdir build
	cat >build/valdrun-host <<-EOF
	#!/bin/sh
	echo \$\$ >>"$work/pids"
	sleep 50 &
	echo \$! >>"$work/pids"
	echo "header: 48000 Hz, 0 process objects left out"
	wait
	EOF
	chmod +x build/valdrun-host
	steps "Deadlines for the runs of the tool" "Run the Swift host against the tool"
	[ "$rc" = 1 ] || die "exit status $rc"
	grep -qxF 'header: 48000 Hz, 0 process objects left out' out || die "the host's output not shown"
	grep -qxF '::error::the Swift host still ran after 20 s: killed, with the tool' out ||
	    die "no line of the deadline"
	allgone
	;;
*)
	die "no case $case"
	;;
esac
