import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { API_URL, dataDir, isRunning, ok, readJson, run, signedIn, tempHome } from '../test-helpers.mjs';

// Signed in without a daemon: enough for the commands that only read the files.
function fakeSignIn(home) {
  fs.mkdirSync(dataDir(home), { recursive: true });
  fs.writeFileSync(path.join(dataDir(home), 'agent.json'), JSON.stringify({ deviceId: 'a1b2c3d4-0000-4000-8000-000000000001', apiUrl: API_URL }));
}

test('forms outside the command list exit 2 with a message on stderr only', async (t) => {
  const home = await tempHome(t);
  const cases = [
    [],
    ['status'],
    ['Status', '--json'],
    ['status', '--json', 'extra'],
    ['daemon start'],
    ['daemon', 'restart'],
    ['alerts', 'maybe'],
    ['ai', 'set'],
    ['ide', '--import'],
    ['login', 'now'],
    ['standin', 'bogus'],
    ['standin', 'set', 'noSuchField', '1'],
  ];
  for (const args of cases) {
    const r = await run(home, args);
    assert.equal(r.code, 2, `${JSON.stringify(args)} exit code`);
    assert.equal(r.stdout, '', `${JSON.stringify(args)} stdout`);
    assert.notEqual(r.stderr.trim(), '', `${JSON.stringify(args)} stderr`);
  }
});

test('setup writes agent.json with the web address; without HOME the folder is relative', async (t) => {
  const home = await tempHome(t);
  await ok(home, 'setup');
  assert.deepEqual(readJson(home, 'agent.json'), { apiUrl: API_URL });

  const r = await run('', ['setup'], { cwd: home });
  assert.equal(r.code, 0, r.stderr);
  assert.ok(fs.existsSync(path.join(home, '.ostrand', 'agent.json')));
});

test('status --json prints one object with the fields the page reads', async (t) => {
  const home = await tempHome(t);
  const status = JSON.parse((await ok(home, 'status', '--json')).stdout);
  assert.equal(status.loggedIn, false);
  assert.equal(status.deviceId, null);
  assert.equal(status.stopped, false);
  assert.equal(status.serviceInstalled, false);
  assert.equal(status.version, '0.8.0');
  assert.equal('e2eProblem' in status, false);

  await ok(home, 'standin', 'set', 'e2eProblem', '"Keys changed on another device"');
  await ok(home, 'service', 'install');
  const after = JSON.parse((await ok(home, 'status', '--json')).stdout);
  assert.equal(after.e2eProblem, 'Keys changed on another device');
  assert.equal(after.serviceInstalled, true);
  assert.match((await ok(home, 'service', 'uninstall')).stdout, /removed/);
  assert.equal(JSON.parse((await ok(home, 'status', '--json')).stdout).serviceInstalled, false);
});

test('login prints the sign-in link as its own word, waits for approval, then signs in', async (t) => {
  const home = await tempHome(t);
  await ok(home, 'standin', 'login', '1');
  const r = await ok(home, 'login');
  const [linkLine, waiting, signed, started] = r.stdout.trim().split('\n');
  const link = linkLine.split(/\s+/).find((w) => w.startsWith('https://'));
  assert.match(link, new RegExp(`^${API_URL}/device\\?code=[A-Z0-9]{4}-[A-Z0-9]{4}$`));
  assert.equal(waiting, 'Waiting for approval…');
  const id = readJson(home, 'agent.json').deviceId;
  assert.equal(signed, `Signed in. This computer is device ${id}.`);
  assert.match(started, /^Agent started/);
  assert.ok(isRunning(readJson(home, 'control.json').pid));

  const again = await ok(home, 'login');
  assert.equal(again.stdout, `This computer is already signed in (device ${id}).\n`);
});

test('a declined login exits 1 and stays signed out', async (t) => {
  const home = await tempHome(t);
  await ok(home, 'standin', 'login', 'deny');
  const r = await run(home, ['login']);
  assert.equal(r.code, 1);
  assert.equal(r.stderr, 'The sign-in was declined.\n');
  assert.equal(JSON.parse((await ok(home, 'status', '--json')).stdout).loggedIn, false);
});

