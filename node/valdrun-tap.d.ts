/// <reference types="node" />

/** The exit status after which the host starts the tool again: the capture could not go on as it was. */
export declare const TEMPFAIL: 75;

/** A run's stream header: its frames follow at `rate`. */
export interface Header {
	/** Frames per second, at least 1. */
	rate: number;
	/** How many of the host's process objects the capture leaves out. */
	own: number;
}

/** No frames came for `ms` ms while the stream ran; the run goes on unless `stallEnds` was asked. */
export interface Stall {
	ms: number;
}

/** A run ended with status 75 after its header; the next one begins after `delay` ms. */
export interface Restart {
	status: typeof TEMPFAIL;
	/** The tool's line on standard error, or null. */
	failure: string | null;
	delay: number;
}

/** The last `runs` runs in a row each ended with status 75 after less than 2 s of frames. */
export interface GiveUp {
	runs: number;
	failure: string | null;
}

/**
 * What ended the capture, for a program to act on: `ENOENT` (no tool at the path), `EACCES`
 * (the tool cannot be run), or another system code when the tool could not be started;
 * `ENOHEADER` (no header in time, or the tool ended before it unasked), `EBADHEADER` (a
 * header this package does not read), `ESTALL` (a stall ended the run, with `stallEnds`),
 * `ABORT_ERR` (the signal was aborted already at the start: nothing was started).
 */
export type Code = 'ENOENT' | 'EACCES' | 'ENOHEADER' | 'EBADHEADER' | 'ESTALL' | 'ABORT_ERR' | (string & {});

/** How the capture ended. */
export interface End {
	/** The tool's exit status, or null when a signal ended it or it could not be started. */
	status: number | null;
	signal: NodeJS.Signals | null;
	/** Why the package ended it, or null: the tool's own line and status tell the rest. */
	code: Code | null;
	/** A line for the user: the tool's on standard error, or the package's for `code`, or null. */
	failure: string | null;
}

export interface Options {
	/** The tool's environment; process.env unless given. */
	env?: NodeJS.ProcessEnv;
	/** Its abort stops the tool as stop() does; aborted already, nothing is started. */
	signal?: AbortSignal;
	/** The tool's latency budget in ms, 0 to 1000, passed as `--latency-ms=N`; the tool's default unless given. */
	latencyMs?: number;
	/** Ms to wait for a run's header before the capture ends with `ENOHEADER`; 10000 unless given. */
	headerTimeout?: number;
	/** Ms without frames while the stream runs before a `stall`; 2000 unless given. */
	stallTimeout?: number;
	/** A stall ends the capture with `ESTALL` instead of going on. */
	stallEnds?: boolean;
}

/** The events of a tap and what their listeners get. */
export interface Events {
	header: [header: Header];
	/** Left, right, left, ...: whole frames only. */
	frames: [frames: Float32Array];
	stall: [stall: Stall];
	restart: [restart: Restart];
	giveup: [giveup: GiveUp];
	/** Once, last. */
	end: [end: End];
}

/**
 * The running capture, an EventEmitter of the events above (never 'error'), and an async
 * iterable of its frames that ends with the last run.
 */
export interface Tap extends AsyncIterable<Float32Array> {
	on<E extends keyof Events>(event: E, listener: (...args: Events[E]) => void): this;
	once<E extends keyof Events>(event: E, listener: (...args: Events[E]) => void): this;
	off<E extends keyof Events>(event: E, listener: (...args: Events[E]) => void): this;
	/**
	 * Closes the tool's standard input, reads on until its stream ends, sends SIGTERM
	 * after `deadline` ms (3000 unless given) and SIGKILL after twice that; before the
	 * header, SIGTERM at once and SIGKILL after `deadline` ms.
	 */
	stop(deadline?: number): Promise<End>;
	/** The end, once it has come; it never rejects. */
	readonly ended: Promise<End>;
	/** Leaving a loop early stops the tool; the leaving waits for the end. */
	[Symbol.asyncIterator](): AsyncIterableIterator<Float32Array>;
}

/** Starts `tool` with the PIDs of the host's processes of which one plays, or none. */
export declare function start(tool: string, pids?: readonly number[], options?: Options): Tap;
