import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { API_URL, api, dataDir, mcp, ok, readJson, signedIn } from '../test-helpers.mjs';

const state = async (home) => (await api(home, 'GET', '/api/state')).json;

function assertError(r, status, what) {
  assert.equal(r.status, status, `${what}: status`);
  assert.equal(typeof r.json?.error, 'string', `${what}: {"error": text}`);
  assert.notEqual(r.json.error, '', what);
}

test('every request needs the right bearer token and none may carry an Origin', async (t) => {
  const home = await signedIn(t);
  const { token } = readJson(home, 'control.json');
  const mcpToken = readJson(home, 'mcp.json').token;
  const ping = { jsonrpc: '2.0', id: 1, method: 'ping' };
  const cases = [
    ['GET', '/api/state', { token: '' }, 401],
    ['GET', '/api/state', { token: `${token}x` }, 401],
    ['GET', '/api/state', { token: mcpToken }, 401],
    ['GET', '/api/nope', { token: 'wrong' }, 401],
    ['POST', '/mcp', { token, body: ping }, 401],
    ['GET', '/api/state', { headers: { Origin: 'http://127.0.0.1' } }, 403],
    ['POST', '/mcp', { token: mcpToken, body: ping, headers: { Origin: 'null' } }, 403],
    ['GET', '/api/state', { headers: { Authorization: token } }, 401],
  ];
  for (const [method, pathName, options, status] of cases) {
    assertError(await api(home, method, pathName, options), status, `${method} ${pathName} ${JSON.stringify(options)}`);
  }
  assert.equal((await api(home, 'GET', '/api/state')).status, 200);
  assert.equal((await mcp(home, ping)).status, 200);
});

test('bad requests get an error status with {"error"} and never stop the daemon', async (t) => {
  const home = await signedIn(t);
  const cases = [
    ['POST', '/api/ai', '{bad', 400],
    ['POST', '/api/ai/validate', 'nope', 400],
    ['POST', '/api/claude-hook', '{"event":', 400],
    ['POST', '/api/settings/screen-share', '{"enabled":', 400],
    ['POST', '/mcp', '{"jsonrpc"', 400],
    ['POST', '/api/ai', '[1]', 400],
    ['POST', '/api/settings/auto-suspend', '{"minutes":0}', 400],
    ['POST', '/api/settings/auto-suspend', '{"minutes":"10"}', 400],
    ['POST', '/api/settings/screen-share', '{"enabled":"yes"}', 400],
    ['POST', '/api/settings/desktop-control', '', 400],
    ['POST', '/api/settings/project-folder', '{"folder":"relative/path"}', 400],
    ['POST', '/api/settings/project-folder', '{"folder":"/no/such/folder/here"}', 400],
    ['POST', '/api/claude-hook', '{"event":"Stop","payload":[]}', 400],
    ['POST', '/api/claude-hook', '{"payload":{}}', 400],
    ['POST', '/api/sessions/missing/stop', '', 404],
    ['POST', '/api/sessions/%E0%A4%A/stop', '', 400],
    ['POST', '/api/ports/4444/close', '', 404],
    ['POST', '/api/ports/4444/explode', '', 404],
    ['GET', '/api/logs?since=-1', undefined, 400],
    ['GET', '/api/logs?since=abc', undefined, 400],
    ['GET', '/api/manager?only=everything', undefined, 400],
    ['GET', '/api/nope', undefined, 404],
    ['GET', '/', undefined, 404],
    ['POST', '/api/state', '', 405],
    ['GET', '/api/desktop-editor', undefined, 405],
    ['GET', '/mcp', undefined, 405],
    ['POST', '/mcp', '[{"jsonrpc":"2.0","id":1,"method":"ping"}]', 400],
  ];
  for (const [method, pathName, body, status] of cases) {
    const token = pathName === '/mcp' ? readJson(home, 'mcp.json').token : undefined;
    assertError(await api(home, method, pathName, { body, token }), status, `${method} ${pathName} ${body}`);
  }
  assertError(await api(home, 'POST', '/api/ai', { body: `"${'x'.repeat(1100000)}"` }), 413, 'large body');
  assert.equal((await api(home, 'GET', '/api/state')).status, 200, 'still answering');
});

