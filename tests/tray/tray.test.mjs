// End to end: the real ostrand-tray on its own X display and session bus, with an XEmbed tray,
// the stand-in agent and a recording notification server, observed through what it leaves behind:
// files, windows, the tray menu, notifications and what the agent hears.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  childProcesses, FIRST_RUN, LATER, mappedLibraries, probeProgram, sleep, startStatusWatcher, statusHost, trayProgram,
  waitFor, withDesktop,
} from './harness.mjs';

test('first run: tray.json, a valid autostart entry, and the Manager opens with its page', { timeout: 120000 }, () =>
  withDesktop(async (d) => {
    d.installAgent();
    // "--hidden" as at a login: the first run opens the Manager all the same.
    const tray = d.startTray(['--hidden']);

    await waitFor('tray.json', () => d.read(d.traySettingsPath()) === FIRST_RUN);
    await waitFor('the Manager window', async () => (await d.managerWindows()).length === 1);

    const entry = d.read(d.autostartPath());
    assert.ok(entry, 'no autostart entry');
    assert.match(entry, new RegExp(`^Exec="${trayProgram.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}" --hidden$`, 'm'));
    execFileSync('desktop-file-validate', [d.autostartPath()]);  // throws on an invalid entry

    // The real page loaded from the embedded assets (what it may do is the probe test's part).
    await waitFor('the page to show its status line', async () => (await d.pageNodes()).status?.text);
    // The page's frames reach the tray over shared memory: no GL driver is loaded into it for
    // them, which it could never give back.
    assert.deepEqual(mappedLibraries(tray.pid).filter((f) => /libEGL_\w+\.so/.test(f)), []);

    // A later launch hands over and ends; still one icon and one window.
    const again = await d.launchAgain();
    assert.deepEqual(again, { code: 0, signal: null });
    await sleep(1000);
    assert.equal((await d.trayIcons()).length, 1);
    assert.equal((await d.managerWindows()).length, 1);
    assert.equal(d.read(d.traySettingsPath()), FIRST_RUN);
    assert.deepEqual(d.notifications(), []);  // the first run shows no notification
    assert.equal(tray.exitCode, null);
  }));

test('later starts: --hidden shows nothing, a second launch activates unless hidden, closing keeps it running', { timeout: 120000 }, () =>
  withDesktop(async (d) => {
    d.installAgent();
    d.writeTraySettings(LATER);
    const tray = d.startTray(['--hidden']);
    await waitFor('the tray icon', async () => (await d.trayIcons()).length === 1);
    await sleep(2000);
    assert.deepEqual(await d.managerWindows(), []);
    assert.equal(d.read(d.traySettingsPath()), LATER);
    assert.equal(d.read(d.autostartPath()), null, 'only the first run switches launch at login on');

    assert.deepEqual(await d.launchAgain(['--hidden']), { code: 0, signal: null });
    await sleep(2000);
    assert.deepEqual(await d.managerWindows(), [], 'a hidden later launch must not activate');

    assert.deepEqual(await d.launchAgain(['--HIDDEN']), { code: 0, signal: null });
    const [win] = await waitFor('the Manager after a later launch', () => d.managerWindows().then((w) => w.length === 1 && w));
    assert.equal((await d.trayIcons()).length, 1, 'a later launch must not add a tray icon');

    await d.closeWindow(win);
    await waitFor('the window to close', async () => (await d.managerWindows()).length === 0);
    await sleep(4000);  // past the memory trim that follows a closed window
    assert.equal(tray.exitCode, null, 'closing the window ended the program');
    await waitFor('no web process left after the window closed',
      () => !childProcesses(tray.pid).some((c) => c.comm.startsWith('WebKit')), { timeout: 10000 });
    assert.equal((await d.trayStatus()).length > 0, true);

    // The icon's left click brings the Manager back.
    await d.clickTrayIcon(1);
    await waitFor('the Manager after a left click', async () => (await d.managerWindows()).length === 1);
    // A second web context, made after the first was dropped, still draws the page.
    await waitFor('the page in the reopened window', async () => (await d.ink('status')) > 0.01, { timeout: 30000 });
  }));

