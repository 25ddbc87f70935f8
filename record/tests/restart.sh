#!/bin/sh
# End-to-end checks of the tool's failures and its status-75 endings: the lines said,
# and the fresh starts that go on in files of their own.
# Usage: restart.sh CASE BINDIR FAKETAP
set -u
. "$(dirname "$0")/common.sh"

case $case in
fail_lines)
	# fail key|status|the tool's line
	while IFS='|' read -r key st text; do
		world "{\"live_pids\":true,\"fail\":{\"$key\":$st}}"
		run -q --seconds 1 --exclude $$ -o f.wav
		status 2
		line "$text"
		[ "$(grep -cxF -- "$text" err)" = 1 ] || die "line shown more than once"
		line "valdrun-record: the tool failed to start (exit status 1)"
		[ ! -e f.wav ] || die "f.wav left behind after $key"
	done <<-'T'
	AudioHardwareCreateProcessTap|-50|The sound tap failed (error -50)
	tfmt|"!obj"|The sound tap's format failed (error 560947818)
	AudioHardwareCreateAggregateDevice|2147483648|The tap device failed (error -2147483648)
	AudioDeviceCreateIOProcIDWithBlock|1|The tap reader failed (error 1)
	AudioDeviceStart|-1|Starting the tap failed (error -1)
	piro|-1|Valdrun's own sound output was not found, so the sound tap was not started. Press Start again.
	T
	world '{"live_pids":true,"format":{"id":"aac "}}'
	run -q -o f.wav
	status 2
	line "The sound tap gives a format this app does not read"
	;;
notfound)
	# No excluded PID plays: the tool's line, then what it means here.
	world '{"clock":"fast"}'
	run -q --exclude 999999 --exclude 4242 -o n.wav
	status 2
	[ "$(cat err)" = "Valdrun's own sound output was not found, so the sound tap was not started. Press Start again.
valdrun-record: the tool failed to start (exit status 1)
valdrun-record: none of the processes given with --exclude (999999, 4242) played sound within 3 seconds, so the tool did not start" ] ||
	    die "not the tool's line and the recorder's"
	[ ! -e n.wav ] || die "n.wav left behind"
	;;
fake_header)
	# FAKETAP mode|status|a line of the recorder's
	while IFS='|' read -r mode st text; do
		FAKETAP=$mode run -q --tap "$fake" --seconds 1 -o h.wav
		status "$st"
		line "$text"
	done <<-'T'
	badheader|3|valdrun-record: not a valid stream header: "{\"rate\":48000,\"own\":x}\n"
	noheader|3|valdrun-record: the tool's output ended before its header was complete (received "{\"rate\":480"; exit status 0)
	exit|3|valdrun-record: the tool ended on its own (exit status 0)
	T
	;;
changed)
	# The tool ends with status 75 when the sound device changes or goes away.
	export FAKETAP=plan FAKETAP_STARTS="$work/starts"
	gone="The sound device changed its rate, so the capture stopped. Press Start again."
	again="valdrun-record: the tool ended with status 75; starting it again in"
	goes="valdrun-record: the recording goes on in"
	# Each fresh start goes on in a file of its own, at its own rate, until the
	# seconds are in, in all.
	FAKETAP_PLAN="48000:12000 44100:4410 16000:run" run -q --tap "$fake" --seconds 1 -o c.wav
	status 0
	[ "$(grep -cxF -- "$gone" err)" = 2 ] || die "the tool's line not shown once for each end"
	line "$again 0.5 s"
	line "$goes c-2.wav, at 44100 Hz"
	line "$again 1.0 s"
	line "$goes c-3.wav, at 16000 Hz"
	line "valdrun-record: the tool stopped cleanly"
	for f in c.wav:48000:12000 c-2.wav:44100:4410 c-3.wav:16000:10400; do
		IFS=: read -r name r n <<-E
		$f
		E
		[ "$(info "$name" -r)" = "$r" ] || die "$name: rate $(info "$name" -r), not $r"
		[ "$(info "$name" -s)" = "$n" ] || die "$name: $(info "$name" -s) frames, not $n"
		counter "$name" 58 "$n"
	done
	[ ! -e c-4.wav ] || die "c-4.wav made"
	rm -f starts* c*.wav
	# Raw frames cannot change their rate unseen: the recording ends there.
	FAKETAP_PLAN="48000:12000 48000:run" "$rec" -q --tap "$fake" -o - >raw 2>err
	rc=$?
	status 5
	line "$gone"
	line "valdrun-record: the tool ended with status 75: the sound device changed or went away; record again"
	counter raw 0 12000
	[ "$(cat starts)" = 1 ] || die "started $(cat starts) times"
	rm -f starts*
	# Fresh starts that bring no frames leave no files, and count as short runs.
	FAKETAP_PLAN="48000:12000 44100:0" run -q --tap "$fake" -o c.wav
	status 6
	line "$again 1.0 s"
	counter c.wav 58 12000
	[ ! -e c-2.wav ] || die "c-2.wav left behind with $(info c-2.wav -s) frames"
	[ "$(cat starts)" = 3 ] || die "started $(cat starts) times"
	rm -f starts* c*.wav
	# A fresh start that fails keeps what came before.
	FAKETAP_PLAN="48000:12000 fail" run -q --tap "$fake" -o c.wav
	status 2
	line "The tap device failed (error -50)"
	line "valdrun-record: the tool failed to start (exit status 1)"
	counter c.wav 58 12000
	[ ! -e c-2.wav ] || die "c-2.wav left behind"
	rm -f starts* c*.wav
	# A stop in the second file ends it as usual.
	FAKETAP_PLAN="48000:12000 44100:run" "$rec" -q --tap "$fake" -o c.wav 2>err &
	r=$!
	under_way c-2.wav
	sleep 0.3
	kill -TERM $r
	wait $r
	rc=$?
	status 0
	line "valdrun-record: the tool stopped cleanly"
	counter c.wav 58 12000
	n=$(info c-2.wav -s)
	within "$n" 4410 88200 "frames in c-2.wav"
	counter c-2.wav 58 "$n"
	;;
