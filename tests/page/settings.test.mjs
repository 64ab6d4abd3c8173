// Settings → General, Editor, Privacy and Updates, and the tab strip, in real Chromium against the
// stand-in bridge: what the poll may and may not overwrite, what each control sends, and what a
// failure leaves on screen.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { ERRORS_TEXT, IDES, SETTINGS_STATE, settingsSetup } from './settings-rig.mjs';
import { openPage, startBrowser, stopBrowser } from './rig.mjs';

before(startBrowser);
after(stopBrowser);

const open = (o = {}, opts = {}) => openPage({ hash: '#settings', setup: settingsSetup, arg: o, ...opts });

// Settles the oldest deferred answer of that call key.
async function settle(p, key, how) {
  await p.model(({ key, how }) => {
    const m = window.__standin;
    const i = m.deferred.findIndex((d) => d.key === key && !d.done);
    if (i < 0) throw new Error('nothing deferred for ' + key);
    m.deferred[i].done = true;
    m.settle(i, how);
  }, { key, how });
  await p.settle();
}

const setState = (p, change) => p.model((c) => {
  const m = window.__standin;
  m.state = c === null ? null : { ...m.state, ...c };
}, change);

function read(p, ids) {
  return p.page.evaluate((ids) => Object.fromEntries(ids.map((id) => {
    const e = document.getElementById(id);
    return [id, e ? {
      text: e.textContent, checked: e.checked, disabled: e.disabled, value: e.value, hidden: e.hidden,
      shown: e.getClientRects().length > 0, busy: e.getAttribute('aria-busy'),
    } : null];
  })), ids);
}

// ---- Tabs ----------------------------------------------------------------------------------------

const TAB_ORDER = ['general', 'editor', 'ai', 'privacy', 'updates', 'account', 'diagnostics'];

async function tabState(p) {
  return p.page.evaluate((order) => {
    const selected = order.filter((t) => document.getElementById('tabbtn-' + t).getAttribute('aria-selected') === 'true');
    const focusable = order.filter((t) => document.getElementById('tabbtn-' + t).tabIndex === 0);
    const shown = order.filter((t) => !document.getElementById('tab-' + t).hidden);
    let stored;
    try { stored = localStorage.getItem('settingsTab'); } catch (e) { stored = 'unreadable'; }
    const focus = document.activeElement && document.activeElement.id;
    return { selected, focusable, shown, stored, focus };
  }, TAB_ORDER);
}

test('the tab strip: the remembered tab, a bad or unreadable one, and the keys', async () => {
  const starts = [
    { name: 'nothing saved', storage: null, want: 'general' },
    { name: 'a saved tab', storage: { settingsTab: 'privacy' }, want: 'privacy' },
    { name: 'a saved name that is no tab', storage: { settingsTab: 'bogus' }, want: 'general' },
    { name: 'storage that throws', throwing: true, want: 'general' },
  ];
  for (const c of starts) {
    const p = await openPage({
      hash: '#settings', storage: c.storage,
      setup: (throwing) => {
        if (!throwing) return;
        Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('denied', 'SecurityError'); } });
      },
      arg: !!c.throwing,
    });
    const got = await tabState(p);
    assert.deepEqual([got.selected, got.focusable, got.shown], [[c.want], [c.want], [c.want]], c.name);
    if (c.throwing) {
      // Switching still works; it is only not remembered.
      await p.page.click('#tabbtn-updates');
      assert.deepEqual((await tabState(p)).selected, ['updates'], c.name);
    }
    await p.done();
  }

  const keys = [
    { from: 'diagnostics', key: 'ArrowRight', want: 'general' },
    { from: 'general', key: 'ArrowLeft', want: 'diagnostics' },
    { from: 'editor', key: 'ArrowRight', want: 'ai' },
    { from: 'updates', key: 'ArrowLeft', want: 'privacy' },
    { from: 'privacy', key: 'Home', want: 'general' },
    { from: 'editor', key: 'End', want: 'diagnostics' },
    { from: 'editor', key: 'a', want: 'editor', focus: 'tabbtn-editor' },
    { from: 'editor', key: 'Alt+ArrowLeft', want: 'editor', focus: 'tabbtn-editor' },
  ];
  const p = await open({ state: SETTINGS_STATE });
  for (const c of keys) {
    await p.page.click('#tabbtn-' + c.from);
    await p.page.keyboard.press(c.key);
    await p.settle();
    const got = await tabState(p);
    const label = `${c.key} on ${c.from}`;
    assert.deepEqual(got.selected, [c.want], label);
    assert.deepEqual(got.focusable, [c.want], label);
    assert.deepEqual(got.shown, [c.want], label);
    assert.equal(got.stored, c.want, label);
    assert.equal(got.focus, c.focus || 'tabbtn-' + c.want, label);
  }
  await p.done();
});

