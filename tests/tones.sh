#!/bin/sh
# The demo's verdict (scripts/tones) and picture (scripts/mark) on recordings made here:
# synthesised by sox, or recorded from the stand-in by valdrun-record with and without the
# host's tone. Usage: tones.sh CASE SCRIPTS BINDIR
set -u
scripts=${2-}
bin=${3-}
. "$(dirname "$0")/lib.sh"
show=said

# A 32-bit float stereo WAV of LENGTH with each of the sines (Hz:peak) on both channels.
synth() {
	out=$1 len=$2
	shift 2
	sines= mix=
	i=1
	for t in "$@"; do
		sines="$sines sine ${t%%:*}"
		mix="$mix${mix:+,}${i}v${t#*:}"
		i=$((i + 1))
	done
	sox -r 48000 -c $# -n -e floating-point -b 32 -c 2 "$out" synth "$len" $sines remix "$mix" "$mix" ||
	    die "sox cannot make $out"
}

# Runs the verdict on FILE; its exit status in rc, its lines in ./said.
verdict() {
	python3 "$scripts/tones" "$1" >said 2>&1
	rc=$?
}

status() {
	[ "$rc" = "$1" ] || die "exit status $rc, wanted $1"
}

# The line of one tone says SEEN, and both channels' levels are within LO to HI dBFS.
tone() {
	l=$(grep "^ *$1 Hz " said) || die "no line for $1 Hz"
	echo "$l" | grep -q " $2 " || die "$1 Hz not $2: $l"
	echo "$l" | awk -v lo="$3" -v hi="$4" '{ exit !($3 >= lo && $3 <= hi && $4 >= lo && $4 <= hi) }' ||
	    die "$1 Hz not within $3 to $4 dBFS: $l"
}

# Records SECONDS with valdrun-record from the world given; this shell stands for the host,
# and with live PIDs its own process plays 1000 Hz.
record() {
	printf '%s\n' "$1" >world.json
	VALDRUN_SIM_WORLD=$work/world.json "$bin/valdrun-record" -q --exclude $$ --seconds "$2" -o rec.wav 2>err ||
	    { cat err >&2; die "valdrun-record failed"; }
}

apps='{"sound":"tone:440"},{"sound":"tone:660"}'

case $case in
apps)
	# Loud tones right next to the one that must be absent: none of them leaks into its figure.
	synth a.wav 4 440:0.5 660:0.5
	verdict a.wav
	status 0
	tone 440 present -6.1 -5.9
	tone 660 present -6.1 -5.9
	tone 1000 absent -999 -120
	grep -q "^check passed" said || die "no verdict line"
	;;
neighbour)
	# A loud tone 10 Hz from the host's and off the bins: the figure at 1000 Hz is 1000 Hz alone.
	synth n.wav 4 440:0.25 660:0.25 990.3:0.5
	verdict n.wav
	status 0
	tone 1000 absent -999 -90
	;;
right)
	# The host's tone in one channel only is not absent.
	sox -r 48000 -c 3 -n -e floating-point -b 32 -c 2 r.wav synth 4 sine 440 sine 660 sine 1000 \
	    remix 1v0.25,2v0.25 1v0.25,2v0.25,3v0.25 || die "sox cannot make r.wav"
	verdict r.wav
	status 1
	grep -q "^ *1000 Hz  *-[0-9.inf]*  *-12.0 dBFS  unclear .*WRONG" said || die "1000 Hz in the right channel not told"
	;;
host)
	synth h.wav 4 440:0.25 660:0.25 1000:0.25
	verdict h.wav
	status 1
	tone 1000 present -12.2 -11.9
	grep -q "^ *1000 Hz .*WRONG" said || die "1000 Hz not marked wrong"
	grep -q "^check FAILED" said || die "no verdict line"
	;;
missing)
	# An app's tone missing fails the check as much as the host's tone present.
	synth m.wav 4 440:0.25 1000:0.002
	verdict m.wav
	status 1
	tone 660 absent -999 -120
	tone 1000 unclear -54.1 -53.8
	;;