test('a web process that dies is replaced and the page comes back', { timeout: 120000 }, () =>
  withDesktop(async (d) => {
    d.installAgent();
    d.writeTraySettings(LATER);
    const tray = d.startTray([]);
    const win = await d.managerWindow();
    const signIn = async () => (await d.pageNodes())['btn-login']?.name === 'Sign in';
    await waitFor('the sign-in screen', signIn, { timeout: 20000 });

    // The page's own web process: the web view's process with a page, among the tray's children.
    const webProcess = () => childProcesses(tray.pid).filter((c) => c.comm === 'WebKitWebProces').map((c) => c.pid);
    const [first] = await waitFor('the web process', () => webProcess().length === 1 && webProcess());
    process.kill(first, 'SIGKILL');
    await waitFor('a new web process', () => webProcess().some((p) => p !== first), { timeout: 15000 });
    await waitFor('the sign-in screen again', signIn, { timeout: 30000 });
    await waitFor('the sign-in button painted', async () => (await d.ink('btn-login')) > 0.03, { timeout: 10000 });
    await d.screenshot(win, 'after-web-process-crash');
    assert.match(tray.output, /the page's web process ended \(it crashed\); loading the page again/);
    assert.equal(tray.exitCode, null, 'the program ended with its page');
  }));

test('the tray menu starts the agent, the status follows, an update is announced once, quit stops the agent', { timeout: 180000 }, () =>
  withDesktop(async (d) => {
    d.installAgent();
    d.signInAgent();
    d.writeTraySettings(LATER);
    const tray = d.startTray(['--hidden']);

    await waitFor('"Agent stopped" in the tray menu', async () => (await d.trayStatus()) === 'Agent stopped');
    const stopped = await d.trayMenu();
    assert.deepEqual(stopped.map((i) => i.name),
      ['Agent stopped', '', 'Open Manager', 'Start agent', 'Check for updates', '', 'Launch at login', '', 'Quit Ostrand Agent']);
    assert.equal(stopped[0].enabled, false);

    assert.equal(await d.chooseFromTrayMenu('Start agent'), true);
    await waitFor('the agent to run', () => d.agentRunning(), { timeout: 30000 });
    await waitFor('"Online" in the tray menu', async () => (await d.trayStatus()) === 'Online', { timeout: 30000 });
    const online = (await d.trayMenu()).map((i) => i.name);
    assert.ok(online.includes('Stop agent') && online.includes('Restart agent'), online.join('|'));
    assert.equal(online.at(-1), 'Stop agent and quit');

    d.agent('standin', 'update', 'agent', '9.9.9', 'Fixes things');
    await waitFor('the update notification', () => d.notifications().length >= 1, { timeout: 20000 });
    await waitFor('"Update available…" in the tray menu',
      async () => (await d.trayMenu()).some((i) => i.name === 'Update available\u2026'));
    await sleep(7000);  // more than two refresh cycles
    const notes = d.notifications();
    assert.equal(notes.length, 1, JSON.stringify(notes));
    assert.equal(notes[0].body, 'Fixes things');

    assert.equal(await d.chooseFromTrayMenu('Stop agent and quit'), true);
    const end = await Promise.race([tray.exited, sleep(30000).then(() => null)]);
    assert.deepEqual(end, { code: 0, signal: null }, tray.output);
    assert.equal(d.agentRunning(), false, 'quit left the agent running');
    assert.equal(existsSync(join(d.data, 'control.json')), false);
  }));

// One pixel of a status notifier pixmap as the bytes A, R, G, B, in hex.
function argbAt(pixmap, x, y) {
  const bytes = Buffer.from(pixmap.argb, 'base64');
  assert.equal(bytes.length, pixmap.width * pixmap.height * 4);
  const at = (y * pixmap.width + x) * 4;
  return bytes.subarray(at, at + 4).toString('hex');
}

// The tray's own images, as pixels a host sees: a tile with transparent corners.
function assertTrayImage(pixmaps, tile) {
  assert.equal(pixmaps.length, 1);
  assert.equal(pixmaps[0].width, 32);
  assert.equal(pixmaps[0].height, 32);
  assert.equal(argbAt(pixmaps[0], 0, 0).slice(0, 2), '00', 'the corner is transparent');
  assert.equal(argbAt(pixmaps[0], 16, 3), 'ff' + tile, 'the tile colour, opaque, alpha first');
}

const menuRows = (layout) => layout.map((i) =>
  i.type === 'separator' ? '--' : `${i.label}${i.enabled ? '' : ' (disabled)'}${i['toggle-type'] === 'checkmark' ? (i['toggle-state'] === 1 ? ' [x]' : ' [ ]') : ''}`);

test('on a status notifier host: the item follows the agent, activates and serves the menu; the XEmbed icon stands in while no watcher is there', { timeout: 180000 }, () =>
  withDesktop(async (d) => {
    d.installAgent();
    d.signInAgent();
    d.writeTraySettings(LATER);
    const watcher = await startStatusWatcher(d);
    const tray = d.startTray(['--hidden']);

    const [registration] = await waitFor('the item to register', () =>
      watcher.events().filter((e) => e.registered).length && watcher.events().filter((e) => e.registered));
    assert.match(registration.registered, /^org\.kde\.StatusNotifierItem-\d+-\d+$/);
    await waitFor('"Agent stopped" in the item\'s menu', async () => (await statusHost(d, 'layout'))[0]?.label === 'Agent stopped');
    const stopped = await statusHost(d, 'item');
    // The start-up status needs no redraw, so the tool tip is still the one the icon was made with.
    assert.equal(stopped.ToolTip.title, 'Ostrand Agent');
    assert.equal(stopped.service, registration.registered);
    assert.equal(stopped.Category, 'ApplicationStatus');
    assert.equal(stopped.Title, 'Ostrand');
    assert.equal(stopped.Status, 'Active');
    assert.equal(stopped.ItemIsMenu, false);
    assertTrayImage(stopped.IconPixmap, '6b6458');
    assert.deepEqual(await d.trayIcons(), [], 'a hosted item shows no XEmbed icon beside it');

    assert.deepEqual(menuRows(await statusHost(d, 'layout')),
      ['Agent stopped (disabled)', '--', 'Open Manager', 'Start agent', 'Check for updates', '--', 'Launch at login [ ]', '--',
        'Quit Ostrand Agent']);

    // A check item picked through the menu protocol switches, and the rebuilt menu shows it.
    assert.equal(await statusHost(d, 'click', 'Launch at login'), true);
    await waitFor('the autostart entry', () => d.read(d.autostartPath()));
    await waitFor('"Launch at login" checked', async () =>
      menuRows(await statusHost(d, 'layout')).includes('Launch at login [x]'));

    const signalsBefore = watcher.events().filter((e) => e.signal).length;
    assert.equal(await statusHost(d, 'click', 'Start agent'), true);
    await waitFor('the agent to run', () => d.agentRunning(), { timeout: 30000 });
    const online = await waitFor('"Online" on the item', async () => {
      const item = await statusHost(d, 'item');
      return item.ToolTip.title === 'Ostrand Agent \u2014 Online' && item;
    }, { timeout: 30000 });
    assertTrayImage(online.IconPixmap, '1a1714');
    const signals = watcher.events().filter((e) => e.signal).slice(signalsBefore).map((e) => e.signal);
    assert.ok(signals.includes('NewIcon') && signals.includes('NewToolTip'), signals.join('|'));
    const onlineMenu = menuRows(await statusHost(d, 'layout'));
    assert.equal(onlineMenu[0], 'Online (disabled)');
    assert.ok(onlineMenu.includes('Stop agent') && onlineMenu.includes('Restart agent'), onlineMenu.join('|'));
    assert.equal(onlineMenu.at(-1), 'Stop agent and quit');

    assert.equal(await statusHost(d, 'activate'), true);
    const [win] = await waitFor('the Manager after Activate', () => d.managerWindows().then((w) => w.length === 1 && w));
    await d.closeWindow(win);  // its page's own menus would mix with the tray menu below
    await waitFor('the window to close', async () => (await d.managerWindows()).length === 0);

    // A host that draws no menu asks for ours: the toolkit menu opens at the pointer.
    assert.equal(await statusHost(d, 'context-menu'), true);
    const popped = await waitFor('the menu at the pointer', () => d.desktop('menu').then((m) => m.length && m), { timeout: 5000 });
    assert.equal(popped[0].name, 'Online');
    await d.xdotool('key', 'Escape');
    await waitFor('the menu to close', () => d.desktop('menu').then((m) => m.length === 0), { timeout: 5000 });

    // The panel goes away: the XEmbed icon stands in, with the same menu.
    watcher.kill('SIGTERM');
    await watcher.exited;
    await waitFor('the XEmbed icon', async () => (await d.trayIcons()).length === 1);
    assert.equal(await d.trayStatus(), 'Online');

    // It comes back: the item registers again and the XEmbed icon goes.
    const again = await startStatusWatcher(d);
    await waitFor('the item to register again', () => again.events().some((e) => e.registered));
    await waitFor('the XEmbed icon to go', async () => (await d.trayIcons()).length === 0);
    assert.equal((await statusHost(d, 'item')).ToolTip.title, 'Ostrand Agent \u2014 Online');
    assert.equal(tray.exitCode, null, tray.output);
  }));

test('a watcher that never answers, or one without a host, leaves the XEmbed icon in place until a host comes', { timeout: 120000 }, () =>
  withDesktop(async (d) => {
    d.installAgent();
    d.signInAgent();
    d.writeTraySettings(LATER);
    const silent = await startStatusWatcher(d, '--silent');
    const tray = d.startTray(['--hidden']);
    await waitFor('the registration to be sent', () => silent.events().some((e) => e.unanswered));
    await waitFor('the XEmbed icon despite the silent watcher', async () => (await d.trayIcons()).length === 1);
    assert.equal(await d.trayStatus(), 'Agent stopped');
    silent.kill('SIGTERM');
    await silent.exited;

    const hostless = await startStatusWatcher(d, '--no-host');
    await waitFor('the item to register', () => hostless.events().some((e) => e.registered));
    await waitFor('the item to ask for a host', () => hostless.events().some((e) => e.get && e.value === false));
    // The icon still answers a right click: nothing hid it.
    assert.equal(await d.trayStatus(), 'Agent stopped');
    assert.equal((await d.trayIcons()).length, 1);

    hostless.kill('SIGUSR1');
    await waitFor('the XEmbed icon to go once a host shows the item', async () => (await d.trayIcons()).length === 0);
    assert.equal(tray.exitCode, null, tray.output);
  }));

test('a notification server that never answers holds up neither the tray nor the Manager', { timeout: 120000 }, () =>
  withDesktop(async (d) => {
    d.installAgent();
    d.signInAgent();
    // An installation from before app modes: the start shows the upgrade notice, then activates.
    d.writeTraySettings('{"autostartInitialized":true}');
    // Each step is bounded below the notification calls' own 10 s time-out.
    const tray = d.startTray([]);
    await waitFor('the tray icon', async () => (await d.trayIcons()).length === 1, { timeout: 10000 });
    const [win] = await waitFor('the Manager window', () => d.managerWindows().then((w) => w.length === 1 && w),
      { timeout: 10000 });
    // The page's command was answered: the line shows the agent's state, not an error (read once
    // the first tour of this signed-in computer is skipped).
    await d.skipTour();
    await waitFor('the page to show the agent\'s state',
      async () => /^Agent (stopped|not running)$/.test((await d.pageNodes()).status?.text ?? ''), { timeout: 10000 });
    // The window covers the panel on a display without a window manager.
    await d.closeWindow(win);
    await waitFor('the window to close', async () => (await d.managerWindows()).length === 0);
    assert.equal(await d.trayStatus(), 'Agent stopped');
    assert.equal(d.read(d.traySettingsPath()), LATER);
    // The notice still went out, once, after the capabilities question ran out of time.
    await waitFor('the upgrade notice', () => d.notifications().length >= 1, { timeout: 30000 });
    await sleep(2000);
    assert.deepEqual(d.notifications().map((n) => n.summary), ['Code on this computer with Ostrand']);
    assert.equal(tray.exitCode, null);
  }, { notifications: 'silent' }));

// An agent of our own for the probe: it answers the tray's requests and records every one.
function probeAgent() {
  const token = 'probe-token';
  const requests = [];
  const reports = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, auth: req.headers.authorization || null, origin: req.headers.origin || null });
      if (req.headers.authorization !== `Bearer ${token}`) {
        res.writeHead(401, { 'content-type': 'application/json' }).end('{"error":"unauthorized"}');
        return;
      }
      if (req.method === 'POST' && req.url === '/api/probe-report') reports.push(JSON.parse(body));
      res.writeHead(200, { 'content-type': 'application/json' })
        .end(req.url === '/api/state' ? '{"local":true,"sessions":[]}' : '{}');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, token, requests, reports })));
}