test('opening the view asks the agent once and hands each loader its member', async () => {
  const p = await open({
    state: SETTINGS_STATE,
    script: {
      'api GET /api/manager': [{ value: { status: { loggedIn: true, serviceInstalled: false }, ide: IDES, alerts: true, e2eFingerprint: 'x' } }],
    },
  });
  const keys = (await p.calls()).map((c) => c.key);
  assert.equal(keys.filter((k) => k === 'api GET /api/manager').length, 1);
  // Everything came with the one answer: no loader asked on its own. (The first poll's change to
  // "up" reloads the status by itself, so that one is not counted here.)
  for (const k of ['api GET /api/manager?only=ide', 'cli ide --json', 'cli alerts status', 'cli status --json']) {
    assert.equal(keys.includes(k), false, k);
  }
  assert.ok(keys.includes('autostart_get'));
  const got = await read(p, ['chk-alerts', 'service-badge', 'btn-service']);
  assert.equal(got['chk-alerts'].checked, true);
  assert.equal(got['service-badge'].text, 'Not installed');
  assert.equal(got['btn-service'].text, 'Install');
  assert.equal(await p.page.locator('#settings-sources > li').count(), 4);
  await p.done();
});

// ---- General ---------------------------------------------------------------------------------------

test('feature tour and app mode go to the tour and to setMode', async () => {
  const p = await open({ state: SETTINGS_STATE });
  await p.page.evaluate(() => {
    window.__tourStarts = 0;
    Object.defineProperty(window, 'trayTour', { value: { start() { window.__tourStarts++; } }, configurable: true, writable: true });
    window.__modes = [];
    later.setMode = async (mode, box) => { window.__modes.push([mode, box]); return true; };
  });
  await p.page.click('#btn-tour');
  await p.page.click('input[name="mode-setting"][value="full"]');
  await p.settle();
  assert.equal(await p.page.evaluate(() => window.__tourStarts), 1);
  assert.deepEqual(await p.page.evaluate(() => window.__modes), [['full', 'appmode-error']]);
  // Without a tour the button does nothing (and breaks nothing).
  await p.page.evaluate(() => { delete window.trayTour; });
  await p.page.click('#btn-tour');
  await p.done();
});

test('launch at login: the box follows autostart_get, sends its state, turns back on a failure', async () => {
  const p = await open({
    state: SETTINGS_STATE, autostart: true,
    script: { autostart_set: [{ value: null }, { reject: 'could not write the autostart entry' }] },
  });
  assert.equal((await read(p, ['chk-autostart']))['chk-autostart'].checked, true);
  await p.page.click('#chk-autostart');
  await p.settle();
  assert.equal((await read(p, ['chk-autostart']))['chk-autostart'].checked, false);
  await p.page.click('#chk-autostart');
  await p.settle();
  const got = await read(p, ['chk-autostart', 'startup-error']);
  assert.equal(got['chk-autostart'].checked, false, 'a failed switch turns back');
  assert.equal(got['startup-error'].text, 'could not write the autostart entry');
  assert.deepEqual((await p.calls('autostart_set')).map((c) => c.args), [{ enabled: false }, { enabled: true }]);
  await p.done();
});

