// The page's frame: status summary and badge, router, "#update", the poll's timing and error
// rules, formatters and the command-line helpers, all in real Chromium against the stand-in.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { ONLINE, live, openPage, startBrowser, stopBrowser } from './rig.mjs';

before(startBrowser);
after(stopBrowser);

const setState = (s) => { window.__standin.state = s; };

test('status summary, badge and lamp follow the state, the sign-in state and the status', async () => {
  const cases = [
    { name: '2 viewers with local', state: { ...ONLINE, screenViewers: 2, local: true },
      text: 'Screen shared to phone', lamp: 'sharing', badge: ['sharing', 'Sharing screen'] },
    { name: 'local without tunnel', state: { ...ONLINE, local: true, tunnelConnected: false },
      text: 'Running locally (phone access off)', lamp: 'local', badge: ['idle', 'Local only'] },
    { name: 'tunnel down', state: { ...ONLINE, tunnelConnected: false },
      text: 'Agent running — connecting to the relay…', lamp: 'connecting', badge: ['connecting', 'Connecting'] },
    { name: '1 session', state: { ...ONLINE, sessions: [{ id: 'a' }] },
      text: 'Online — 1 session', lamp: 'live', badge: ['running', 'Running'] },
    { name: '3 sessions', state: { ...ONLINE, sessions: [{ id: 'a' }, { id: 'b' }, { id: 'c' }] },
      text: 'Online — 3 sessions', lamp: 'live', badge: ['running', 'Running'] },
    { name: 'no sessions, sessions not a list', state: { ...ONLINE, sessions: 'x' },
      text: 'Online', lamp: 'online', badge: ['idle', 'Idle'] },
    { name: 'down, signed out', state: null, local: { loggedIn: false, deviceId: null }, status: { loggedIn: false },
      text: 'Not signed in', lamp: 'off', badge: ['offline', 'Offline'] },
    { name: 'down, stopped', state: null, status: { loggedIn: true, stopped: true },
      text: 'Agent stopped', lamp: 'off', badge: ['offline', 'Offline'] },
    { name: 'down, never started', state: null, status: { loggedIn: true },
      text: 'Agent not running', lamp: 'off', badge: ['offline', 'Offline'] },
    { name: 'nothing known', state: null, local: 'reject', status: 'reject',
      text: 'Checking the agent…', lamp: 'off', badge: ['offline', 'Offline'] },
  ];
  for (const c of cases) {
    const p = await openPage({
      setup: (c) => {
        const m = window.__standin;
        m.state = c.state;
        if (c.local === 'reject') m.script.local_status = Array(9).fill({ reject: 'nope' });
        else if (c.local) m.localStatus = c.local;
        if (c.status === 'reject') m.script['cli status --json'] = Array(9).fill({ reject: 'cli-missing' });
        else if (c.status) m.cliStatus = c.status;
      },
      arg: c,
    });
    const got = await p.page.evaluate(() => ({
      text: document.getElementById('status').textContent,
      lamp: document.getElementById('lamp').dataset.state,
      badge: [document.getElementById('status-badge').dataset.state, document.getElementById('status-badge-text').textContent],
    }));
    assert.deepEqual(got, { text: c.text, lamp: c.lamp, badge: c.badge }, c.name);
    await p.done();
  }
});

test('router: fragment × sign-in state × app mode picks the section and the current link', async () => {
  const cases = [
    ['', null, undefined, 'overview', 'overview'],
    ['#nowhere', true, 'agent', 'overview', 'overview'],
    ['#overview', false, 'agent', 'signin', 'overview'],
    ['#mode', false, 'agent', 'signin', 'overview'],
    ['#sessions', false, 'agent', 'sessions', 'sessions'],
    ['#overview', true, null, 'mode', 'overview'],
    ['#signin', true, null, 'mode', 'overview'],
    ['#logs', true, null, 'logs', 'logs'],
    ['#overview', true, undefined, 'overview', 'overview'],
    ['#mode', true, undefined, 'overview', 'overview'],
    ['#mode', null, undefined, 'signin', 'overview'],
    ['#signin', true, 'agent', 'overview', 'overview'],
    ['#overview', null, 'agent', 'overview', 'overview'],
    ['#settings', false, null, 'settings', 'settings'],
  ];
  const p = await openPage();
  for (const [hash, loggedIn, mode, section, link] of cases) {
    const got = await p.page.evaluate(({ hash, loggedIn, mode }) => {
      S.loggedIn = loggedIn;
      S.mode = mode === 'undef' ? undefined : mode;
      history.replaceState(null, '', hash || location.pathname);
      route();
      const shown = VIEWS.filter((v) => !document.getElementById('view-' + v).hidden);
      const current = [...document.querySelectorAll('[aria-current="page"]')].map((a) => a.dataset.nav);
      return { shown, current };
    }, { hash, loggedIn, mode: mode === undefined ? 'undef' : mode });
    assert.deepEqual(got, { shown: [section], current: [link] }, `${hash} ${loggedIn} ${mode}`);
  }
  await p.done();
});

