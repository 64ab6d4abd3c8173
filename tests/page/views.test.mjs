// The overview, sessions, ports and logs views, the identity of kept rows, hostile text and the
// theme, in real Chromium against the stand-in bridge.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { ONLINE, live, openPage, startBrowser, stopBrowser } from './rig.mjs';

before(startBrowser);
after(stopBrowser);

const setState = (s) => { window.__standin.state = s; };
test('hero card, path and buttons by state and mode', async () => {
  const cases = [
    { name: 'unknown', state: null, local: 'reject', status: 'reject', mode: 'agent',
      want: { head: 'Checking the agent…', sub: '', kicker: 'Agent', tunnel: 'Offline', lan: 'Agent off',
        toggle: 'Start agent', primary: true, restart: false, editor: false } },
    { name: 'cli-missing', state: null, status: 'cli-missing', mode: 'agent',
      want: { head: 'Setting up the agent…', sub: 'Your phone and the web can’t reach this computer until the agent starts.',
        kicker: 'Agent', tunnel: 'Offline', lan: 'Agent off', toggle: 'Start agent', primary: true, restart: false, editor: false } },
    { name: 'local only', state: { ...ONLINE, local: true, tunnelConnected: false }, mode: 'full',
      want: { head: 'Running locally', kicker: 'Agent 1.2.3', tunnel: 'Phone access off', lan: 'LAN off',
        toggle: 'Turn on phone access', primary: true, restart: false, editor: true } },
    { name: 'one viewer', state: { ...ONLINE, screenViewers: 1 }, mode: 'agent',
      want: { head: 'Sharing your screen', sub: '1 viewer watching from a phone.', tunnel: 'Connected',
        toggle: 'Stop agent', primary: false, restart: true, editor: false } },
    { name: 'two viewers', state: { ...ONLINE, screenViewers: 2 }, mode: 'agent',
      want: { sub: '2 viewers watching from a phone.' } },
    { name: 'one session', state: { ...ONLINE, sessions: [{ id: 'a', port: 1 }], localPort: 7420 }, mode: 'full',
      want: { head: 'Reachable from anywhere', sub: '1 editor session open on this computer.', lan: 'LAN :7420', editor: true } },
    { name: 'three sessions', state: { ...ONLINE, sessions: [{ id: 'a' }, { id: 'b' }, { id: 'c' }] }, mode: 'agent',
      want: { sub: '3 editor sessions open on this computer.' } },
    { name: 'connecting', state: { ...ONLINE, tunnelConnected: false }, mode: 'agent',
      want: { head: 'Connecting to the relay…', tunnel: 'Reconnecting…' } },
  ];
  for (const c of cases) {
    const p = await openPage({
      setup: (c) => {
        const m = window.__standin;
        m.state = c.state;
        m.appMode = c.mode;
        if (c.local === 'reject') m.script.local_status = Array(9).fill({ reject: 'nope' });
        if (c.status === 'reject') m.script['cli status --json'] = Array(9).fill({ reject: 'no status' });
        if (c.status === 'cli-missing') m.script['cli status --json'] = Array(9).fill({ reject: 'cli-missing' });
      },
      arg: c,
    });
    const got = await p.page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        head: $('ov-headline').textContent, sub: $('ov-sub').textContent, kicker: $('ov-kicker').textContent,
        tunnel: $('ov-tunnel').textContent, lan: $('ov-lan').textContent, toggle: $('btn-toggle').textContent,
        primary: $('btn-toggle').classList.contains('primary'), restart: !$('btn-restart').hidden, editor: !$('btn-editor').hidden,
      };
    });
    for (const [k, v] of Object.entries(c.want)) assert.equal(got[k], v, `${c.name}: ${k}`);
    await p.done();
  }
});