test('page bridge and content security policy, seen from a probe page', { timeout: 120000 }, async () => {
  const agent = await probeAgent();
  try {
    await withDesktop(async (d) => {
      const port = agent.server.address().port;
      mkdirSync(d.data, { recursive: true });
      writeFileSync(join(d.data, 'control.json'), JSON.stringify({ port, token: agent.token, pid: process.pid }));
      writeFileSync(join(d.data, 'daemon.log'), `agent 0.0.0 started (pid ${process.pid}, port ${port})\n`);
      writeFileSync(join(d.data, 'agent.json'), '{"apiUrl":"https://ostrand.example"}');
      d.installAgent();
      d.startTray([], probeProgram);

      await waitFor('the probe to finish', () => agent.reports.some((r) => r.stage !== 'checks'), { timeout: 60000 });
      const checks = agent.reports.find((r) => r.stage === 'checks');
      assert.ok(checks, JSON.stringify(agent.reports));
      const r = checks.results;

      // The page's own scripts ran under script-src 'self' with their hashes.
      assert.equal(r.bridge, 'object');
      assert.ok(r.theme === 'light' || r.theme === 'dark');
      assert.equal(r.tour, 'object');
      // An own command answers; an unknown one and a plug-in command are refused with a text.
      assert.deepEqual(r.own, { ok: true, value: null });
      assert.equal(r.unknown.ok, false);
      assert.equal(r.unknown.type, 'string');
      assert.match(r.unknown.error, /no_such_command/);
      assert.equal(r.plugin.ok, false);
      assert.equal(r.plugin.type, 'string');
      // Events reach a listener, and no longer once it unlistened.
      assert.equal(r.listen, 'function');
      assert.deepEqual(r.heard, [{ event: 'cli-exit', code: 'number' }]);
      assert.equal(r.heardAfterUnlisten, 0);
      // An inline script does not run; a fetch of the agent's port is refused.
      assert.equal(r.inlineRan, false);
      assert.equal(r.agentPort, port);
      assert.equal(r.fetch.ok, false);
      assert.ok(checks.violations.some((v) => v.directive.startsWith('script-src')), JSON.stringify(checks.violations));
      assert.ok(checks.violations.some((v) => v.directive.startsWith('connect-src') && v.blocked.includes('127.0.0.1')),
        JSON.stringify(checks.violations));

      // Navigation away was cancelled: the page is still ours and reported again.
      const after = agent.reports.find((x) => x.stage === 'after-navigation');
      assert.ok(after, JSON.stringify(agent.reports.map((x) => x.stage)));
      assert.equal(after.results.stillHere, 'ostrand:');

      // Everything the agent heard came from the tray itself, with the token; none from the page.
      assert.ok(agent.requests.length > 0);
      for (const q of agent.requests) {
        assert.equal(q.auth, `Bearer ${agent.token}`, JSON.stringify(q));
        assert.equal(q.origin, null, JSON.stringify(q));
      }
      assert.ok(!agent.requests.some((q) => q.url === '/navigated'));
    });
  } finally {
    agent.server.close();
  }
});

