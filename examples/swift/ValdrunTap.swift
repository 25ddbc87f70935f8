// A minimal host for valdrun-tap in Swift: starts it with Foundation's Process and Pipe,
// reads its header, hands out the frames as they come, stops it, and starts it again after
// a pause when it ends with status 75.
import Foundation

// Sendable by confinement: every stored variable below is read and written on queue only,
// and the callbacks are constants.
final class ValdrunTap: @unchecked Sendable {
	struct Header: Equatable, Sendable {
		let rate: Int	// Hz
		let own: Int	// the host's process objects left out
	}

	struct Restart: Sendable {
		let failure: String?	// the line of the run that ended with 75
		let delay: TimeInterval	// the next run begins this many seconds later
	}

	struct GiveUp: Sendable {
		let runs: Int		// runs in a row that ended with 75 after less than 2 s of frames
		let failure: String?	// the last one's line
	}

	struct End: Sendable {
		let status: Int32?	// nil when a signal ended the tool, or it never started
		let signal: Int32?
		let failure: String?	// its line on standard error, or why the host gave up
	}

	static let tempfail: Int32 = 75	// the capture could not go on as it was: start again
	// Restarts after status 75: the first after `first` seconds, each next one after twice
	// the wait before, at most `longest`. A run that brought `good` seconds of frames starts
	// the count afresh; `short` runs in a row that brought less end the restarts.
	static let first: TimeInterval = 0.5
	static let longest: TimeInterval = 8
	static let good = 2
	static let short = 3

	// Each is called on the tap's own serial queue.
	private let onHeader: @Sendable (Header) -> Void
	private let onFrames: @Sendable ([Float]) -> Void	// left, right, ...: whole frames only
	private let onRestart: @Sendable (Restart) -> Void
	private let onGiveUp: @Sendable (GiveUp) -> Void	// no more restarts; onEnd follows
	private let onEnd: @Sendable (End) -> Void		// the last run has ended

	private let tool: URL
	private let pids: [Int32]
	private let queue = DispatchQueue(label: "valdrun-tap host")	// owns everything below
	private var process: Process?	// the tool, while it runs
	private var input: FileHandle?	// its standard input, while it runs
	private var pending = 0		// of its exit and the ends of its two output pipes
	private var status: Int32 = 0	// its termination status
	private var killed = false	// a signal ended it
	private var stopping = false
	private var timers: [DispatchWorkItem] = []
	private var head = Data()	// the header line so far
	private var rest = Data()	// 0 to 7 bytes of a frame that a read split
	private var err = Data()
	private var rate = 0		// from the header; -1 once the stream is refused
	private var got = 0		// frames of this run
	private var why: String?
	private var delay = ValdrunTap.first	// the wait before the next restart
	private var shorts = 0		// runs in a row that ended with 75 after less than `good` s
	private var waiting: (item: DispatchWorkItem, end: End)?	// a restart to come

	init(tool: URL, pids: [Int32],
	    onHeader: @escaping @Sendable (Header) -> Void = { _ in },
	    onFrames: @escaping @Sendable ([Float]) -> Void = { _ in },
	    onRestart: @escaping @Sendable (Restart) -> Void = { _ in },
	    onGiveUp: @escaping @Sendable (GiveUp) -> Void = { _ in },
	    onEnd: @escaping @Sendable (End) -> Void = { _ in }) {
		self.tool = tool
		self.pids = pids
		self.onHeader = onHeader
		self.onFrames = onFrames
		self.onRestart = onRestart
		self.onGiveUp = onGiveUp
		self.onEnd = onEnd
	}

	func start() {
		queue.async { self.run() }
	}

	// Closes the tool's standard input, then sends SIGTERM after deadline seconds and
	// SIGKILL after twice that; a stop while a restart waits ends at once. onEnd tells
	// when it is over.
	func stop(deadline: TimeInterval = 3) {
		queue.async {
			if let w = self.waiting {
				w.item.cancel()
				self.waiting = nil
				self.stopping = true
				self.onEnd(w.end)
				return
			}
			guard !self.stopping, let input = self.input else { return }
			self.stopping = true
			try? input.close()
			self.signal(SIGTERM, after: deadline)
			self.signal(SIGKILL, after: 2 * deadline)
		}
	}

	private func signal(_ sig: Int32, after: TimeInterval) {
		let pid = process?.processIdentifier ?? 0
		guard pid > 0 else { return }
		let item = DispatchWorkItem { _ = kill(pid, sig) }
		timers.append(item)
		queue.asyncAfter(deadline: .now() + after, execute: item)
	}