test('boot service: badge and button by status, the busy label through polls, then a fresh status', async () => {
  const cases = [
    { status: {}, badge: null, button: 'Install', disabled: true },
    { status: { serviceInstalled: 'yes' }, badge: null, button: 'Install', disabled: true },
    { status: { serviceInstalled: false }, badge: ['Not installed', null], button: 'Install', disabled: false },
    { status: { serviceInstalled: true }, badge: ['Installed', 'ok'], button: 'Remove', disabled: false },
  ];
  for (const c of cases) {
    const p = await open({ state: SETTINGS_STATE, status: c.status });
    const got = await p.page.evaluate(() => {
      const b = document.getElementById('service-badge');
      const btn = document.getElementById('btn-service');
      return { badge: b.hidden ? null : [b.textContent, b.getAttribute('data-tone')], button: btn.textContent, disabled: btn.disabled };
    });
    assert.deepEqual(got, { badge: c.badge, button: c.button, disabled: c.disabled }, JSON.stringify(c.status));
    await p.done();
  }

  const p = await open({ state: SETTINGS_STATE, status: { serviceInstalled: false }, script: { 'cli service install': [{ defer: true }] } });
  await p.page.click('#btn-service');
  await p.advance(4000);
  let got = await read(p, ['btn-service']);
  assert.deepEqual([got['btn-service'].text, got['btn-service'].disabled], ['Waiting for approval…', true]);
  await p.model(() => { window.__standin.cliStatus.serviceInstalled = true; });
  const before = (await p.calls('cli status --json')).length + (await p.calls('api GET /api/manager?only=status')).length;
  await settle(p, 'cli service install', { value: { code: 0, stdout: 'Installed.', stderr: '' } });
  got = await read(p, ['btn-service', 'service-badge', 'startup-error']);
  assert.deepEqual([got['btn-service'].text, got['btn-service'].disabled, got['service-badge'].text, got['startup-error'].hidden],
    ['Remove', false, 'Installed', true]);
  const afterCalls = (await p.calls('cli status --json')).length + (await p.calls('api GET /api/manager?only=status')).length;
  assert.ok(afterCalls > before, 'the status is asked again');

  await p.model(() => { window.__standin.cliTable['["service","uninstall"]'] = { code: 1, stdout: '', stderr: 'The administrator approval was declined.\n' }; });
  await p.page.click('#btn-service');
  await p.settle();
  assert.equal((await read(p, ['startup-error']))['startup-error'].text, 'The administrator approval was declined.');
  await p.done();
});

test('"alerts status" output: "alerts: on" ends in a word boundary', async () => {
  const cases = [
    { out: 'alerts: on\n', want: true },
    { out: 'Claude alerts: on (3 devices)', want: true },
    { out: 'alerts: one device registered, alerts: off', want: false },
    { out: 'alerts: off\n', want: false },
    { out: 'ALERTS: ON', want: false },
  ];
  for (const c of cases) {
    // The agent is down, so the switch shows the page's own answer.
    const p = await open({ state: null, alerts: { code: 0, stdout: c.out, stderr: '' } });
    const got = await read(p, ['chk-alerts', 'alerts-note', 'alerts-error']);
    assert.deepEqual([got['chk-alerts'].checked, got['chk-alerts'].disabled, got['alerts-note'].hidden],
      [c.want, false, true], JSON.stringify(c.out));
    await p.done();
  }
  // No value at all: disabled, with the note; the failure in its box.
  const p = await open({ state: null, alerts: { code: 1, stdout: '', stderr: 'not signed in' } });
  const got = await read(p, ['chk-alerts', 'alerts-note', 'alerts-error']);
  assert.deepEqual([got['chk-alerts'].checked, got['chk-alerts'].disabled, got['alerts-note'].shown, got['alerts-note'].text,
    got['alerts-error'].text], [false, true, true, 'Start Ostrand to change this.', 'not signed in']);
  await p.done();
  // An agent that sends no "claudeAlerts", once the page's own answer is old.
  const q = await open({ state: { ...SETTINGS_STATE, claudeAlerts: undefined }, alerts: 'on' });
  assert.equal((await read(q, ['chk-alerts']))['chk-alerts'].checked, true);
  await q.advance(66000);
  const old = await read(q, ['chk-alerts', 'alerts-note']);
  assert.deepEqual([old['chk-alerts'].disabled, old['alerts-note'].shown], [true, true]);
  await q.done();
});

