#!/usr/bin/env node
// Records a few seconds through the package and says what came: each header, how many
// frames, the loudest sample, a stall, and how the tool ended.
// usage: node main.js [seconds [tool]]   (the tool defaults to build/valdrun-tap of the repository)
'use strict';

const path = require('node:path');
const { start } = require('valdrun-tap');

const seconds = Number(process.argv[2] || 3);
const tool = process.argv[3] || path.join(__dirname, '..', '..', 'build', 'valdrun-tap');

// A real app passes the PIDs of its own processes, and plays already when it starts the
// tool; with none, nothing is left out and nothing is waited for.
const tap = start(tool, []);
let frames = 0;
let peak = 0;
tap.on('header', ({ rate, own }) => console.log(`header: ${rate} Hz, ${own} process objects left out`));
tap.on('frames', (lr) => {
	frames += lr.length / 2;
	for (const s of lr)
		peak = Math.max(peak, Math.abs(s));
});
tap.on('stall', ({ ms }) => console.log(`no frames for ${ms} ms`));
tap.on('restart', ({ failure, delay }) => console.log(`starting again in ${delay} ms after: ${failure}`));
tap.on('giveup', ({ runs }) => console.log(`gave up after ${runs} short runs`));
tap.on('end', ({ status, signal, code, failure }) => {
	clearTimeout(timer);
	console.log(`frames: ${frames}, loudest sample: ${peak}`);
	if (failure)
		console.log(`failure: ${failure}` + (code ? ` (${code})` : ''));
	console.log(status !== null ? `exit status ${status}` : signal !== null ? `ended by ${signal}` : 'not started');
	process.exitCode = status === 0 ? 0 : 1;
});
const timer = setTimeout(() => tap.stop(2000), seconds * 1000);