test('"#update" ends on "#settings" without a history entry and presses the update button once', async () => {
  const p = await openPage({ setup: setState, arg: ONLINE });
  const got = await p.page.evaluate(() => {
    // A stand-in button in place of the Updates tab's own records the presses it gets.
    const own = document.getElementById('btn-update');
    if (own) own.removeAttribute('id');
    const b = document.createElement('button');
    b.id = 'btn-update';
    let presses = 0;
    b.addEventListener('click', () => { presses++; b.disabled = true; });
    document.body.append(b);
    const tabs = [];
    later.showTab = (t) => tabs.push(t);
    let changes = 0;
    window.addEventListener('hashchange', () => changes++);
    const length = history.length;
    window.__u = { b, tabs, length, presses: () => presses, changes: () => changes };
    location.hash = 'update';
  });
  await p.page.waitForFunction(() => location.hash === '#settings');
  await p.advance(0);
  const r = await p.page.evaluate(() => ({
    hash: location.hash, grew: history.length - window.__u.length, presses: window.__u.presses(), tabs: window.__u.tabs,
    settings: !document.getElementById('view-settings').hidden,
  }));
  // One entry for the "#update" assignment itself; replaceState adds none.
  assert.deepEqual(r, { hash: '#settings', grew: 1, presses: 1, tabs: ['updates'], settings: true });
  await p.page.evaluate(() => { location.hash = 'update'; });
  await p.page.waitForFunction(() => location.hash === '#settings');
  await p.advance(0);
  assert.equal(await p.page.evaluate(() => window.__u.presses()), 1, 'a repeat while the update runs adds nothing');
  assert.equal(await p.page.evaluate(() => history.length - window.__u.length), 2);
  await p.done();
});

test('poll timing: at once, then 2,000 ms after the previous refresh ended, never overlapping, none while hidden', async () => {
  const p = await openPage({ setup: setState, arg: ONLINE });
  const polls = async () => (await p.calls('api GET /api/state')).length;
  assert.equal(await polls(), 1, 'first poll at once');
  await p.advance(1999);
  assert.equal(await polls(), 1);
  await p.advance(1);
  assert.equal(await polls(), 2);

  // A slow answer stretches the period: nothing new while it is pending.
  await p.model(() => { window.__standin.script['api GET /api/state'] = [{ defer: true }]; });
  await p.advance(2000);
  assert.equal(await polls(), 3);
  await p.advance(10000);
  assert.equal(await polls(), 3, 'no overlap while a poll is pending');
  await p.model(() => window.__standin.settle(window.__standin.deferred.length - 1, { value: window.__standin.state }));
  await p.settle();
  await p.advance(1999);
  assert.equal(await polls(), 3);
  await p.advance(1);
  assert.equal(await polls(), 4, 'the next one 2,000 ms after the slow one ended');

  await p.model(() => window.__setVisibility('hidden'));
  const before = (await p.calls()).length;
  await p.advance(20000);
  assert.equal((await p.calls()).length, before, 'no calls at all while hidden');
  await p.model(() => window.__setVisibility('visible'));
  await p.settle();
  assert.equal(await polls(), 5, 'visible again: a poll at once');
  await p.done();
});