test('alerts: the page\'s own value holds for 65 s over a lagging agent, and wins while the agent is down', async () => {
  const p = await open({ state: { ...SETTINGS_STATE, claudeAlerts: false }, alerts: 'off', script: { 'cli alerts on': [{ defer: true }] } });
  assert.equal((await read(p, ['chk-alerts']))['chk-alerts'].checked, false);
  await p.page.click('#chk-alerts');
  // A poll that lands during the run leaves the busy switch alone.
  await p.advance(2500);
  let got = await read(p, ['chk-alerts']);
  assert.deepEqual([got['chk-alerts'].checked, got['chk-alerts'].disabled, got['chk-alerts'].busy], [true, true, 'true']);
  await settle(p, 'cli alerts on', { value: { code: 0, stdout: 'alerts: on', stderr: '' } });
  const switchedAt = await p.page.evaluate(() => Date.now());
  got = await read(p, ['chk-alerts']);
  assert.deepEqual([got['chk-alerts'].checked, got['chk-alerts'].disabled, got['chk-alerts'].busy], [true, false, null]);

  // Polls every 2 s keep saying false; the switch stays on until 65 s have passed.
  const at = async (ms) => {
    const now = await p.page.evaluate(() => Date.now());
    await p.advance(switchedAt + ms - now);
    return (await read(p, ['chk-alerts']))['chk-alerts'].checked;
  };
  assert.equal(await at(30000), true);
  assert.equal(await at(64000), true);
  assert.equal(await at(68000), false, 'after 65 s the agent\'s value shows');

  // The agent stops: the page's own value shows again, however old it is.
  await setState(p, null);
  await p.advance(2000);
  assert.equal((await read(p, ['chk-alerts']))['chk-alerts'].checked, true);
  await p.done();
});

test('alerts: a failed switch shows the failure and falls back to the known value', async () => {
  const p = await open({
    state: { ...SETTINGS_STATE, claudeAlerts: false }, alerts: 'off',
    cliTable: { '["alerts","on"]': { code: 1, stdout: '', stderr: 'alerts: the service refused' } },
  });
  await p.page.click('#chk-alerts');
  await p.settle();
  const got = await read(p, ['chk-alerts', 'alerts-error']);
  assert.deepEqual([got['chk-alerts'].checked, got['chk-alerts'].disabled, got['alerts-error'].text],
    [false, false, 'alerts: the service refused']);
  await p.done();
});

test('projects folder: typing survives the poll, Escape restores, a picked folder saves at once, a cancel changes nothing', async () => {
  const p = await open({ state: SETTINGS_STATE });
  const field = async () => read(p, ['projects-path', 'btn-projects-save', 'btn-projects-pick', 'projects-error']);
  let got = await field();
  assert.deepEqual([got['projects-path'].value, got['btn-projects-save'].disabled, got['btn-projects-pick'].disabled],
    ['/home/ana/projects', true, false]);

  await p.page.fill('#projects-path', '/home/ana/work  ');
  await p.page.evaluate(() => document.activeElement.blur());
  await setState(p, { projectFolder: '/srv/elsewhere' });
  await p.advance(4000);
  got = await field();
  assert.deepEqual([got['projects-path'].value, got['btn-projects-save'].disabled], ['/home/ana/work  ', false]);

  // Escape drops the edit and brings the agent's folder back.
  await p.page.focus('#projects-path');
  await p.page.keyboard.press('Escape');
  got = await field();
  assert.deepEqual([got['projects-path'].value, got['btn-projects-save'].disabled], ['/srv/elsewhere', true]);

  // While the field has the focus, a poll does not write into it either.
  await setState(p, { projectFolder: '/srv/third' });
  await p.advance(2000);
  assert.equal((await field())['projects-path'].value, '/srv/elsewhere');
  await p.page.evaluate(() => document.activeElement.blur());
  await p.advance(2000);
  assert.equal((await field())['projects-path'].value, '/srv/third');

  // A cancelled picker: no save, nothing changed.
  await p.model(() => { window.__standin.script.pick_folder = [{ value: null }, { value: '/home/ana/picked' }]; });
  await p.page.click('#btn-projects-pick');
  await p.settle();
  assert.equal((await p.calls('api POST /api/settings/project-folder')).length, 0);
  assert.equal((await field())['projects-path'].value, '/srv/third');

  // A picked folder is saved without pressing Save.
  await p.page.click('#btn-projects-pick');
  await p.settle();
  const picks = await p.calls('pick_folder');
  assert.deepEqual(picks.map((c) => c.args), [{ start: '/srv/third' }, { start: '/srv/third' }]);
  assert.deepEqual((await p.calls('api POST /api/settings/project-folder')).map((c) => c.args.body), [{ folder: '/home/ana/picked' }]);

  // Save sends the trimmed text; a failure keeps the edit and shows why.
  await p.model(() => { window.__standin.script['api POST /api/settings/project-folder'] = [{ reject: 'That folder does not exist.' }]; });
  await p.page.fill('#projects-path', '  /nope  ');
  await p.page.click('#btn-projects-save');
  await p.settle();
  got = await field();
  assert.deepEqual([got['projects-path'].value, got['btn-projects-save'].disabled, got['projects-error'].text],
    ['  /nope  ', false, 'That folder does not exist.']);
  assert.deepEqual((await p.calls('api POST /api/settings/project-folder')).at(-1).args.body, { folder: '/nope' });

  // The agent stops: the field is disabled and says so.
  await p.page.keyboard.press('Escape');
  await setState(p, null);
  await p.advance(2000);
  const down = await p.page.evaluate(() => {
    const f = document.getElementById('projects-path');
    return [f.disabled, f.placeholder, document.getElementById('btn-projects-pick').disabled, document.getElementById('btn-projects-save').disabled];
  });
  assert.deepEqual(down, [true, 'Agent not running', true, true]);
  await p.done();
});