backoff)
	# A device that keeps failing: restarts wait 0.5 s, then twice as long each time,
	# and three runs in a row of less than 2 s each end the recording.
	export FAKETAP=plan FAKETAP_STARTS="$work/starts"
	again="valdrun-record: the tool ended with status 75; starting it again in"
	giveup="valdrun-record: giving up after 3 starts in a row that each ended with status 75 within 2 seconds of sound: the sound device keeps changing or going away; record again"
	# plan|exit status|the waits said, in order|the least gap between starts (s), in order
	while IFS='|' read -r plan st waits gaps; do
		rm -f starts* c*.wav
		FAKETAP_PLAN=$plan run -q --tap "$fake" -o c.wav
		status "$st"
		line "$giveup"
		[ "$(sed -n "s/^$again \(.*\) s$/\1/p" err | tr '\n' ' ')" = "$waits" ] ||
		    die "$plan: waits $(sed -n "s/^$again //p" err | tr '\n' ' '), not $waits"
		awk -v want="$gaps" 'NR > 1 { g[NR - 1] = $1 - t } { t = $1 }
			END { n = split(want, w, " "); if (n != NR - 1) exit 1
			for (i = 1; i <= n; i++) if (g[i] < w[i] - 0.05) exit 1 }' starts.log ||
		    die "$plan: starts at $(tr '\n' ' ' <starts.log), not $gaps s apart"
		n=$(cat starts)
		[ ! -e "c-$((n + 1)).wav" ] || die "$plan: more files than starts"
	done <<-'T'
	48000:512|6|0.5 1.0 |0.5 1.0
	48000:512 48000:96000 48000:512|6|0.5 0.5 1.0 2.0 |0.5 2.5 1.0 2.0
	T
	counter c-4.wav 58 512
	# A stop while it waits ends it at once, with the files so far kept. err is emptied
	# first: the background job opens it only once it runs, and until then the wait below
	# would find the line of the runs above and signal a recorder not yet started.
	rm -f starts* c*.wav
	: >err
	FAKETAP_PLAN="48000:512 48000:512 48000:run" "$rec" -q --tap "$fake" -o c.wav 2>err &
	r=$!
	await 10 "no \"$again 1.0 s\" after 10 s" grep -qxF "$again 1.0 s" err
	kill -TERM $r
	wait $r
	rc=$?
	status 0
	line "valdrun-record: stopped before the tool was started again"
	[ "$(cat starts)" = 2 ] || die "started $(cat starts) times"
	counter c.wav 58 512
	counter c-2.wav 58 512
	;;
newrate)
	# The real tool: its device changes rate after 2.1 s, and the start after that finds
	# the device at the new rate, as on a Mac. The wrapper hands the second start a
	# world of its own.
	# A real-time clock: a fast one would run on while the change is noticed.
	printf '%s\n' '{"rate_changes":[{"cycle":200,"rate":44100}],"processes":[{"sound":"tone:440"}]}' >first.json
	printf '%s\n' '{"clock":"fast","format":{"rate":44100},"processes":[{"sound":"tone:440"}]}' >second.json
	cat >tapw <<-E
	#!/bin/sh
	[ -e "$work/started" ] && VALDRUN_SIM_WORLD=$work/second.json
	: >"$work/started"
	export VALDRUN_SIM_WORLD
	exec "$tap" "\$@"
	E
	chmod +x tapw
	export VALDRUN_SIM_WORLD="$work/first.json"
	run -q --tap ./tapw --seconds 4 -o r.wav
	status 0
	line "valdrun-record: the tool ended with status 75; starting it again in 0.5 s"
	line "valdrun-record: the recording goes on in r-2.wav, at 44100 Hz"
	line "valdrun-record: the tool stopped cleanly"
	[ "$(info r.wav -r)" = 48000 ] || die "r.wav: rate $(info r.wav -r)"
	[ "$(info r-2.wav -r)" = 44100 ] || die "r-2.wav: rate $(info r-2.wav -r)"
	a=$(info r.wav -s)
	b=$(info r-2.wav -s)
	within "$a" 96000 120000 "frames at 48000 Hz"
	awk -v a="$a" -v b="$b" 'BEGIN { d = a / 48000 + b / 44100 - 4; exit !(d * d < 1 / 44100 ^ 2) }' ||
	    die "$a frames at 48000 Hz and $b at 44100 Hz are not 4 s"
	within "$(band r.wav 400-480)" 0.165 0.19 "440 Hz at 48000"
	within "$(band r-2.wav 400-480)" 0.165 0.19 "440 Hz at 44100"
	[ ! -e r-3.wav ] || die "r-3.wav made"
	;;
*)
	die "no case $case"
	;;
esac