test('overview formatting: ports foot, updates, staged update, folder names, sparkline', async () => {
  const state = {
    ...ONLINE,
    ports: [3000, 3001, 3002, 3003, 3004].map((port) => ({ port })).concat([{ port: 3005, closed: true }]),
    updates: [{ what: 'app', version: '0.9.0', note: 'Faster.' }, { what: 'agent' }, { what: 'vscode', version: '1.99', note: 'New.' }],
    pendingUpdate: 'abcdef1234',
    sessions: [
      { id: '1', folder: 'C:\\work\\shop\\', port: 8001, lastActivityAt: '2026-03-01T11:59:00Z' },
      { id: '2', folder: '\\\\//', port: 8002 },
      { id: '3', port: 8003, lastActivityAt: '2026-03-01T11:59:30Z' },
    ],
  };
  const p = await openPage({ setup: setState, arg: state });
  const got = await p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      ports: $('ov-ports').textContent, foot: $('ov-ports-foot').textContent, nav: $('nav-ports').textContent,
      title: $('ov-update-title').textContent, note: $('ov-update-note').textContent, staged: $('ov-staged').textContent,
      names: [...$('ov-activity-list').children].map((li) => li.children[1].textContent),
      titles: [...$('ov-activity-list').children].map((li) => li.children[1].title),
      sessionsFoot: $('ov-sessions-foot').textContent,
    };
  });
  assert.deepEqual(got, {
    ports: '5', foot: ':3000 :3001 :3002 +2', nav: '6',
    title: 'Ostrand app 0.9.0 · Agent · VS Code 1.99 available', note: 'Faster.  New.',
    staged: 'abcdef1 — applies when the session ends',
    names: ['shop', '\\\\//', 'Editor'], titles: ['C:\\work\\shop\\', '\\\\//', ''],
    sessionsFoot: 'Last active 31s ago',
  });

  // Sparkline: exact drawing for three samples, 60 kept of 61, a flat line for equal samples.
  const spark = await p.page.evaluate(() => {
    rssHistory.length = 0;
    [10, 20, 30].forEach((v) => sampleRss({ rssBytes: v }));
    renderSpark();
    const three = [document.getElementById('ov-spark-line').getAttribute('d'), document.getElementById('ov-spark-fill').getAttribute('d')];
    rssHistory.length = 0;
    for (let i = 0; i < 61; i++) sampleRss({ rssBytes: 5 });
    sampleRss({ rssBytes: null });
    sampleRss({});
    const kept = rssHistory.length;
    renderSpark();
    const flat = document.getElementById('ov-spark-line').getAttribute('d');
    rssHistory.length = 1;
    renderSpark();
    return { three, kept, flat: flat.split('L').every((pt) => pt.endsWith(',21.0')), one: document.getElementById('ov-spark-line').getAttribute('d') };
  });
  assert.deepEqual(spark.three, ['M0.0,21.0L50.0,12.0L100.0,3.0', 'M0.0,21.0L50.0,12.0L100.0,3.0L100,24L0,24Z']);
  assert.equal(spark.kept, 60);
  assert.equal(spark.flat, true);
  assert.equal(spark.one, '');
  await p.done();
});

test('restart whose stop fails: no start, the error shown, poll and status still run, buttons back', async () => {
  const p = await openPage({ setup: setState, arg: ONLINE });
  await p.model(() => {
    const m = window.__standin;
    m.cliTable['["daemon","stop"]'] = { code: 3, stdout: '', stderr: '' };
    m.script['cli daemon stop'] = [{ defer: true }];
  });
  const polls = (await p.calls('api GET /api/state')).length;
  await p.page.click('#btn-restart');
  await p.settle();
  assert.equal(await p.text('#btn-restart'), 'Restarting…');
  await p.advance(2000); // a poll meanwhile leaves the busy button alone
  assert.equal(await p.text('#btn-restart'), 'Restarting…');
  assert.equal(await p.page.evaluate(() => document.getElementById('btn-toggle').disabled), true);
  await p.model(() => window.__standin.settle(0, { value: { code: 3, stdout: '', stderr: '' } }));
  await p.settle();
  assert.equal(await p.text('#ov-error'), 'ostrand daemon exited with code 3');
  assert.equal((await p.calls('cli daemon start')).length, 0);
  assert.ok((await p.calls('api GET /api/state')).length >= polls + 2);
  assert.ok((await p.calls('api GET /api/manager?only=status')).length >= 2);
  assert.deepEqual(await p.page.evaluate(() => ['btn-toggle', 'btn-restart'].map((id) => document.getElementById(id).disabled)), [false, false]);
  assert.equal(await p.text('#btn-restart'), 'Restart');
  await p.done();
});

