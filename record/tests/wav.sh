#!/bin/sh
# End-to-end checks of the WAV file: its format and length, and the names and files it
# is written to, kept or refused.
# Usage: wav.sh CASE BINDIR FAKETAP
set -u
. "$(dirname "$0")/common.sh"

case $case in
wav_info)
	world '{"live_pids":true,"clock":"fast","processes":[{"sound":"tone:440"}]}'
	run -q --seconds 1 -o a.wav
	status 0
	[ "$(info a.wav -r)" = 48000 ] || die "rate $(info a.wav -r)"
	[ "$(info a.wav -c)" = 2 ] || die "channels $(info a.wav -c)"
	[ "$(info a.wav -e)" = "Floating Point PCM" ] || die "encoding $(info a.wav -e)"
	[ "$(info a.wav -b)" = 32 ] || die "bits $(info a.wav -b)"
	[ "$(info a.wav -s)" = 48000 ] || die "samples $(info a.wav -s)"
	[ "$(info a.wav -D)" = 1.000000 ] || die "duration $(info a.wav -D)"
	within "$(band a.wav 400-480)" 0.165 0.19 "440 Hz"
	;;
wav_rate)
	world '{"live_pids":true,"clock":"fast","format":{"rate":44100},"processes":[{"sound":"tone:440"}]}'
	run -q --seconds 0.5 -o a.wav
	status 0
	[ "$(info a.wav -r)" = 44100 ] || die "rate $(info a.wav -r)"
	[ "$(info a.wav -s)" = 22050 ] || die "samples $(info a.wav -s)"
	within "$(band a.wav 400-480)" 0.165 0.19 "440 Hz at 44100"
	;;
seconds)
	world "$counting"
	export VALDRUN_SIM_JOURNAL="$work/journal"
	run -q --seconds 2 -o c.wav
	status 0
	line "valdrun-record: the tool stopped cleanly"
	counter c.wav 58 96000
	grep -qE '"op": ?"AudioHardwareDestroyProcessTap"' journal || die "no teardown"
	;;
zeros)
	for p in denied granted; do
		world "{\"live_pids\":true,\"clock\":\"fast\",\"permission\":\"$p\",\"processes\":[{\"sound\":\"tone:440\"}]}"
		run -q --seconds 3 -o z.wav
		status 0
		if [ $p = denied ]; then
			says "warning: the capture has been all zeros for 2 seconds"
		elif grep -q "all zeros" err; then
			die "zeros warning with sound"
		fi
	done
	;;
fake_split)
	FAKETAP=split run -q --tap "$fake" --seconds 1 -o s.wav
	status 0
	counter s.wav 58 48000
	;;
wavnames)
	# The extension is .wav in any case; a name without one is taken as it is.
	for name in A.WAV b.Wav noext; do
		FAKETAP=split run -q --tap "$fake" --seconds 0.5 -o $name
		status 0
		counter $name 58 24000
	done
	;;
kept)
	# A tool that fails after its header leaves an existing file as it was; a recording
	# then replaces it.
	world '{"live_pids":true,"clock":"fast","fail":{"AudioDeviceStart":-1}}'
	printf 'old contents\n' >k.wav
	run -q -o k.wav
	status 2
	[ "$(cat k.wav)" = "old contents" ] || die "k.wav changed or gone"
	world "$counting"
	run -q --seconds 0.5 -o k.wav
	status 0
	counter k.wav 58 24000
	;;
node)
	# A device node, as /dev/null is to root: written to, never removed or replaced.
	if [ "$(id -u)" != 0 ]; then
		echo "skipped: mknod needs root"
		exit 77
	fi
	mknod null c 1 3 || die "mknod failed"
	for w in '{"live_pids":true,"clock":"fast","fail":{"AudioDeviceStart":-1}}|2' "$counting|0"; do
		world "${w%|*}"
		run -q --seconds 0.5 -o null
		status "${w##*|}"
		[ -c null ] || die "null is no longer a device node after status $rc"
	done
	;;