// ---- Editor ----------------------------------------------------------------------------------------

function chips(p) {
  return p.page.evaluate(() => Array.from(document.querySelectorAll('#suspend-chips > [role="radio"]')).map((c) =>
    [c.textContent, c.getAttribute('aria-checked') === 'true', c.disabled]));
}
const labels = (cs) => cs.map((c) => c[0]);
const checked = (cs) => cs.filter((c) => c[1]).map((c) => c[0]);

test('auto-suspend: a value set elsewhere gets its own chip; a pick stays until reported; a refusal restores', async () => {
  const p = await open({ state: { ...SETTINGS_STATE, autoSuspendMinutes: 45 }, script: { 'api POST /api/settings/auto-suspend': [{ defer: true }] } },
    { storage: { settingsTab: 'editor' } });
  let cs = await chips(p);
  assert.deepEqual(labels(cs), ['Off', '10 min', '20 min', '30 min', '1 hour', '45 min']);
  assert.deepEqual(checked(cs), ['45 min']);
  assert.equal(await p.text('#suspend-detail'), 'Stops an editor nobody has used for this long. Synced with the web dashboard.');

  await p.page.click('#suspend-chips >> text="30 min"');
  cs = await chips(p);
  assert.deepEqual(checked(cs), ['30 min'], 'selected at once');
  assert.deepEqual(labels(cs), ['Off', '10 min', '20 min', '30 min', '1 hour']);
  await settle(p, 'api POST /api/settings/auto-suspend', { value: { ok: true } });
  // The agent passes it on later: polls that still say 45 keep the pick.
  await p.advance(6000);
  assert.deepEqual(checked(await chips(p)), ['30 min']);
  await setState(p, { autoSuspendMinutes: 30 });
  await p.advance(2000);
  assert.deepEqual(checked(await chips(p)), ['30 min']);
  // Reported, the pick is done: a later change elsewhere shows.
  await setState(p, { autoSuspendMinutes: 20 });
  await p.advance(2000);
  assert.deepEqual(checked(await chips(p)), ['20 min']);

  // "Off" sends null; a refusal brings the previous display back with the failure.
  await p.model(() => { window.__standin.script['api POST /api/settings/auto-suspend'] = [{ reject: 'daemon-down' }]; });
  await p.page.click('#suspend-chips >> text="Off"');
  await p.settle();
  assert.deepEqual(checked(await chips(p)), ['20 min']);
  assert.equal(await p.text('#suspend-error'), 'The agent isn\'t running.');
  assert.deepEqual((await p.calls('api POST /api/settings/auto-suspend')).map((c) => c.args.body), [{ minutes: 30 }, { minutes: null }]);

  // A success clears the box.
  await p.page.click('#suspend-chips >> text="1 hour"');
  await p.settle();
  assert.equal(await p.visible('suspend-error'), false);
  await p.done();
});

test('auto-suspend with the agent down: every chip disabled, none checked', async () => {
  const p = await open({ state: null });
  const cs = await chips(p);
  assert.deepEqual(labels(cs), ['Off', '10 min', '20 min', '30 min', '1 hour']);
  assert.deepEqual(checked(cs), []);
  assert.ok(cs.every((c) => c[2]));
  assert.equal(await p.text('#suspend-detail'), 'Start Ostrand to change this.');
  await p.done();
});

function sourceRows(p) {
  return p.page.evaluate(() => Array.from(document.querySelectorAll('#settings-sources > li')).map((li) => {
    const button = li.querySelector('button');
    const detail = li.querySelector('.hint');
    return {
      name: li.querySelector('.set-title').textContent,
      detail: detail.textContent,
      mono: detail.classList.contains('mono'),
      current: li.getAttribute('aria-current') === 'true',
      label: li.querySelector('.set-badge').hidden ? null : li.querySelector('.set-badge').textContent,
      button: button.hidden ? null : [button.textContent, button.getAttribute('aria-label')],
    };
  }));
}