	private func run() {
		head = Data()
		rest = Data()
		err = Data()
		rate = 0
		got = 0
		why = nil
		let p = Process()
		let inp = Pipe()
		let out = Pipe()
		let errp = Pipe()
		p.executableURL = tool
		p.arguments = pids.map { String($0) }
		p.standardInput = inp
		p.standardOutput = out
		p.standardError = errp
		pending = 3
		for (h, isout) in [(out.fileHandleForReading, true), (errp.fileHandleForReading, false)] {
			h.readabilityHandler = { h in
				let d = h.availableData
				if d.isEmpty {
					h.readabilityHandler = nil
				}
				self.queue.async {
					if d.isEmpty {
						self.settle()
					} else if isout {
						self.take(d)
					} else if self.err.count < 4096 {
						self.err.append(d)
					}
				}
			}
		}
		p.terminationHandler = { p in
			let killed = p.terminationReason == .uncaughtSignal
			let status = p.terminationStatus
			self.queue.async {
				self.killed = killed
				self.status = status
				self.settle()
			}
		}
		do {
			try p.run()
		} catch {
			out.fileHandleForReading.readabilityHandler = nil
			errp.fileHandleForReading.readabilityHandler = nil
			onEnd(End(status: nil, signal: nil, failure: error.localizedDescription))
			return
		}
		process = p
		input = inp.fileHandleForWriting
	}

	// One of the run's three ends has come; the last one ends the run.
	private func settle() {
		pending -= 1
		if pending == 0 {
			ended()
		}
	}

	private func take(_ d: Data) {
		if rate != 0 {
			if rate > 0 {
				frames(d)
			}
			return		// refused: read on only so that the tool can finish
		}
		head.append(d)
		guard let lf = head.firstIndex(of: 10) else {
			if head.count >= 64 {
				refuse("no header line in the first 64 bytes")
			}
			return
		}
		let line = String(decoding: head[..<lf], as: UTF8.self)
		guard lf < 64, let h = ValdrunTap.header(line) else {
			refuse("bad header \(line.prefix(64))")
			return
		}
		rate = h.rate
		onHeader(h)
		frames(head.subdata(in: (lf + 1)..<head.endIndex))
	}

	// {"rate":R,"own":N} and nothing else, with a rate of at least 1 Hz.
	static func header(_ line: String) -> Header? {
		guard line.hasPrefix("{\"rate\":"), line.hasSuffix("}") else { return nil }
		let parts = line.dropFirst(8).dropLast().components(separatedBy: ",\"own\":")
		guard parts.count == 2, let r = Int(parts[0]), let n = Int(parts[1]), r >= 1, n >= 0
		else { return nil }
		return Header(rate: r, own: n)
	}

	private func frames(_ d: Data) {
		var bytes = rest
		bytes.append(d)
		let whole = bytes.count - bytes.count % 8
		rest = bytes.subdata(in: whole..<bytes.count)
		guard whole > 0 else { return }
		// The copy lands in aligned Float storage, whatever offset a read began at.
		var f = [Float](repeating: 0, count: whole / 4)
		f.withUnsafeMutableBytes { dst in
			bytes.copyBytes(to: dst.baseAddress!.assumingMemoryBound(to: UInt8.self), count: whole)
		}
		got += whole / 8
		onFrames(f)
	}

	private func refuse(_ what: String) {
		why = what
		rate = -1
		stop()
	}

	// Once the tool has exited and both of its output pipes are at their ends.
	private func ended() {
		timers.forEach { $0.cancel() }
		timers = []
		process = nil
		input = nil
		let failure = why ?? String(decoding: err, as: UTF8.self).split(separator: "\n").first.map { String($0) }
		let e = End(status: killed ? nil : status, signal: killed ? status : nil, failure: failure)
		if e.status == ValdrunTap.tempfail && rate > 0 && !stopping {
			again(e)
			return
		}
		onEnd(e)
	}

	// After a status-75 ending: a restart after the wait, or none when the runs are short.
	private func again(_ e: End) {
		if got >= ValdrunTap.good * rate {
			delay = ValdrunTap.first
			shorts = 0
		} else {
			shorts += 1
			if shorts == ValdrunTap.short {
				onGiveUp(GiveUp(runs: shorts, failure: e.failure))
				onEnd(e)
				return
			}
		}
		onRestart(Restart(failure: e.failure, delay: delay))
		let item = DispatchWorkItem {
			self.waiting = nil
			self.run()
		}
		waiting = (item, e)
		queue.asyncAfter(deadline: .now() + delay, execute: item)
		delay = min(2 * delay, ValdrunTap.longest)
	}
}
