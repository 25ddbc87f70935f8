// Compiles two strict TypeScript hosts of the package, an ES module and a CommonJS one,
// against its declarations: what they use must type-check and what they misuse must not.
// TypeScript comes from the npm registry as the package's dev dependency; when the
// registry cannot be reached, this says so and exits 77, which CTest counts as skipped.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const pkg = path.join(__dirname, '..');
const npm = process.env.NPM || 'npm';
const tsc = path.join(pkg, 'node_modules', 'typescript', 'bin', 'tsc');
const types = path.join(pkg, 'node_modules', '@types', 'node', 'package.json');

const run = (cmd, args) => spawnSync(cmd, args, { cwd: pkg, encoding: 'utf8', timeout: 240000 });

if (!fs.existsSync(tsc) || !fs.existsSync(types)) {
	const r = run(npm, ['install', '--no-save', '--no-package-lock', '--ignore-scripts', '--no-audit', '--no-fund']);
	if (r.status !== 0) {
		if (run(npm, ['ping']).status !== 0) {
			console.log('SKIPPED: the npm registry cannot be reached, so TypeScript cannot be installed');
			process.exit(77);
		}
		console.error(`npm install failed (${r.status}):\n${r.stdout}${r.stderr}`);
		process.exit(1);
	}
}
const r = run(process.execPath, [tsc, '--version']);
console.log(r.stdout.trim());
const c = run(process.execPath, [tsc, '--noEmit', '--strict', '--module', 'node16', '--target', 'es2022',
	'--types', 'node', path.join(__dirname, 'types', 'host.mts'), path.join(__dirname, 'types', 'host.cts')]);
process.stdout.write(c.stdout + c.stderr);
if (c.status !== 0) {
	console.error(`FAIL: tsc --noEmit --strict exited with ${c.status}`);
	process.exit(1);
}
console.log('both hosts type-check');