test('settings sources: which row is in use, and what each offers', async () => {
  const ides = [
    { name: 'VS Code', userDir: '/home/ana/.config/Code/User' },
    { name: 'Ostrand CLI', userDir: '/home/ana/.ostrand/editor/User' },
    { name: 'Zed' },
    { name: 'Empty', userDir: '' },
  ];
  const cloud = { name: 'Cloud settings', detail: 'Synced with your Ostrand account. Nothing is imported from this computer.', mono: false };
  const code = { name: 'VS Code on this computer', detail: '/home/ana/.config/Code/User', mono: true };
  const own = { name: 'Ostrand CLI on this computer', detail: '/home/ana/.ostrand/editor/User', mono: true };
  const idle = (row) => ({ ...row, current: false, label: null, button: ['Use', 'Use ' + row.name] });
  const used = (row) => ({ ...row, current: true, label: 'In use', button: null });
  const customIdle = { name: 'Custom folder', detail: 'Any folder with a settings.json, like a backup of your setup.', mono: false,
    current: false, label: null, button: ['Choose folder', null] };
  const cases = [
    { name: 'empty source', source: '', want: [used(cloud), idle(code), idle(own), customIdle] },
    { name: 'null source', source: null, want: [used(cloud), idle(code), idle(own), customIdle] },
    { name: 'a listed editor', source: '/home/ana/.config/Code/User', want: [idle(cloud), used(code), idle(own), customIdle] },
    { name: 'another folder', source: '/mnt/backup/User',
      want: [idle(cloud), idle(code), idle(own), { name: 'Custom folder', detail: '/mnt/backup/User', mono: true, current: true, label: 'In use', button: ['Change', null] }] },
  ];
  for (const c of cases) {
    const p = await open({ state: SETTINGS_STATE, ide: { ides, cli: null, settingsSource: c.source } });
    assert.deepEqual(await sourceRows(p), c.want, c.name);
    assert.equal(await p.page.evaluate(() => S.cli), null, c.name);
    await p.done();
  }
});

test('settings sources: "Use" runs its arguments and reloads; a failure shows; the custom folder form', async () => {
  const p = await open({ state: SETTINGS_STATE, ide: IDES, script: { 'cli ide --import VS Code': [{ defer: true }] } },
    { storage: { settingsTab: 'editor' } });
  await p.page.click('button[aria-label="Use VS Code on this computer"]');
  assert.equal(await p.page.textContent('button[aria-label="Use VS Code on this computer"]'), 'Switching…');
  const loadsBefore = (await p.calls('cli ide --json')).length;
  await p.model(() => {
    const t = window.__standin.cliTable['["ide","--json"]'];
    t.stdout = JSON.stringify({ ...JSON.parse(t.stdout), settingsSource: '/home/ana/.config/Code/User' });
  });
  await settle(p, 'cli ide --import VS Code', { value: { code: 0, stdout: 'ok', stderr: '' } });
  assert.equal((await p.calls('cli ide --json')).length, loadsBefore + 1, 'reloaded');
  assert.deepEqual((await sourceRows(p)).map((r) => r.current), [false, true, false, false]);
  assert.deepEqual((await p.calls()).filter((c) => c.name === 'cli' && c.args.args[0] === 'ide' && c.args.args[1] !== '--json').map((c) => c.args.args),
    [['ide', '--import', 'VS Code']]);

  await p.model(() => { window.__standin.cliTable['["ide","--settings","cloud"]'] = { code: 1, stdout: '', stderr: 'Not signed in.' }; });
  await p.page.click('button[aria-label="Use Cloud settings"]');
  await p.settle();
  assert.equal(await p.text('#settings-error'), 'Not signed in.');

  // The custom row: the form opens with the picker; a cancel leaves it open for typing.
  await p.model(() => { window.__standin.script.pick_folder = [{ value: null }, { value: '/mnt/picked' }]; });
  await p.page.click('#settings-sources [data-key="custom"] button');
  await p.settle();
  assert.equal(await p.visible('custom-form'), true);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'custom-path');
  assert.deepEqual((await p.calls('pick_folder')).map((c) => c.args), [{ start: null }]);
  await p.page.fill('#custom-path', '   ');
  await p.page.click('#btn-custom-use');
  await p.settle();
  // A refused folder keeps the form and says why.
  await p.model(() => { window.__standin.cliTable['["ide","--settings","/mnt/typed"]'] = { code: 1, stdout: 'That folder has no settings.json: /mnt/typed', stderr: '' }; });
  await p.page.fill('#custom-path', ' /mnt/typed ');
  await p.page.press('#custom-path', 'Enter');
  await p.settle();
  assert.equal(await p.text('#settings-error'), 'That folder has no settings.json: /mnt/typed');
  assert.equal(await p.visible('custom-form'), true);
  // "Browse…" picks from the field's folder and submits what was chosen.
  await p.page.click('#btn-custom-browse');
  await p.settle();
  const runs = (await p.calls()).filter((c) => c.key.startsWith('cli ide --settings /')).map((c) => c.args.args);
  assert.deepEqual(runs, [['ide', '--settings', '/mnt/typed'], ['ide', '--settings', '/mnt/picked']]);
  assert.deepEqual((await p.calls('pick_folder')).at(-1).args, { start: '/mnt/typed' });
  assert.equal(await p.visible('custom-form'), false, 'a success hides the form');
  assert.equal(await p.visible('settings-error'), false, 'and clears the box');

  // Cancel hides the form and the box.
  await p.page.click('#settings-sources [data-key="custom"] button');
  await p.settle();
  await p.page.fill('#custom-path', '/mnt/typed');
  await p.page.click('#btn-custom-use');
  await p.settle();
  assert.equal(await p.visible('settings-error'), true);
  await p.page.click('#btn-custom-cancel');
  assert.deepEqual([await p.visible('custom-form'), await p.visible('settings-error')], [false, false]);
  await p.done();
});