test('/api/state carries every field the tray and the page read', async (t) => {
  const home = await signedIn(t);
  const { pid } = readJson(home, 'control.json');
  const id = readJson(home, 'agent.json').deviceId;
  await ok(home, 'standin', 'session', '/home/me/web');
  await ok(home, 'standin', 'session');
  await ok(home, 'standin', 'port', '3000', 'vite');
  await ok(home, 'standin', 'update', 'vscode', '1.99.0', 'New editor');
  await ok(home, 'standin', 'set', 'screenViewers', '2');
  await ok(home, 'standin', 'set', 'localPort', '8123');
  await ok(home, 'standin', 'set', 'pendingUpdate', '"abcdef1234"');
  const s = await state(home);
  const types = {
    local: 'boolean', screenViewers: 'number', tunnelConnected: 'boolean', sessions: 'array', updates: 'array',
    claudeAlerts: 'boolean', desktopHelper: 'string', ports: 'array', hostname: 'string', version: 'string',
    deviceId: 'string', localPort: 'number', rssBytes: 'number', pendingUpdate: 'string', pid: 'number',
    startedAt: 'string', autoSuspendMinutes: 'number', screenShare: 'boolean', desktopControl: 'boolean', projectFolder: 'string',
  };
  for (const [field, type] of Object.entries(types)) {
    assert.equal(Array.isArray(s[field]) ? 'array' : typeof s[field], type, field);
  }
  assert.equal(s.pid, pid);
  assert.equal(s.deviceId, id);
  assert.equal(s.screenViewers, 2);
  assert.equal(s.desktopHelper, 'off');
  assert.ok(!Number.isNaN(Date.parse(s.startedAt)));
  assert.deepEqual(s.updates, [{ what: 'vscode', version: '1.99.0', note: 'New editor' }]);

  const [project, editor] = s.sessions;
  assert.equal(project.kind, 'project');
  assert.equal(project.folder, '/home/me/web');
  assert.equal(editor.kind, 'single');
  assert.equal('folder' in editor, false);
  for (const x of s.sessions) {
    assert.equal(typeof x.id, 'string');
    assert.equal(typeof x.port, 'number');
    assert.equal(Date.parse(x.idleStopAt) - Date.parse(x.lastActivityAt), 30 * 60_000);
  }
  assert.deepEqual(s.ports, [{ port: 3000, process: 'vite', hidden: false, closed: false, previewUrl: `https://3000-${id}.preview.ostrand.example` }]);

  await ok(home, 'standin', 'set', 'localPort', 'null');
  await ok(home, 'standin', 'set', 'pendingUpdate', 'null');
  await ok(home, 'standin', 'set', 'previewDomain', 'null');
  await ok(home, 'standin', 'set', 'screenShare', 'true');
  const later = await state(home);
  assert.equal('localPort' in later, false);
  assert.equal('pendingUpdate' in later, false);
  assert.equal('previewUrl' in later.ports[0], false);
  assert.equal(later.desktopHelper, 'wanted');

  // Signed out behind the daemon's back: it no longer answers as a signed-in agent.
  fs.writeFileSync(path.join(dataDir(home), 'agent.json'), JSON.stringify({ apiUrl: API_URL }));
  assertError(await api(home, 'GET', '/api/state'), 401, 'signed out');
});

test('/api/manager answers status, ide, alerts and the security number, or one part', async (t) => {
  const home = await signedIn(t);
  const all = (await api(home, 'GET', '/api/manager')).json;
  assert.deepEqual(Object.keys(all).sort(), ['alerts', 'e2eFingerprint', 'ide', 'status']);
  assert.equal(all.status.loggedIn, true);
  assert.equal(all.status.running, true);
  assert.equal(all.status.stopped, false);
  assert.deepEqual(all.ide, { ides: [], cli: null, settingsSource: null });
  assert.equal(all.alerts, false);
  assert.match(all.e2eFingerprint, /^\d{5}( \d{5}){11}$/);
  assert.equal(all.e2eFingerprint, (await ok(home, 'e2e', 'fingerprint')).stdout.trim());
  assert.deepEqual((await api(home, 'GET', '/api/manager?only=status')).json, { status: all.status });
  assert.deepEqual((await api(home, 'GET', '/api/manager?only=ide')).json, { ide: all.ide });
});