// The real page in the real program: what it shows of the agent, and that its actions reach it.
test('the Manager page shows the agent, its sessions, ports and log, and stops it', { timeout: 180000 }, () =>
  withDesktop(async (d) => {
    d.installAgent();
    d.signInAgent();
    d.agent('daemon', 'start');
    d.writeTraySettings(LATER);
    d.startTray([]);
    const win = await d.managerWindow();
    const text = async (id) => (await d.pageNodes())[id]?.text ?? (await d.pageNodes())[id]?.name;
    const shows = (what, check, timeout = 10000) => waitFor(what, async () => check(await d.pageTexts()), { timeout });

    // The first signed-in overview brings the tour, a modal card that hides the rest of the page
    // from assistive technology until it ends; skipped, it leaves the page to the checks below.
    await d.skipTour(win);

    // The overview with the running agent's state.
    await waitFor('the running agent on the overview', async () => {
      const n = await d.pageNodes();
      return n['ov-headline']?.text === 'Reachable from anywhere' && n['btn-toggle']?.name === 'Stop agent';
    }, { timeout: 20000 });
    assert.match(await text('status'), /^Online/);
    // Painted on the screen too, also without a GPU (the headline is text on the card's ground).
    await waitFor('the headline painted', async () => (await d.ink('ov-headline')) > 0.03, { timeout: 10000 });

    // Both themes, as artifacts.
    for (const theme of ['Light', 'Dark']) {
      await d.press('radio button:' + theme);
      const file = await d.screenshot(win, `overview-${theme.toLowerCase()}`);
      assert.ok(existsSync(file), file);
    }
    await d.press('radio button:Match system');

    // A session and a port the agent reports appear in their views within a few seconds.
    const folder = join(d.home, 'projects', 'web');
    d.agent('standin', 'session', folder);
    await d.press('link:Sessions');
    await shows('the new session', (t) => t.includes(folder));
    d.agent('standin', 'port', '5173', 'vite');
    await d.press('link:Ports');
    await shows('the new port', (t) => t.some((s) => s.startsWith('5173-') || s.includes(':5173') || s === 'vite'));

    // The Logs view shows the agent's own lines.
    const started = d.read(join(d.data, 'daemon.log')).split('\n').filter((l) => l.includes(' started (pid ')).at(-1);
    assert.ok(started, 'no start line in daemon.log');
    await d.press('link:Logs');
    await shows('the agent log', (t) => t.some((s) => s.includes(started)));
    await d.screenshot(win, 'logs');

    // "Stop" on the hero card stops the agent.
    await d.press('link:Overview');
    await waitFor('the hero card', async () => (await d.pageNodes())['btn-toggle']?.name === 'Stop agent');
    await d.press('btn-toggle');
    await waitFor('the agent to stop', () => !d.agentRunning(), { timeout: 30000 });
    await waitFor('the stopped overview', async () => (await d.pageNodes())['btn-toggle']?.name === 'Start agent',
      { timeout: 15000 });
    await d.screenshot(win, 'overview-stopped');
  }));