test('editor information that cannot be read leaves the editor tool unknown', async () => {
  const p = await open({ state: SETTINGS_STATE, cliTable: { '["ide","--json"]': { code: 1, stdout: '', stderr: 'broken' } } });
  assert.equal(await p.page.evaluate(() => S.cli), undefined);
  assert.match(await p.text('#upd-detail'), /CLI status unknown/);
  await p.done();
});

// ---- Privacy ---------------------------------------------------------------------------------------

const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36';

test('privacy switches by platform and agent', async () => {
  const cases = [
    { name: 'not Windows, agent up', ua: null, state: { ...SETTINGS_STATE, screenShare: true }, note: 'Windows only.', enabled: false, on: [false, false] },
    { name: 'not Windows, agent down', ua: null, state: null, note: 'Windows only.', enabled: false, on: [false, false] },
    { name: 'Windows, old agent', ua: WINDOWS_UA, state: { ...SETTINGS_STATE, screenShare: undefined, desktopControl: undefined }, note: 'Update Ostrand to change these.', enabled: false, on: [false, false] },
    { name: 'Windows, agent down', ua: WINDOWS_UA, state: null, note: 'Start Ostrand to change these.', enabled: false, on: [false, false] },
    { name: 'Windows, known', ua: WINDOWS_UA, state: { ...SETTINGS_STATE, screenShare: true, desktopControl: false }, note: null, enabled: true, on: [true, false] },
  ];
  for (const c of cases) {
    const p = await openPage({
      hash: '#settings',
      setup: ({ state, ua }) => {
        if (ua) Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => ua, configurable: true });
        window.__standin.state = state;
      },
      arg: { state: c.state, ua: c.ua },
      storage: { settingsTab: 'privacy' },
    });
    const got = await read(p, ['chk-screen', 'chk-desktop', 'privacy-note']);
    assert.deepEqual({
      note: got['privacy-note'].shown ? got['privacy-note'].text : null,
      enabled: [!got['chk-screen'].disabled, !got['chk-desktop'].disabled],
      on: [got['chk-screen'].checked, got['chk-desktop'].checked],
    }, { note: c.note, enabled: [c.enabled, c.enabled], on: c.on }, c.name);
    await p.done();
  }
});