test('poll errors: a time-out is shown until the next success, "daemon-down" never, an action error stays', async () => {
  // The tour has been seen: its overlay would cover the hero card's button.
  const p = await openPage({ setup: setState, arg: ONLINE, storage: { 'ostrand.tour.tray.v1': '1' } });
  const box = () => p.page.evaluate(() => {
    const e = document.getElementById('ov-error');
    return e.hidden ? null : e.textContent;
  });
  await p.model(() => { window.__standin.script['api GET /api/state'] = [{ reject: 'timed out after 5 s' }]; });
  await p.advance(2000);
  assert.equal(await box(), 'timed out after 5 s');
  await p.advance(2000);
  assert.equal(await box(), null, 'cleared by the next success');

  await p.model(() => { window.__standin.script['api GET /api/state'] = [{ reject: 'daemon-down' }]; });
  await p.advance(2000);
  assert.equal(await box(), null, '"daemon-down" is no error');
  assert.equal(await p.text('#status'), 'Agent stopped');

  // A failed stop: its error survives the later successful polls.
  await p.model(() => { window.__standin.cliTable['["daemon","stop"]'] = { code: 3, stdout: '', stderr: '' }; });
  await p.advance(2000);
  await p.page.click('#btn-toggle');
  await p.settle();
  await p.advance(2000);
  await p.advance(2000);
  assert.equal(await box(), 'ostrand daemon exited with code 3');
  await p.done();
});

test('formatters and the command-line helpers', async () => {
  const p = await openPage();
  const got = await p.page.evaluate(async () => {
    const now = Date.now();
    const iso = (ms) => new Date(now + ms).toISOString();
    const out = {
      dur: [59499, 59500, 3599000, 3600000, 86399000, 86400000, -5, NaN].map(dur),
      mb: [1572864, 0, null, undefined, 'x'].map(mb),
      ago: [undefined, null, '', 'not a time', iso(-90000)].map(ago),
      until: [undefined, null, 'garbage', iso(61000), iso(-5000)].map(until),
      local: [undefined, null, 'garbage'].map(local),
    };
    const m = window.__standin;
    m.cliTable['["daemon","stop"]'] = { code: 3, stdout: '', stderr: '' };
    m.cliTable['["update"]'] = { code: 1, stdout: 'ignored', stderr: 'word\n' };
    m.cliTable['["doctor","--json"]'] = { code: 1, stdout: 'checking…\n{"ok":false,"n":2}', stderr: '' };
    m.cliTable['["ide","--json"]'] = { code: 0, stdout: 'no json here', stderr: '' };
    m.cliTable['["e2e","fingerprint"]'] = { code: 2, stdout: '', stderr: '' };
    const fail = (f) => f.then(() => 'resolved', (e) => [e.message, !!e.out]);
    out.cli = [await fail(cli(['daemon', 'stop'])), await fail(cli(['update'])), (await cli(['logout'])).code];
    out.cliJson = [await cliJson(['doctor', '--json']), await fail(cliJson(['ide', '--json'])),
      await fail(cliJson(['e2e', 'fingerprint']))];
    m.script.cli = [{ reject: 'cli-missing' }];
    out.rejected = await cli(['status']).catch((e) => e);
    return out;
  });
  assert.deepEqual(got.dur, ['59s', '1m 00s', '59m 59s', '1h 0m', '23h 59m', '1d 0h', '0s', '—']);
  assert.deepEqual(got.mb, ['2 MB', '0 MB', '—', '—', '—']);
  assert.deepEqual(got.ago, ['—', '—', '—', '—', '1m 30s ago']);
  assert.deepEqual(got.until, ['Never', 'Never', '—', 'in 1m 01s', 'in 0s']);
  assert.deepEqual(got.local, ['', '', '—']);
  assert.deepEqual(got.cli, [['ostrand daemon exited with code 3', true], ['word', true], 0]);
  assert.deepEqual(got.cliJson, [{ ok: false, n: 2 }, ['no json here', true], ['ostrand e2e fingerprint failed (exit 2)', true]]);
  assert.equal(got.rejected, 'cli-missing');
  await p.done();
});

test('the header keeps the last hostname after the agent stops and counts every port', async () => {
  const p = await openPage({ setup: setState, arg: live() });
  assert.equal(await p.text('#machine-name'), 'studio-pc');
  assert.equal(await p.text('#nav-ports'), '3');
  assert.equal(await p.text('#nav-sessions'), '2');
  await p.model(() => { window.__standin.state = null; });
  await p.advance(2000);
  assert.equal(await p.text('#machine-name'), 'studio-pc');
  assert.equal(await p.page.evaluate(() => document.getElementById('nav-ports').hidden), true);
  await p.done();
});