test('sessions stop, port actions and settings change what /api/state reports', async (t) => {
  const home = await signedIn(t);
  await ok(home, 'standin', 'set', 'sessions', JSON.stringify([{ id: 'a/b c', kind: 'single', port: 1, startedAt: '2025-01-01T00:00:00Z', lastActivityAt: '2025-01-01T00:00:00Z' }]));
  await ok(home, 'standin', 'port', '5173');
  const stop = await api(home, 'POST', `/api/sessions/${encodeURIComponent('a/b c')}/stop`);
  assert.equal(stop.status, 204);
  assert.deepEqual((await state(home)).sessions, []);

  const port = async () => (await state(home)).ports[0];
  const actions = [['close', { closed: true }], ['open', { closed: false }], ['hide', { hidden: true }], ['unhide', { hidden: false }]];
  for (const [action, expected] of actions) {
    assert.equal((await api(home, 'POST', `/api/ports/5173/${action}`)).status, 204, action);
    assert.deepEqual({ ...(await port()), ...expected }, await port(), action);
  }

  const folder = fs.mkdtempSync(path.join(home, 'projects-'));
  const settings = [
    ['auto-suspend', { minutes: 45 }, 'autoSuspendMinutes', 45],
    ['auto-suspend', { minutes: null }, 'autoSuspendMinutes', null],
    ['screen-share', { enabled: true }, 'screenShare', true],
    ['desktop-control', { enabled: true }, 'desktopControl', true],
    ['project-folder', { folder }, 'projectFolder', folder],
  ];
  for (const [name, body, field, value] of settings) {
    assert.equal((await api(home, 'POST', `/api/settings/${name}`, { body })).status, 204, name);
    assert.equal((await state(home))[field], value, name);
  }
  await ok(home, 'standin', 'session', folder);
  assert.equal((await state(home)).sessions[0].idleStopAt, null, 'auto-suspend off');
});

test('/api/logs reads the log from a cursor', async (t) => {
  const home = await signedIn(t);
  const first = (await api(home, 'GET', '/api/logs?since=0')).json;
  assert.equal(first.seq, first.lines.length);
  assert.match(first.lines[0], /agent 0\.8\.0 started/);
  await ok(home, 'standin', 'port', '8080');
  await api(home, 'POST', '/api/ports/8080/hide');
  const next = (await api(home, 'GET', `/api/logs?since=${first.seq}`)).json;
  assert.equal(next.seq, first.seq + 1);
  assert.equal(next.lines.length, 1);
  assert.match(next.lines[0], /port 8080: hide$/);
  assert.deepEqual((await api(home, 'GET', '/api/logs?since=999')).json, { seq: next.seq, lines: [] });
  assert.deepEqual((await api(home, 'GET', '/api/logs')).json.lines.length, next.seq);
});

test('/api/ai answers as the command line does', async (t) => {
  const home = await signedIn(t);
  assert.deepEqual((await api(home, 'GET', '/api/ai')).json, JSON.parse((await ok(home, 'ai', 'get')).stdout));
  const saved = await api(home, 'POST', '/api/ai', { body: { provider: 'deepseek', key: 'sk-0123456789' } });
  assert.equal(saved.status, 200);
  assert.equal(saved.json.provider, 'deepseek');
  assert.equal(saved.json.hasKey, true);
  assert.equal(JSON.parse((await ok(home, 'ai', 'get')).stdout).provider, 'deepseek');
  assertError(await api(home, 'POST', '/api/ai', { body: { provider: 'nope' } }), 400, 'unknown provider');
  assert.deepEqual((await api(home, 'POST', '/api/ai/validate', { body: { provider: 'deepseek' } })).json.ok, true);
});

