// Records a few seconds through ValdrunTap and says what came: the header, how many
// frames, the loudest sample, and how the tool ended.
// usage: valdrun-host [seconds [tool]]   (the tool defaults to valdrun-tap beside this program)
import Foundation
import os

// What the frames held so far: written by the tap's callbacks, read at the end.
struct Tally {
	var frames = 0
	var peak: Float = 0
}

func record(seconds: Double, tool: URL) {
	let tally = OSAllocatedUnfairLock(initialState: Tally())
	// A real app passes the PIDs of its own processes, and plays already when it starts the
	// tool; with none, nothing is left out and nothing is waited for.
	let tap = ValdrunTap(tool: tool, pids: [],
	    onHeader: { h in print("header: \(h.rate) Hz, \(h.own) process objects left out") },
	    onFrames: { f in
		tally.withLock { t in
			t.frames += f.count / 2
			for s in f {
				t.peak = max(t.peak, abs(s))
			}
		}
	    },
	    onRestart: { r in print("starting again in \(r.delay) s after: \(r.failure ?? "status 75")") },
	    onGiveUp: { g in print("gave up after \(g.runs) short runs") },
	    onEnd: { e in
		let t = tally.withLock { $0 }
		print("frames: \(t.frames), loudest sample: \(t.peak)")
		if let line = e.failure {
			print("failure: \(line)")
		}
		if let status = e.status {
			print("exit status \(status)")
		} else {
			print("ended by signal \(e.signal ?? 0)")
		}
		exit(e.status == 0 ? 0 : 1)
	    })
	tap.start()
	DispatchQueue.main.asyncAfter(deadline: .now() + seconds) { tap.stop(deadline: 3) }
}

let args = CommandLine.arguments
record(seconds: args.count > 1 ? Double(args[1]) ?? 3 : 3,
    tool: args.count > 2 ? URL(fileURLWithPath: args[2])
    : URL(fileURLWithPath: args[0]).deletingLastPathComponent().appendingPathComponent("valdrun-tap"))
dispatchMain()