test('editor failure box: shown, "Try again" hides it and relaunches, back on the next tick, gone on null', async () => {
  const p = await openPage({ setup: (s) => { window.__standin.state = s; window.__standin.editorError = 'The editor is still downloading.'; }, arg: ONLINE });
  assert.equal(await p.visible('editor-fail'), true);
  assert.equal(await p.text('#editor-fail-msg'), 'The editor is still downloading.');
  await p.page.click('#btn-editor-retry');
  assert.equal(await p.visible('editor-fail'), false);
  assert.equal((await p.calls('open_editor')).length, 1);
  await p.advance(2000);
  assert.equal(await p.visible('editor-fail'), true);
  await p.model(() => { window.__standin.editorError = null; });
  await p.advance(2000);
  assert.equal(await p.visible('editor-fail'), false);
  await p.done();
});

test('sessions table: cells, labels, the encoded stop path', async () => {
  const p = await openPage({ setup: setState, arg: live(), hash: '#sessions' });
  const rows = await p.page.evaluate(() => [...document.querySelectorAll('#sessions-body tr')].map((tr) => ({
    cells: [...tr.children].slice(0, 5).map((td) => td.textContent),
    idleTitle: tr.children[4].title,
    label: tr.querySelector('button').getAttribute('aria-label'),
  })));
  assert.deepEqual(rows[0], {
    cells: ['EditorC:\\Users\\ana\\code\\shop\\', '8001', '1h 0m ago', '2m 01s ago', 'Never'],
    idleTitle: 'Auto-suspend is off', label: 'Stop session C:\\Users\\ana\\code\\shop\\',
  });
  assert.equal(rows[1].cells[4], 'in 29m 59s');
  await p.page.click('#sessions-body tr:nth-child(2) button');
  await p.settle();
  assert.equal((await p.calls('api POST /api/sessions/a%2Fb%20c/stop')).length, 1);
  await p.page.evaluate(() => { window.__standin.state.sessions = [{ id: 'x', kind: 'single' }]; });
  await p.advance(2000);
  const only = await p.page.evaluate(() => [...document.querySelectorAll('#sessions-body tr')].map((tr) => [tr.children[0].textContent, tr.querySelector('button').getAttribute('aria-label')]));
  assert.deepEqual(only, [['EditorDefault workspace', 'Stop session x']]);
  await p.done();
});