test('privacy: a switch sends its state, a poll during the call leaves it alone, a failure falls back', async () => {
  const p = await openPage({
    hash: '#settings',
    setup: (ua) => {
      Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => ua, configurable: true });
      const m = window.__standin;
      m.state = { hostname: 'pc', tunnelConnected: true, sessions: [], ports: [], screenShare: false, desktopControl: false };
      m.script['api POST /api/settings/screen-share'] = [{ defer: true }];
      m.script['api POST /api/settings/desktop-control'] = [{ reject: 'Desktop control needs the desktop helper.' }];
    },
    arg: WINDOWS_UA,
    storage: { settingsTab: 'privacy' },
  });
  await p.page.click('#chk-screen');
  await p.advance(2500);
  let got = await read(p, ['chk-screen']);
  assert.deepEqual([got['chk-screen'].checked, got['chk-screen'].disabled], [true, true]);
  await p.model(() => { window.__standin.state.screenShare = true; });
  await settle(p, 'api POST /api/settings/screen-share', { value: { ok: true } });
  got = await read(p, ['chk-screen', 'privacy-error']);
  assert.deepEqual([got['chk-screen'].checked, got['chk-screen'].disabled, got['privacy-error'].hidden], [true, false, true]);
  assert.deepEqual((await p.calls('api POST /api/settings/screen-share')).map((c) => c.args.body), [{ enabled: true }]);

  await p.page.click('#chk-desktop');
  await p.settle();
  got = await read(p, ['chk-desktop', 'privacy-error']);
  assert.deepEqual([got['chk-desktop'].checked, got['chk-desktop'].disabled, got['privacy-error'].text],
    [false, false, 'Desktop control needs the desktop helper.']);
  await p.done();
});

// ---- Updates ---------------------------------------------------------------------------------------

test('"#update": the Updates tab, one run even when asked twice, its output', async () => {
  const p = await open({ state: SETTINGS_STATE, ide: IDES, script: { 'cli update': [{ defer: true }] } });
  const historyBefore = await p.page.evaluate(() => history.length);
  await p.page.evaluate(() => { location.hash = '#update'; });
  await p.advance(10);
  assert.equal(await p.page.evaluate(() => location.hash), '#settings');
  assert.equal((await tabState(p)).selected[0], 'updates');
  let got = await read(p, ['btn-update', 'upd-output', 'upd-error']);
  assert.deepEqual([got['btn-update'].text, got['btn-update'].disabled], ['Updating…', true]);
  await p.page.evaluate(() => { location.hash = '#update'; });
  await p.advance(2500);
  assert.equal((await p.calls('cli update')).length, 1);
  // Each change of address made its one entry, and it reads "#settings": back never returns to "#update".
  assert.equal(await p.page.evaluate(() => history.length), historyBefore + 2);

  const ideLoads = (await p.calls('cli ide --json')).length;
  const callsBefore = (await p.calls()).length;
  await settle(p, 'cli update', { value: { code: 0, stdout: 'The agent is up to date.', stderr: 'app: 0.9.0 staged\n' } });
  got = await read(p, ['btn-update', 'upd-output', 'upd-error']);
  assert.deepEqual([got['btn-update'].text, got['btn-update'].disabled, got['upd-output'].text, got['upd-error'].hidden],
    ['Check for updates', false, 'The agent is up to date.\napp: 0.9.0 staged', true]);
  assert.equal((await p.calls('cli ide --json')).length, ideLoads + 1);
  // After the run: a poll, the status, the editors, in that order.
  const tail = (await p.calls()).slice(callsBefore).map((c) => c.key);
  assert.deepEqual(tail, ['api GET /api/state', 'api GET /api/manager?only=status', 'api GET /api/manager?only=ide', 'cli ide --json']);
  await p.done();
});

test('a failed update: the fixed text, and the run\'s output or the failure\'s page text', async () => {
  const cases = [
    { name: 'exit 1 with output', answer: { value: { code: 1, stdout: 'Checking…', stderr: 'download failed\n' } },
      output: 'Checking…\ndownload failed' },
    { name: 'exit 3, nothing printed', answer: { value: { code: 3, stdout: '', stderr: '' } },
      output: 'ostrand update exited with code 3' },
    { name: 'could not start', answer: { reject: 'cli-missing' }, output: ERRORS_TEXT['cli-missing'] },
    { name: 'another refusal', answer: { reject: 'node-missing' }, output: ERRORS_TEXT['node-missing'] },
  ];
  for (const c of cases) {
    const p = await open({ state: SETTINGS_STATE, script: { 'cli update': [c.answer] } }, { storage: { settingsTab: 'updates' } });
    await p.page.click('#btn-update');
    await p.settle();
    const got = await read(p, ['upd-error', 'upd-output']);
    assert.deepEqual([got['upd-error'].text, got['upd-output'].shown, got['upd-output'].text],
      ['Update failed — details below.', true, c.output], c.name);
    await p.done();
  }
});