test('a waiting login completes when approved from the control command', async (t) => {
  const home = await tempHome(t);
  await ok(home, 'standin', 'login', 'wait');
  const pending = run(home, ['login']);
  await new Promise((r) => setTimeout(r, 500));
  await ok(home, 'standin', 'login', 'now');
  const r = await pending;
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /Signed in\./);
});

test('ai get, set and validate print exactly one JSON value', async (t) => {
  const home = await tempHome(t);
  const json = (r) => JSON.parse(r.stdout);

  const got = json(await ok(home, 'ai', 'get'));
  assert.deepEqual(got.providers.map((p) => p.id), ['anthropic', 'openrouter', 'deepseek', 'moonshot', 'custom', 'claude']);
  assert.equal(got.provider, 'anthropic');
  assert.equal(got.hasKey, false);
  assert.deepEqual(Object.keys(got.cliAgents).sort(), ['antigravity-cli', 'claude-code', 'codex-cli', 'copilot-cli']);

  const secret = 'sk-test-0123456789abcdef';
  const saved = json(await ok(home, 'ai', 'set', JSON.stringify({ provider: 'openrouter', model: ' m1 ', key: secret, agent: 'brindle' })));
  assert.equal(saved.provider, 'openrouter');
  assert.equal(saved.model, 'm1');
  assert.equal(saved.agent, 'brindle');
  assert.equal(saved.hasKey, true);
  assert.equal(json(await ok(home, 'ai', 'get')).hasKey, true);
  for (const name of fs.readdirSync(dataDir(home))) {
    assert.doesNotMatch(fs.readFileSync(path.join(dataDir(home), name), 'utf8'), new RegExp(secret), `key not kept in ${name}`);
  }

  const table = [
    [{ provider: 'anthropic', key: 'sk-long-enough-key' }, true],
    [{ provider: 'anthropic', key: 'short' }, false],
    [{ provider: 'anthropic' }, false],
    [{ provider: 'openrouter' }, true],
    [{ provider: 'claude' }, true],
    [{ provider: 'custom', key: 'sk-long-enough-key', baseUrl: 'http://example.com' }, false],
    [{ provider: 'custom', key: 'sk-long-enough-key', baseUrl: 'http://localhost:8080' }, true],
    [{ provider: 'nope' }, false],
  ];
  for (const [body, valid] of table) {
    const answer = json(await ok(home, 'ai', 'validate', JSON.stringify(body)));
    assert.equal(answer.ok === true, valid, JSON.stringify(body));
    assert.equal(typeof (valid ? answer.message : answer.error), 'string');
  }

  for (const bad of ['', '{bad', '[]', '{"provider":"nope"}', '{"compat":"yes"}', '{"provider":"custom","baseUrl":"ftp://x"}']) {
    const r = await run(home, ['ai', 'set', bad]);
    assert.equal(r.code, 1, `set ${bad}`);
    assert.equal(r.stdout, '');
    assert.notEqual(r.stderr.trim(), '');
  }
});

test('ide forms: list, import, settings folder, download and update', async (t) => {
  const home = await tempHome(t);
  const info = async () => JSON.parse((await ok(home, 'ide', '--json')).stdout);
  assert.deepEqual(await info(), { ides: [], cli: null, settingsSource: null });

  const userDir = path.join(home, '.config', 'Code', 'User');
  fs.mkdirSync(userDir, { recursive: true });
  assert.deepEqual((await info()).ides, [{ name: 'VS Code', userDir }]);
  await ok(home, 'ide', '--import', 'VS Code');
  assert.equal((await info()).settingsSource, userDir);
  assert.equal((await run(home, ['ide', '--import', 'Nope'])).code, 1);

  const custom = path.join(home, 'my settings');
  fs.mkdirSync(custom);
  const refused = await run(home, ['ide', '--settings', custom]);
  assert.equal(refused.code, 1);
  assert.match(refused.stderr, /no settings\.json/);
  fs.writeFileSync(path.join(custom, 'settings.json'), '{}');
  await ok(home, 'ide', '--settings', custom);
  assert.equal((await info()).settingsSource, custom);
  await ok(home, 'ide', '--settings', 'cloud');
  assert.equal((await info()).settingsSource, null);

  assert.equal((await run(home, ['ide', '--update'])).code, 1);
  await ok(home, 'ide', '--download');
  assert.deepEqual((await info()).cli, { label: 'Ostrand CLI 0.8.0', version: '0.8.0' });
  await ok(home, 'ide', '--update');
});