test('/api/claude-hook answers a pending phone prompt and decision once, else an empty object', async (t) => {
  const home = await signedIn(t);
  const hook = async (event) => (await api(home, 'POST', '/api/claude-hook', { body: { event, owned: true, payload: { session_id: 'x' } } })).json;
  assert.deepEqual(await hook('StopRewake'), {});
  assert.deepEqual(await hook('PermissionRequest'), {});

  await ok(home, 'standin', 'rewake', 'Now', 'add', 'tests');
  await ok(home, 'standin', 'permission', 'deny', 'Not on main');
  assert.deepEqual(await hook('SessionStart'), {});
  assert.deepEqual(await hook('StopRewake'), { prompt: 'Now add tests' });
  assert.deepEqual(await hook('StopRewake'), {});
  assert.deepEqual(await hook('PermissionRequest'), {
    hookSpecificOutput: { hookEventName: 'PermissionRequest', decision: { behavior: 'deny', message: 'Not on main' } },
  });
  assert.deepEqual(await hook('PermissionRequest'), {});
  const log = fs.readFileSync(path.join(dataDir(home), 'daemon.log'), 'utf8');
  assert.match(log, /hook event StopRewake \(owned session\)/);
  assert.doesNotMatch(log, /session_id/, 'payloads are not logged');
});

test('/api/desktop-editor says starting once, then offers a program in the desktop folder', async (t) => {
  const home = await signedIn(t);
  assert.deepEqual((await api(home, 'POST', '/api/desktop-editor')).json, { starting: true });
  const offer = (await api(home, 'POST', '/api/desktop-editor')).json;
  assert.equal(path.dirname(offer.command), path.join(dataDir(home), 'desktop'));
  assert.ok(Array.isArray(offer.args));
  assert.match(offer.env.OSTRAND_INSTANCE_ID, /^[A-Za-z0-9-]{1,64}$/);
  execFileSync(offer.command, ['a b'], { env: { ...process.env, ...offer.env } });
  assert.match(fs.readFileSync(path.join(dataDir(home), 'daemon.log'), 'utf8'), /desktop editor launched: a b \(instance standin-\d+\)/);
});

test('/mcp speaks JSON-RPC with the mcp.json token', async (t) => {
  const home = await signedIn(t);
  await ok(home, 'standin', 'port', '3000', 'vite');
  const id = readJson(home, 'agent.json').deviceId;
  const request = async (method, params, rid = 7) => {
    const r = await mcp(home, { jsonrpc: '2.0', id: rid, method, ...(params ? { params } : {}) });
    assert.equal(r.status, 200, method);
    assert.equal(r.json.jsonrpc, '2.0');
    assert.equal(r.json.id, rid);
    return r.json;
  };

  const init = await request('initialize', { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 't', version: '1' } });
  assert.deepEqual(init.result, { protocolVersion: '2025-03-26', capabilities: { tools: {} }, serverInfo: { name: 'ostrand', version: '0.8.0' } });
  assert.equal((await request('initialize', { protocolVersion: '1999-01-01' })).result.protocolVersion, '2025-06-18');

  for (const message of [{ jsonrpc: '2.0', method: 'notifications/initialized' }, { jsonrpc: '2.0', id: 3, result: {} }]) {
    const r = await mcp(home, message);
    assert.equal(r.status, 202);
    assert.equal(r.text, '');
  }
  assert.deepEqual((await request('ping', undefined, null)).result, {});

  const { tools } = (await request('tools/list')).result;
  assert.deepEqual(tools.map((x) => x.name), ['list_ports', 'preview_url']);
  for (const tool of tools) {
    assert.equal(typeof tool.description, 'string');
    assert.equal(tool.inputSchema.type, 'object');
  }

  const call = async (name, args) => (await request('tools/call', { name, arguments: args })).result;
  assert.deepEqual(await call('preview_url', { port: 3000 }), { content: [{ type: 'text', text: `https://3000-${id}.preview.ostrand.example` }], isError: false });
  assert.equal((await call('preview_url', { port: 9 })).isError, true);
  assert.equal((await call('preview_url', {})).isError, true);
  assert.equal(JSON.parse((await call('list_ports', {})).content[0].text)[0].port, 3000);
  assert.equal((await request('tools/call', { name: 'nope' })).error.code, -32602);
  assert.equal((await request('resources/list')).error.code, -32601);
});
