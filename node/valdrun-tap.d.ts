/// <reference types="node" />
import { EventEmitter } from 'node:events';

/** The exit status after which the host starts the tool again: the capture could not go on as it was. */
export declare const TEMPFAIL: 75;

/** A run's stream header: its frames follow at `rate`. */
export interface Header {
	/** Frames per second, at least 1. */
	rate: number;
	/** How many of the host's process objects the capture leaves out. */
	own: number;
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

/** How the last run ended. */
export interface End {
	/** The tool's exit status, or null when a signal ended it or it could not be started. */
	status: number | null;
	signal: NodeJS.Signals | null;
	/** The tool's line on standard error, or why the host gave up on the stream, or null. */
	failure: string | null;
}

export interface Options {
	/** The tool's environment; process.env unless given. */
	env?: NodeJS.ProcessEnv;
	/** Its abort stops the tool as stop() does. */
	signal?: AbortSignal;
}

/**
 * The running capture: an emitter of its events, and an async iterable of its frames
 * (left, right, left, ...: whole frames only) that ends with the last run.
 */
export interface Tap extends EventEmitter, AsyncIterable<Float32Array> {
	on(event: 'header', listener: (header: Header) => void): this;
	on(event: 'frames', listener: (frames: Float32Array) => void): this;
	on(event: 'restart', listener: (restart: Restart) => void): this;
	on(event: 'giveup', listener: (giveup: GiveUp) => void): this;
	on(event: 'end', listener: (end: End) => void): this;
	on(event: string | symbol, listener: (...args: any[]) => void): this;
	once(event: 'header', listener: (header: Header) => void): this;
	once(event: 'frames', listener: (frames: Float32Array) => void): this;
	once(event: 'restart', listener: (restart: Restart) => void): this;
	once(event: 'giveup', listener: (giveup: GiveUp) => void): this;
	once(event: 'end', listener: (end: End) => void): this;
	once(event: string | symbol, listener: (...args: any[]) => void): this;
	/**
	 * Closes the tool's standard input, reads on until its stream ends, sends SIGTERM
	 * after `deadline` ms (3000 unless given) and SIGKILL after twice that.
	 */
	stop(deadline?: number): Promise<End>;
	/** The end, once it has come. */
	readonly ended: Promise<End>;
	/** Leaving a loop early stops the tool; the leaving waits for the end. */
	[Symbol.asyncIterator](): AsyncIterableIterator<Float32Array>;
}

/** Starts `tool` with the PIDs of the host's processes. */
export declare function start(tool: string, pids?: readonly number[], options?: Options): Tap;