test('port cards: badge, dimming, buttons and the link line by fixture', async () => {
  const ports = [
    { port: 8080, process: 'python' },
    { port: 5173, previewUrl: 'https://5173.example.dev/app', hidden: true, closed: true },
    { port: 3000, process: 'vite', previewUrl: 'https://3000-0B5F1A2C-1d2e-4f3a-8b9c-0d1e2f3a4b5c.preview.ostrand.dev/' },
    { port: 4000, process: 'api', previewUrl: 'http://4000.preview.example/x', closed: true },
    { port: '12.5', process: 'odd', previewUrl: 'https://odd.example/' },
  ];
  const p = await openPage({ setup: setState, arg: { ...ONLINE, ports }, hash: '#ports' });
  const cards = await p.page.evaluate(() => [...document.querySelectorAll('#ports-body > li')].map((li) => {
    const [open, copy, tunnel, hide] = li.querySelectorAll('button');
    const badge = li.querySelector('.port-badge');
    return {
      head: li.querySelector('.port-number').textContent + ' ' + li.querySelector('.port-process').textContent,
      badge: [badge.textContent, badge.dataset.tone || null], dim: li.classList.contains('is-hidden'),
      link: [li.querySelector('.port-link').textContent, li.querySelector('.port-link').title],
      actions: !li.querySelector('.actions').hidden,
      open: open.disabled, copy: copy.disabled, tunnel: tunnel.hidden ? null : tunnel.textContent, hide: hide.textContent,
      labels: [tunnel.getAttribute('aria-label'), hide.getAttribute('aria-label')],
    };
  }));
  assert.deepEqual(cards[0], { head: ':8080 python', badge: ['Local only', null], dim: false, link: ['No preview domain configured', ''],
    actions: true, open: true, copy: true, tunnel: null, hide: 'Hide', labels: ['Close the public tunnel for port 8080', 'Hide port 8080'] });
  assert.deepEqual(cards[1], { head: ':5173 Unknown program', badge: ['Hidden', null], dim: true,
    link: ['5173.example.dev/app', 'https://5173.example.dev/app'], actions: true, open: false, copy: false,
    tunnel: 'Open tunnel', hide: 'Unhide', labels: ['Open the public tunnel for port 5173', 'Unhide port 5173'] });
  assert.deepEqual(cards[2].badge, ['Live', 'ok']);
  assert.deepEqual(cards[2].link, ['3000-…preview.ostrand.dev/', 'https://3000-0B5F1A2C-1d2e-4f3a-8b9c-0d1e2f3a4b5c.preview.ostrand.dev/']);
  assert.deepEqual(cards[3].badge, ['Tunnel closed', 'warn']);
  assert.equal(cards[3].tunnel, 'Open tunnel');
  assert.equal(cards[4].actions, false, 'a port that is no whole number gets no actions');

  // "Open" on a closed tunnel opens it first; a failed open means no open_url; a refusal is shown.
  await p.page.click('#ports-body > li:nth-child(4) button:nth-child(1)');
  await p.settle();
  const keys = (await p.calls()).map((c) => c.key).filter((k) => k.startsWith('api POST') || k === 'open_url');
  assert.deepEqual(keys, ['api POST /api/ports/4000/open', 'open_url']);
  await p.model(() => { window.__standin.script['api POST /api/ports/4000/open'] = [{ reject: 'HTTP 500: <b>no</b>' }]; });
  await p.page.click('#ports-body > li:nth-child(4) button:nth-child(1)');
  await p.settle();
  assert.equal((await p.calls('open_url')).length, 1);
  assert.equal(await p.text('#ports-error'), 'HTTP 500: <b>no</b>');
  await p.model(() => { window.__standin.script.open_url = [{ reject: 'That link is not one Ostrand opens.' }]; });
  await p.page.click('#ports-body > li:nth-child(3) button:nth-child(1)');
  await p.settle();
  assert.equal(await p.text('#ports-error'), 'That link is not one Ostrand opens.');
  await p.page.click('#ports-body > li:nth-child(3) button:nth-child(3)');
  await p.settle();
  assert.equal((await p.calls('api POST /api/ports/3000/close')).length, 1);
  assert.equal(await p.visible('ports-error'), false, 'a later success empties the box');
  await p.done();
});

