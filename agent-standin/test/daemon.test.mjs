import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { API_URL, SCRIPT, api, dataDir, isRunning, ok, readJson, run, signedIn, tempHome, waitFor } from '../test-helpers.mjs';

test('daemon start refuses while signed out and writes no control file', async (t) => {
  const home = await tempHome(t);
  const r = await run(home, ['daemon', 'start']);
  assert.equal(r.code, 1);
  assert.match(r.stderr, /isn't signed in/);
  assert.equal(r.stdout, '');
  assert.equal(fs.existsSync(path.join(dataDir(home), 'control.json')), false);
});

test('daemon start returns only once HTTP answers, and the files have the shapes readers expect', async (t) => {
  const home = await signedIn(t);
  await ok(home, 'daemon', 'stop');
  const start = await ok(home, 'daemon', 'start');
  assert.match(start.stdout, /^Agent started \(pid \d+, port \d+\)\.\n$/);

  // No retry: the very first request after the start must be answered.
  const control = readJson(home, 'control.json');
  const state = await api(home, 'GET', '/api/state');
  assert.equal(state.status, 200);
  assert.equal(state.json.pid, control.pid);

  assert.deepEqual(Object.keys(control).sort(), ['pid', 'port', 'token']);
  assert.ok(Number.isInteger(control.port) && control.port >= 1 && control.port <= 65535);
  assert.ok(typeof control.token === 'string' && control.token.length >= 32);
  assert.ok(isRunning(control.pid), 'pid is the running daemon');

  const mcpFile = readJson(home, 'mcp.json');
  assert.match(mcpFile.token, /^[0-9a-f]{64}$/);
  assert.notEqual(mcpFile.token, control.token);

  const agent = readJson(home, 'agent.json');
  assert.match(agent.deviceId, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  assert.equal(agent.apiUrl, API_URL);

  const log = fs.readFileSync(path.join(dataDir(home), 'daemon.log'), 'utf8');
  assert.match(log, new RegExp(`agent 0\\.8\\.0 started \\(pid ${control.pid}, port ${control.port}\\)`));
  assert.doesNotMatch(log, new RegExp(control.token), 'the token is never logged');

  for (const name of ['control.json', 'mcp.json', 'agent.json']) {
    assert.equal(fs.statSync(path.join(dataDir(home), name)).mode & 0o077, 0, `${name} is private`);
  }
});

test('each start has a fresh token; a second start finds the running one', async (t) => {
  const home = await signedIn(t);
  const first = readJson(home, 'control.json');
  const again = await ok(home, 'daemon', 'start');
  assert.equal(again.stdout, `The agent is already running (pid ${first.pid}).\n`);
  assert.deepEqual(readJson(home, 'control.json'), first);

  await ok(home, 'daemon', 'stop');
  await ok(home, 'daemon', 'start');
  const second = readJson(home, 'control.json');
  assert.notEqual(second.token, first.token);
  assert.notEqual(second.pid, first.pid);
});

test('start on a local-only agent turns phone access on', async (t) => {
  const home = await signedIn(t);
  await ok(home, 'standin', 'set', 'local', 'true');
  assert.equal((await api(home, 'GET', '/api/state')).json.local, true);
  const r = await ok(home, 'daemon', 'start');
  assert.match(r.stdout, /^Phone access turned on/);
  assert.equal((await api(home, 'GET', '/api/state')).json.local, false);
});

test('two starts at once leave one daemon', async (t) => {
  const home = await tempHome(t);
  fs.mkdirSync(dataDir(home));
  fs.writeFileSync(path.join(dataDir(home), 'agent.json'), JSON.stringify({ deviceId: 'dev-1', apiUrl: API_URL }));
  const [a, b] = await Promise.all([run(home, ['daemon', 'start']), run(home, ['daemon', 'start'])]);
  assert.equal(a.code, 0, a.stderr);
  assert.equal(b.code, 0, b.stderr);
  const pids = [a.stdout, b.stdout].map((s) => Number(s.match(/pid (\d+)/)[1]));
  assert.equal(pids[0], pids[1]);
  assert.equal(readJson(home, 'control.json').pid, pids[0]);
});

test('daemon stop ends the process, removes control.json and reports stopped', async (t) => {
  const home = await signedIn(t);
  const { pid } = readJson(home, 'control.json');
  const r = await ok(home, 'daemon', 'stop');
  assert.equal(r.stdout, `Agent stopped (pid ${pid}).\n`);
  assert.equal(isRunning(pid), false);
  assert.equal(fs.existsSync(path.join(dataDir(home), 'control.json')), false);
  const status = JSON.parse((await ok(home, 'status', '--json')).stdout);
  assert.equal(status.running, false);
  assert.equal(status.stopped, true);

  const twice = await ok(home, 'daemon', 'stop');
  assert.equal(twice.stdout, "The agent isn't running.\n");
});

test('a stale control file does not stop a start', async (t) => {
  const home = await signedIn(t);
  await ok(home, 'daemon', 'stop');
  // A pid that is not our daemon (this test process) must never be signalled.
  fs.writeFileSync(path.join(dataDir(home), 'control.json'), JSON.stringify({ port: 1, token: 'x', pid: process.pid }));
  await ok(home, 'daemon', 'start');
  assert.notEqual(readJson(home, 'control.json').pid, process.pid);
});

test('a daemon whose control file is removed ends by itself', async (t) => {
  const home = await signedIn(t);
  const { pid } = readJson(home, 'control.json');
  fs.rmSync(path.join(dataDir(home), 'control.json'));
  assert.ok(await waitFor(() => !isRunning(pid)), 'daemon ended');
});

test('logout and unlink stop the daemon and remove the device id', async (t) => {
  for (const word of ['logout', 'unlink']) {
    const home = await signedIn(t);
    const { pid } = readJson(home, 'control.json');
    const r = await ok(home, word);
    assert.match(r.stdout, /^Signed out\./);
    assert.equal(r.stderr === '', word === 'logout', `${word} warning on stderr`);
    assert.equal(isRunning(pid), false);
    assert.equal(fs.existsSync(path.join(dataDir(home), 'control.json')), false);
    assert.deepEqual(readJson(home, 'agent.json'), { apiUrl: API_URL });
    assert.equal((await run(home, ['daemon', 'start'])).code, 1);
  }
});

test('desktop-helper runs until stopped, and ends once there is no daemon', async (t) => {
  const home = await signedIn(t);
  const start = () => spawn(process.execPath, [SCRIPT, 'desktop-helper'], { env: { ...process.env, HOME: home }, stdio: 'ignore' });
  const ended = (child) => new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const helper = start();
  t.after(() => helper.kill('SIGKILL'));
  const exit = ended(helper);
  await new Promise((r) => setTimeout(r, 2500));
  assert.equal(helper.exitCode, null, 'still running while the daemon runs');
  helper.kill('SIGTERM');
  assert.deepEqual(await exit, { code: 0, signal: null });

  await ok(home, 'daemon', 'stop');
  const orphan = start();
  t.after(() => orphan.kill('SIGKILL'));
  assert.equal((await ended(orphan)).code, 0);
});
