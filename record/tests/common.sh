# What the recorder's end-to-end scripts share, sourced by each after set -u: their
# arguments (CASE BINDIR FAKETAP), tests/lib.sh, and the checks and waits below.
# valdrun-tap and valdrun-record are started through pipes as the host starts them,
# their output read back by sox.
tap=${2-}/valdrun-tap
rec=${2-}/valdrun-record
fake=${3-}
. "$(dirname "$0")/../../tests/lib.sh"
unset FAKETAP
show=err

# Runs the recorder with stderr to ./err and its status in rc.
run() {
	"$rec" "$@" 2>err
	rc=$?
}

status() {
	[ "$rc" = "$1" ] || die "exit status $rc, wanted $1"
}

# A whole line of the recorder's standard error.
line() {
	grep -qxF -- "$1" err || die "no line: $1"
}

# Part of a line of the recorder's standard error.
says() {
	grep -qF -- "$1" err || die "nothing says: $1"
}

# RMS amplitude of FILE's left channel between LO and HI Hz (LO-HI).
band() {
	sox "$1" -n remix 1 sinc -t 20 "$2" stat 2>&1 | awk '/RMS +amplitude/ { print $3 }'
}

within() {
	awk -v x="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(x != "" && x >= lo && x <= hi) }' ||
	    die "$4: ${1:-nothing} is not within $2 to $3"
}

# FILE holds, from byte OFFSET on, exactly FRAMES frames of the counter k, -k, each at its
# place; in a world on the real-time clock, which a loaded machine can make skip, silence
# (bits 0) may hold a frame's place.
counter() {
	skips=0
	[ -n "${VALDRUN_SIM_WORLD-}" ] && ! grep -q '"clock": *"fast"' "$VALDRUN_SIM_WORLD" && skips=1
	python3 - "$@" $skips <<'PY' || die "$1 does not hold the counter"
import struct, sys
path, off, n, skips = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
d = open(path, "rb").read()[off:]
if len(d) != 8 * n:
    sys.exit("%d bytes, wanted %d" % (len(d), 8 * n))
v = struct.unpack("<%df" % (2 * n), d)
u = struct.unpack("<%dI" % (2 * n), d)
for k in range(n):
    if skips and u[2 * k] == 0 and u[2 * k + 1] == 0:
        continue
    if v[2 * k] != float(k % 2**24) or v[2 * k + 1] != -float(k % 2**24):
        sys.exit("frame %d is %r, %r" % (k, v[2 * k], v[2 * k + 1]))
PY
}

# sox --i field of FILE.
info() {
	sox --i "$2" "$1" 2>/dev/null
}

# The pid of NAME, a child of PID, once it runs.
childof() {
	i=0
	while [ $i -lt 100 ]; do
		for c in $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
			[ "$(cat "/proc/$c/comm" 2>/dev/null)" = "$2" ] && { echo "$c"; return; }
		done
		sleep 0.1
		i=$((i + 1))
	done
	die "no $2 under $1"
}

# Runs the command after SECS and WHAT until it succeeds, for SECS seconds at most; then
# fails the test with WHAT.
await() {
	await_n=$(($1 * 100)) await_what=$2
	shift 2
	i=0
	until "$@"; do
		[ $i -lt $await_n ] || die "$await_what"
		sleep 0.01
		i=$((i + 1))
	done
}

# FILE holds more than a WAV header.
frames_in() {
	[ "$(wc -c 2>/dev/null <"$1" || echo 0)" -gt 58 ]
}

# Waits until FILE holds frames: the recording is under way.
under_way() {
	await 10 "$1 holds no frames after 10 s" frames_in "$1"
}

# Waits until the recorder's standard error has a line that begins with TEXT.
told() {
	await 20 "no line \"$1\" after 20 s" grep -qF -- "$1" err
}

# Waits until the stand-in's journal FILE has the device started.
started() {
	await 10 "no AudioDeviceStart in $1 after 10 s" grep -qs '"AudioDeviceStart"' "$1"
}

tones='"processes":[{"sound":"tone:440:0.25"},{"sound":"tone:660:0.125"}'
counting='{"live_pids":true,"clock":"fast","processes":[{"sound":"counter"}]}'