test('kept cards are the same elements, keep the focus, follow the order; an unchanged poll mutates nothing', async () => {
  // Nothing time-dependent: the texts that count time (ago, uptime) rightly change every poll.
  const still = { ...live(), sessions: [], startedAt: undefined, rssBytes: undefined };
  const p = await openPage({ setup: setState, arg: still, hash: '#ports' });
  await p.page.evaluate(() => {
    window.__cards = [...document.querySelectorAll('#ports-body > li')];
    document.querySelector('#ports-body > li:nth-child(2) button:nth-child(4)').focus();
    window.__mutations = 0;
    new MutationObserver((l) => { window.__mutations += l.length; window.__what = l.map((m) => m.type + ' ' + (m.target.id || m.target.nodeName)); })
      .observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await p.advance(2000);
  assert.equal(await p.page.evaluate(() => window.__mutations), 0, await p.page.evaluate(() => String(window.__what)));
  await p.page.evaluate(() => { window.__standin.state.ports.reverse(); });
  await p.advance(2000);
  const r = await p.page.evaluate(() => {
    const now = [...document.querySelectorAll('#ports-body > li')];
    return { same: now.map((li) => window.__cards.indexOf(li)), focus: window.__cards[1].contains(document.activeElement) };
  });
  assert.deepEqual(r, { same: [2, 1, 0], focus: true });
  await p.page.evaluate(() => { window.__standin.state.ports.splice(0, 1); });
  await p.advance(2000);
  const gone = await p.page.evaluate(() => ({
    same: [...document.querySelectorAll('#ports-body > li')].map((li) => window.__cards.indexOf(li)),
    focus: window.__cards[1].contains(document.activeElement),
  }));
  assert.deepEqual(gone, { same: [1, 0], focus: true });
  await p.done();
});

test('logs: live appends, a new pid replaces, a cursor going back rereads, the file while down, 300 pieces', async () => {
  const p = await openPage({ setup: (s) => { window.__standin.state = s; window.__standin.log = ['one', 'two']; }, arg: ONLINE, hash: '#logs' });
  const log = () => p.page.evaluate(() => ({ text: document.getElementById('log').textContent, pieces: document.getElementById('log').childNodes.length,
    source: document.getElementById('logs-source').textContent }));
  assert.deepEqual(await log(), { text: 'one\ntwo\n', pieces: 1, source: 'Live from the running agent' });
  await p.model(() => { window.__standin.log.push('three'); });
  await p.advance(2000);
  assert.equal((await log()).text, 'one\ntwo\nthree\n');
  await p.model(() => { window.__standin.state.pid = 99; window.__standin.log = ['fresh']; });
  await p.advance(2000);
  assert.equal((await log()).text, 'fresh\n', 'a new pid reads from 0 and replaces');
  await p.model(() => { window.__standin.script['api GET /api/logs?since=1'] = [{ value: { seq: 0, lines: [] } }]; window.__standin.log = ['again'];
    delete window.__standin.state.pid; });
  await p.advance(2000);
  await p.model(() => { window.__standin.log.push('more\n\n'); });
  await p.advance(2000);
  assert.equal((await log()).text, 'again\nmore\n', 'no pid counts as one pid: it appends, ending in one line feed');

  await p.model(() => { window.__standin.state = null; window.__standin.logFile = 'old line\nlast line\n'; });
  await p.advance(2000);
  assert.deepEqual(await log(), { text: 'old line\nlast line\n', pieces: 1, source: 'Agent not running — showing ~/.ostrand/daemon.log' });
  await p.page.evaluate(() => {
    window.__mutations = 0;
    new MutationObserver((l) => { window.__mutations += l.length; }).observe(document.getElementById('log'), { subtree: true, childList: true, characterData: true });
  });
  await p.advance(2000);
  assert.equal(await p.page.evaluate(() => window.__mutations), 0, 'an unchanged file is not rewritten');
  await p.model(() => { window.__standin.logFile = ''; });
  await p.advance(2000);
  assert.equal((await log()).text, 'No log file yet.\n');

  const bounded = await p.page.evaluate(() => {
    const box = document.getElementById('log');
    for (let i = 0; i < 400; i++) writeLog(['piece ' + i], true);
    box.scrollTop = 0;
    const top = box.scrollTop;
    writeLog(['while scrolled up'], true);
    return { pieces: box.childNodes.length, first: box.firstChild.textContent, stays: box.scrollTop === top };
  });
  assert.deepEqual(bounded, { pieces: 300, first: 'piece 101\n', stays: true });
  await p.done();
});

test('hostile text from the agent, the command line and errors creates no element', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const state = {
    ...ONLINE, hostname: evil, version: evil, deviceId: evil,
    sessions: [{ id: evil, folder: evil, port: evil, kind: evil }],
    ports: [{ port: 3000, process: evil, previewUrl: 'https://x.example/' + evil }],
    updates: [{ what: evil, version: evil, note: evil }],
  };
  const p = await openPage({ setup: (s) => { window.__standin.state = s; window.__standin.log = [s.hostname]; window.__standin.editorError = s.hostname; }, arg: state });
  const before = await p.page.evaluate(() => document.querySelectorAll('img').length);
  for (const hash of ['#sessions', '#ports', '#logs', '#overview']) {
    await p.page.evaluate((h) => { location.hash = h; }, hash);
    await p.advance(2000);
  }
  await p.model((e) => {
    window.__standin.script['api GET /api/state'] = [{ reject: e }];
    window.__standin.emit('cli-output', { stream: 'stdout', line: e });
  }, evil);
  await p.advance(2000);
  const r = await p.page.evaluate(() => ({ imgs: document.querySelectorAll('img').length, pwned: window.__pwned === 1,
    error: document.getElementById('ov-error').textContent, name: document.getElementById('machine-name').textContent }));
  assert.deepEqual(r, { imgs: before, pwned: false, error: evil, name: evil });
  await p.done();
});

test('theme: stored dark before first paint, "Match system" follows a live flip, arrow keys move and select', async () => {
  const cases = [
    { stored: 'dark', scheme: 'light', root: 'dark', bg: 'rgb(18, 17, 16)' },
    { stored: 'light', scheme: 'dark', root: 'light', bg: 'rgb(250, 248, 243)' },
    { stored: 'bogus', scheme: 'dark', root: 'dark', bg: 'rgb(18, 17, 16)' },
    { stored: null, scheme: 'light', root: 'light', bg: 'rgb(250, 248, 243)' },
  ];
  for (const c of cases) {
    const p = await openPage({
      colorScheme: c.scheme,
      storage: c.stored ? { 'ostrand-theme': c.stored } : null,
      setup: () => {
        document.addEventListener('DOMContentLoaded', () => {
          window.__atLoad = [...document.documentElement.classList].join(' ');
        });
      },
    });
    const got = await p.page.evaluate(() => ({ atLoad: window.__atLoad, bg: getComputedStyle(document.body).backgroundColor }));
    assert.deepEqual(got, { atLoad: c.root, bg: c.bg }, JSON.stringify(c));
    await p.done();
  }

  const p = await openPage({ colorScheme: 'light', storage: { 'ostrand-theme': 'dark' } });
  const checked = () => p.page.evaluate(() => ({
    checked: document.querySelector('[data-theme][aria-checked="true"]').dataset.theme,
    focus: document.activeElement.dataset.theme || null,
    stored: localStorage.getItem('ostrand-theme'),
    root: document.documentElement.className,
    tabs: [...document.querySelectorAll('.theme-switch [data-theme]')].map((b) => b.tabIndex),
  }));
  assert.deepEqual(await checked(), { checked: 'dark', focus: null, stored: 'dark', root: 'dark', tabs: [-1, -1, 0] });
  await p.page.focus('[data-theme="dark"]');
  await p.page.keyboard.press('ArrowRight');
  assert.deepEqual(await checked(), { checked: 'system', focus: 'system', stored: null, root: 'light', tabs: [0, -1, -1] });
  await p.page.emulateMedia({ colorScheme: 'dark' });
  await p.page.waitForFunction(() => document.documentElement.className === 'dark', null, { timeout: 5000 });
  await p.page.keyboard.press('ArrowLeft');
  assert.deepEqual(await checked(), { checked: 'dark', focus: 'dark', stored: 'dark', root: 'dark', tabs: [-1, -1, 0] });
  await p.page.keyboard.press('ArrowDown');
  await p.page.keyboard.press('ArrowDown');
  assert.deepEqual(await checked(), { checked: 'light', focus: 'light', stored: 'light', root: 'light', tabs: [-1, 0, -1] });
  await p.page.emulateMedia({ colorScheme: 'light' });
  await p.page.keyboard.press('Enter');
  await p.page.click('[data-theme="system"]');
  assert.equal((await checked()).stored, null);
  await p.done();
});

test('narrow window: the navigation is a bar on top, hidden stays hidden, the document never scrolls', async () => {
  const p = await openPage({ setup: setState, arg: live(), viewport: { width: 420, height: 700 } });
  const r = await p.page.evaluate(() => {
    const nav = document.querySelector('.nav').getBoundingClientRect();
    const main = document.getElementById('main').getBoundingClientRect();
    const probe = document.createElement('div');
    probe.className = 'tiles';
    probe.hidden = true;
    document.body.append(probe);
    return { navOnTop: nav.bottom <= main.top + 1 && nav.width >= 419, hiddenShown: getComputedStyle(probe).display,
      docScroll: document.scrollingElement.scrollHeight <= innerHeight };
  });
  assert.deepEqual(r, { navOnTop: true, hiddenShown: 'none', docScroll: true });
  await p.done();
});