links)
	# Numbered files take the first free name: what is there already, a link to the
	# first file or to nothing included, stays as it was.
	export FAKETAP=plan FAKETAP_STARTS="$work/starts" FAKETAP_PLAN="48000:12000 44100:run"
	for kind in link dangling file; do
		rm -f starts* c*.wav
		[ $kind = link ] && ln -s c.wav c-2.wav
		[ $kind = dangling ] && ln -s gone.wav c-2.wav
		[ $kind = file ] && printf keep >c-2.wav
		run -q --tap "$fake" --seconds 0.5 -o c.wav
		status 0
		line "valdrun-record: the recording goes on in c-3.wav, at 44100 Hz"
		says "recorded 0.25 s (12000 frames at 48000 Hz) to c.wav;"
		counter c.wav 58 12000
		counter c-3.wav 58 11025
		if [ $kind = file ]; then
			[ "$(cat c-2.wav)" = keep ] || die "c-2.wav changed"
		else
			[ -L c-2.wav ] || die "$kind: c-2.wav is no longer a link"
			[ ! -e gone.wav ] || die "$kind: the link was followed"
		fi
	done
	;;
fsize)
	# A file size limit, as a full disk: the write fails partway, inside a frame.
	# limit|frames the file keeps (no file when the header does not fit)
	while IFS='|' read -r lim n; do
		# Standard error goes through a pipe, out of the limit's reach.
		FAKETAP=split python3 -c '
import resource, signal, subprocess, sys
def limit():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[1]),) * 2)
p = subprocess.run(sys.argv[2:], preexec_fn=limit, stderr=subprocess.PIPE)
open("err", "wb").write(p.stderr)
sys.exit(p.returncode)' "$lim" "$rec" -q --tap "$fake" -o f.wav
		rc=$?
		status 4
		line "valdrun-record: f.wav: File too large"
		if [ -z "$n" ]; then
			[ ! -e f.wav ] || die "f.wav left behind with $(wc -c <f.wav) bytes"
			continue
		fi
		line "valdrun-record: f.wav holds the $n frames ($(awk -v n="$n" 'BEGIN { printf "%.2f", n / 48000 }') s) written before the error"
		[ "$(wc -c <f.wav)" -eq $((58 + 8 * n)) ] || die "size $(wc -c <f.wav) for $n frames"
		[ "$(info f.wav -s)" = "$n" ] || die "header says $(info f.wav -s) frames, not $n"
		counter f.wav 58 "$n"
		! grep -q "recorded" err || die "a recording reported"
		rm -f f.wav
	done <<-'T'
	100003|12493
	400061|50000
	40|
	T
	;;
noseek)
	# Outputs that cannot seek are refused before anything is recorded.
	mkfifo fifo
	FAKETAP=split timeout -s KILL 20 "$rec" -q --tap "$fake" --seconds 1 -o fifo 2>err
	rc=$?
	status 4
	line "valdrun-record: fifo cannot seek, so a WAV file's sizes cannot be written there; -o - writes raw frames to standard output"
	{ FAKETAP=split timeout -s KILL 20 "$rec" -q --tap "$fake" --seconds 1 -o /dev/stdout 2>err; echo $? >st; } | cat >out
	rc=$(cat st)
	status 4
	line "valdrun-record: /dev/stdout cannot seek, so a WAV file's sizes cannot be written there; -o - writes raw frames to standard output"
	[ ! -s out ] || die "$(wc -c <out) bytes written to the pipe"
	# A terminal passes the first look and is refused once opened.
	FAKETAP=split timeout -s KILL 20 python3 -c '
import os, subprocess, sys
m, s = os.openpty()
p = subprocess.run(sys.argv[1:] + ["-o", os.ttyname(s)], stderr=open("err", "wb"))
with open("err", "ab") as f:
    f.write(b"tty %s\n" % os.ttyname(s).encode())
sys.exit(p.returncode)' "$rec" -q --tap "$fake" --seconds 1
	rc=$?
	status 4
	tty=$(sed -n 's/^tty //p' err)
	line "valdrun-record: $tty cannot seek, so a WAV file's sizes cannot be written there; -o - writes raw frames to standard output"
	! grep -q "recorded" err || die "a recording reported"
	;;
*)
	die "no case $case"
	;;
esac