test('alerts on, off and status', async (t) => {
  const home = await tempHome(t);
  assert.equal((await ok(home, 'alerts', 'status')).stdout, 'alerts: off\n');
  await ok(home, 'alerts', 'on');
  assert.equal((await ok(home, 'alerts', 'status')).stdout, 'alerts: on\n');
  await ok(home, 'alerts', 'off');
  assert.equal((await ok(home, 'alerts', 'status')).stdout, 'alerts: off\n');
});

test('e2e fingerprint prints twelve groups of five digits only while encryption is set up', async (t) => {
  const home = await tempHome(t);
  const out = await run(home, ['e2e', 'fingerprint']);
  assert.equal(out.code, 1);
  assert.equal(out.stdout, '');

  fakeSignIn(home);
  const number = (await ok(home, 'e2e', 'fingerprint')).stdout;
  assert.match(number, /^\d{5}( \d{5}){11}\n$/);
  assert.equal((await ok(home, 'e2e', 'fingerprint')).stdout, number, 'stable');

  await ok(home, 'standin', 'set', 'e2e', 'false');
  assert.equal((await run(home, ['e2e', 'fingerprint'])).code, 1);
});

test('doctor --json prints the checks and exits 1 when one fails', async (t) => {
  const home = await signedIn(t);
  const failing = await run(home, ['doctor', '--json']);
  assert.equal(failing.code, 1);
  const report = JSON.parse(failing.stdout);
  assert.deepEqual(report.checks.map((c) => c.name), ['Signed in', 'Agent', 'Boot service', 'Editor', 'Connection to Ostrand']);
  for (const check of report.checks) {
    assert.equal(typeof check.ok, 'boolean');
    assert.equal(typeof check.detail, 'string');
  }
  await ok(home, 'service', 'install');
  await ok(home, 'ide', '--download');
  const all = await ok(home, 'doctor', '--json');
  assert.ok(JSON.parse(all.stdout).checks.every((c) => c.ok));
});

test('update installs offered updates and stages an agent update', async (t) => {
  const home = await tempHome(t);
  assert.equal((await ok(home, 'update')).stdout, 'Everything is up to date (agent 0.8.0).\n');
  await ok(home, 'standin', 'update', 'app', '0.9.0', 'Faster start');
  await ok(home, 'standin', 'update', 'agent');
  const lines = (await ok(home, 'update')).stdout.trim().split('\n');
  assert.match(lines[0], /^Ostrand app 0\.9\.0: marked as installed/);
  assert.match(lines[1], /^Agent: staged as [0-9a-f]{7}/);
  const state = JSON.parse((await ok(home, 'standin', 'show')).stdout);
  assert.deepEqual(state.updates, []);
  assert.match(state.pendingUpdate, /^[0-9a-f]{10}$/);
});

test('uninstall stops the agent, removes its files and leaves ~/.vscode-cli alone', async (t) => {
  for (const flag of ['--yes', '--keep-data']) {
    const home = await signedIn(t);
    const { pid } = readJson(home, 'control.json');
    fs.mkdirSync(path.join(home, '.vscode-cli'));
    const r = await ok(home, 'uninstall', flag);
    assert.match(r.stdout, /^Agent stopped/);
    assert.equal(isRunning(pid), false);
    for (const name of ['control.json', 'agent.json', 'mcp.json', 'standin-state.json']) {
      assert.equal(fs.existsSync(path.join(dataDir(home), name)), false, `${flag} removes ${name}`);
    }
    assert.ok(fs.existsSync(path.join(home, '.vscode-cli')));
    assert.equal(JSON.parse((await ok(home, 'status', '--json')).stdout).loggedIn, false);
  }
});