between)
	# 192600 samples: 1765.5 cycles of 440 Hz, 2648.25 of 660 Hz.
	synth b.wav 192600s 440:0.25 660:0.25
	verdict b.wav
	status 0
	tone 440 present -12.1 -11.9
	tone 660 present -12.1 -11.9
	;;
unreadable)
	printf 'RIFF\0\0\0\0WAVEjunk' >j.wav
	verdict j.wav
	status 2
	verdict nothing.wav
	status 2
	sox -n -r 48000 -b 16 -c 2 p.wav synth 1 sine 440 vol 0.5 || die "sox cannot make p.wav"
	verdict p.wav
	status 2
	grep -q "not 32-bit float" said || die "16-bit file not refused by name"
	;;
recorded)
	# The stand-in's default world, on a fast clock and at 44.1 kHz: the host's own
	# 1000 Hz is left out.
	record "{\"live_pids\":true,\"clock\":\"fast\",\"format\":{\"rate\":44100},\"processes\":[$apps]}" 2
	verdict rec.wav
	status 0
	tone 440 present -12.1 -11.9
	tone 660 present -12.1 -11.9
	tone 1000 absent -999 -120
	;;
kept)
	# A third app plays 1000 Hz: no PID names it, so the tap keeps it.
	record "{\"live_pids\":true,\"clock\":\"fast\",\"processes\":[$apps,{\"sound\":\"tone:1000\"}]}" 2
	verdict rec.wav
	status 1
	tone 1000 present -12.1 -11.9
	;;
mark)
	# The picture: a dashed line on the 1 kHz row, each decimal point on the baseline, the
	# plot otherwise as sox drew it.
	synth s.wav 4 440:0.25 660:0.25
	sox s.wav -n remix 1 rate 4k spectrogram -x 800 -y 400 -t "0.25 kHz" -o s.png || die "no spectrogram"
	cp s.png before.png
	python3 "$scripts/mark" s.png 1000 2000 || die "mark failed"
	python3 - "$scripts/mark" before.png s.png <<'PY' || die "the picture is not marked as it should be"
import importlib.machinery, sys
mark = importlib.machinery.SourceFileLoader("mark", sys.argv[1]).load_module()
_, old = mark.load(sys.argv[2])
plte, rows = mark.load(sys.argv[3])
left, upper, lower, right = mark.frame(rows)
cyan = len(plte) // 3 - 1
if tuple(plte[3 * cyan:]) != (0, 255, 255):
    sys.exit("no cyan in the palette")
# 1000 of 2000 Hz: the middle one of the plot's 400 rows, counted from 0 Hz at the bottom.
y = lower - 1 - 200
on = [x for x in range(left + 1, right) if rows[y][x] == cyan]
if not 300 <= len(on) <= 420 or len(on) == right - left - 1:
    sys.exit("row %d: %d cyan pixels, not a dashed line" % (y, len(on)))
if any(v == cyan for r in rows[:y] + rows[y + 1:] for v in r):
    sys.exit("cyan off the 1 kHz row")
w, h = len(rows[0]), len(rows)
def dots(rows):
    return {(x, yy) for yy in range(2, h - 2) for x in range(2, w - 2)
        if rows[yy][x] != 0 and not (left <= x <= right and upper <= yy <= lower) and mark.dot(rows, x, yy)}
# Each point of "0.25" and of the axes' labels, 3 rows lower: on the digits' baseline.
if len(dots(old)) < 20:
    sys.exit("only %d points before: the labels are not as this test knows them" % len(dots(old)))
if dots(rows) != {(x, yy + 3) for x, yy in dots(old)}:
    sys.exit("the points did not all move down 3 rows")
for yy in range(upper, lower + 1):
    if yy != y and old[yy][left:right + 1] != rows[yy][left:right + 1]:
        sys.exit("plot row %d changed" % yy)
PY
	;;
*)
	die "no case $case"
	;;
esac
