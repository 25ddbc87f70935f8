// Every fenced block of the package's README, taken as it stands and run as printed in an
// app's folder beside a checkout of the repository: the install from the packed tarball,
// the two small hosts against the real helper, and the Electron main process, packaged and
// not, with the bundle laid out as the README's electron-builder configuration says and a
// stand-in for the electron module. Each runs in a world where only the processes named
// play, and only what they are said to, as on a Mac: a PID that plays nothing fails.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const tool = process.env.VALDRUN_TAP || path.join(root, '..', 'build', 'valdrun-tap');
const npm = process.env.NPM || 'npm';

// The README's fenced blocks in order, each named by its language, or by the file its
// first line names (`// host.js`), or for JSON by what it configures.
const blocks = [];
for (const m of fs.readFileSync(path.join(root, 'README.md'), 'utf8').matchAll(/^```(\w*)\n([\s\S]*?)^```$/gm)) {
	const [, lang, text] = m;
	const file = /^\/\/ ([\w.]+)/.exec(text);
	blocks.push({ name: lang === 'js' && file ? file[1] : lang === 'json' ? 'package.json' : lang, text });
}
const block = (name) => {
	const b = blocks.find((x) => x.name === name);
	assert.ok(b, `the README has no ${name} block`);
	return b.text;
};

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'valdrun-readme-'));
const app = path.join(work, 'my-app');
test.after(() => fs.rmSync(work, { recursive: true, force: true }));

// Another app plays a tone; the host's processes play nothing unless a world says so, and
// no live PID gets a process object of its own.
const worldfile = path.join(work, 'world.json');
fs.writeFileSync(worldfile, JSON.stringify({ processes: [{ sound: 'tone:440' }] }));
const env = { ...process.env, npm_config_offline: 'true', npm_config_audit: 'false', npm_config_fund: 'false',
	VALDRUN_SIM_WORLD: worldfile };
delete env.VALDRUN_SIM_JOURNAL;

// Runs a command in the app's folder; gives its standard output, or fails with both.
function run(cmd, args, extra = {}) {
	return new Promise((resolve, reject) => execFile(cmd, args, { cwd: app, env: { ...env, ...extra }, timeout: 60000 },
		(e, stdout, stderr) => (e ? reject(new Error(`${cmd} ${args.join(' ')}: ${e.message}\n${stdout}${stderr}`)) : resolve(stdout))));
}

// The count of frames a host printed, checked to be between one and three seconds' worth
// at 48 kHz for its two-second capture.
function frames(out, pattern) {
	const m = pattern.exec(out);
	assert.ok(m, `no ${pattern} in:\n${out}`);
	const n = Number(m[1]);
	assert.ok(n > 48000 && n < 3 * 48000, `${n} frames in 2 s`);
	return m;
}

test('the README has the blocks run here, and no other', () => {
	assert.deepStrictEqual(blocks.map((b) => b.name), ['sh', 'host.js', 'host.mjs', 'package.json', 'main.js']);
});

test('install: the packed package goes into the app\'s node_modules, the packed files only', async () => {
	fs.mkdirSync(app);
	fs.symlinkSync(path.join(root, '..'), path.join(work, 'valdrun-tap'));
	fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'my-app', private: true }));
	fs.writeFileSync(path.join(app, 'install.sh'), block('sh'));
	await run('sh', ['-e', 'install.sh'], { PATH: `${path.dirname(npm)}:${process.env.PATH}` });
	const version = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).version;
	const installed = path.join(app, 'node_modules', 'valdrun-tap');
	assert.deepStrictEqual(fs.readdirSync(installed).sort(), [
		'README.md', 'package.json', 'valdrun-tap.d.mts', 'valdrun-tap.d.ts', 'valdrun-tap.js', 'valdrun-tap.mjs',
	]);
	assert.strictEqual(JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8')).version, version);
	assert.strictEqual(fs.lstatSync(installed).isSymbolicLink(), false, 'installed as files, not linked');
	fs.symlinkSync(tool, path.join(app, 'valdrun-tap'));
});

test('host.js: two seconds of another app\'s tone, then a clean stop', async () => {
	fs.writeFileSync(path.join(app, 'host.js'), block('host.js'));
	const out = await run(process.execPath, ['host.js']);
	frames(out, /^capturing at 48000 Hz\n(\d+) frames, exit status 0\n$/);
});

test('host.mjs: the same through for await and an abort, with sound in it', async () => {
	fs.writeFileSync(path.join(app, 'host.mjs'), block('host.mjs'));
	const out = await run(process.execPath, ['host.mjs']);
	const m = frames(out, /^(\d+) frames, loudest sample (\d\.\d\d), exit status 0\n$/);
	assert.ok(Number(m[2]) > 0.1, `the loudest sample is ${m[2]}`);
});

// A stand-in for Electron's module and the machine around it: the app gets ready at once,
// with the main process and a renderer; a window's contents come, and 300 ms later the app
// plays: Chromium's audio service starts, the world names its PID as the one that plays
// (a 1000 Hz tone, beside another app's 440 Hz) and the contents turn audible. At 1.5 s the
// audio service goes, and at 1.8 s a new one plays with a new PID; the app quits at 3.5 s.
// Started earlier, or with the PID of the audio service that has gone, the helper finds
// none of its PIDs playing and fails.
const electron = `
const { EventEmitter } = require('node:events');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const app = new EventEmitter();
const child = () => spawn('sleep', ['60'], { stdio: 'ignore' });
const renderer = child();
let service = null;
const plays = (pid) => fs.writeFileSync(process.env.VALDRUN_SIM_WORLD,
	JSON.stringify({ processes: [{ pid, sound: 'tone:1000' }, { sound: 'tone:440' }] }));
const at = (ms, fn) => setTimeout(fn, ms);
app.isPackaged = process.env.PACKAGED === '1';
app.getAppMetrics = () => [{ pid: process.pid, type: 'Browser' }, { pid: renderer.pid, type: 'Tab' }]
	.concat(service ? [{ pid: service.pid, type: 'Utility', name: 'Audio Service', serviceName: 'audio.mojom.AudioService' }] : []);
app.whenReady = () => Promise.resolve();
setImmediate(() => {
	app.emit('ready');
	const contents = new EventEmitter();
	app.emit('web-contents-created', {}, contents);
	at(300, () => {
		service = child();
		plays(service.pid);
		contents.emit('audio-state-changed', { audible: true });
	});
	at(1500, () => {
		service.kill();
		service = null;
		app.emit('child-process-gone', {}, { type: 'Utility', reason: 'killed', exitCode: 15,
			serviceName: 'audio.mojom.AudioService', name: 'Audio Service' });
	});
	at(1800, () => {
		service = child();
		plays(service.pid);
	});
	at(3500, () => {
		app.emit('before-quit');
		renderer.kill();
		service.kill();
	});
});
process.resourcesPath = process.env.RESOURCES;
module.exports = { app };
`;

for (const packaged of [true, false]) {
	test(`main.js: the Electron main process finds the helper ${packaged ? 'in the bundle' : 'in bin/'}, captures once the app plays and again when its audio service is new`, async () => {
		const config = JSON.parse(block('package.json')).build.mac;
		assert.strictEqual(config.hardenedRuntime, true);
		assert.match(config.extendInfo.NSAudioCaptureUsageDescription, /^Valdrun .+\.$/);
		const [{ from, to }] = config.extraFiles;
		const contents = path.join(app, 'dist', 'Valdrun.app', 'Contents');
		fs.rmSync(path.join(app, 'dist'), { recursive: true, force: true });
		fs.rmSync(path.join(app, path.dirname(from)), { recursive: true, force: true });
		// Only the place that the main process must look in holds the helper.
		const at = packaged ? path.join(contents, to) : path.join(app, from);
		fs.mkdirSync(path.join(contents, 'Resources'), { recursive: true });
		fs.mkdirSync(path.dirname(at), { recursive: true });
		fs.symlinkSync(tool, at);
		fs.mkdirSync(path.join(app, 'node_modules', 'electron'), { recursive: true });
		fs.writeFileSync(path.join(app, 'node_modules', 'electron', 'index.js'), electron);
		fs.writeFileSync(path.join(app, 'main.js'), block('main.js'));
		const world = path.join(work, 'electron.json');
		fs.writeFileSync(world, JSON.stringify({ processes: [{ sound: 'tone:440' }] }));
		const out = await run(process.execPath, ['main.js'],
		    { PACKAGED: packaged ? '1' : '0', RESOURCES: path.join(contents, 'Resources'), VALDRUN_SIM_WORLD: world });
		const run1 = 'capturing at 48000 Hz, 1 of the app\'s processes left out\nexit status 0\n';
		assert.strictEqual(out, run1 + run1);
	});
}
