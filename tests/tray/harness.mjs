// The desktop the end-to-end tests run the tray program in: a display of its own (Xvfb), a
// session bus of its own, an XEmbed tray (trayer), a recording notification server, and a
// temporary home with the stand-in agent installed where the tray looks for it.

import { execFile, execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, '..', '..');
const build = process.env.OSTRAND_BUILD_DIR || join(root, 'build', 'default');
export const trayProgram = join(build, 'native', 'ostrand-tray');
export const probeProgram = join(build, 'tests', 'tray', 'ostrand-tray-probe');
const desktopPy = join(here, 'desktop.py');
export const desktopSession = join(root, 'tests', 'fixtures', 'desktop_session.py');
const standinSource = join(root, 'agent-standin', 'ostrand.mjs');
const run = promisify(execFile);

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, check, { timeout = 20000, every = 200 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${String(last)})`);
    await sleep(every);
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// The programs a process started that still run: [{pid, comm}] (comm cut to 15 characters).
export function childProcesses(pid) {
  let out = '';
  try {
    out = execFileSync('ps', ['-o', 'pid=,comm=', '--ppid', String(pid)], { encoding: 'utf8' });
  } catch {}  // ps ends with 1 when it lists nothing
  return out.split('\n').map((l) => l.trim().split(/\s+/)).filter(([p]) => p).map(([p, comm]) => ({ pid: Number(p), comm }));
}

// The shared libraries a running process has mapped (their paths).
export function mappedLibraries(pid) {
  const maps = readFileSync(`/proc/${pid}/maps`, 'utf8');
  return [...new Set(maps.split('\n').map((l) => l.split(/\s+/)[5]).filter((f) => f && f.includes('.so')))];
}

// The tray's settings as a first run writes them, and as they stand on every later start.
export const FIRST_RUN = '{"appMode":null,"autostartInitialized":true}';
export const LATER = '{"appMode":"agent","autostartInitialized":true}';

// Runs a test body on a desktop of its own, stopped however the body ends.
// A failure carries the end of what the desktop's programs printed, the tray's own lines among them.
export async function withDesktop(body, options) {
  const d = new Desktop(options);
  try {
    await d.start();
    await body(d);
  } catch (e) {
    const said = d.children.filter((c) => c.output.trim())
      .map((c) => `--- ${c.spawnargs.join(' ').slice(0, 120)}\n${c.output.slice(-2000)}`).join('\n');
    if (said && e instanceof Error) e.message += '\nwhat the programs printed:\n' + said;
    throw e;
  } finally {
    await d.stop();
  }
}

export class Desktop {
  // notifications: 'silent' serves the notification name without ever answering.
  constructor({ notifications = 'recording' } = {}) {
    this.notificationMode = notifications;
    this.children = [];
    this.home = mkdtempSync(join(tmpdir(), 'ostrand-e2e-'));
    this.config = join(this.home, '.config');
    this.data = join(this.home, '.ostrand');
    this.notices = join(this.home, 'notices.jsonl');
  }

  // Display and bus first; everything later runs inside them.
  async start() {
    const info = join(this.home, 'session.txt');
    // The session holds the display and the bus for as long as it runs; ending it ends both.
    const session = spawn('/usr/bin/python3', [desktopSession, '--info', info, '--', 'sleep', 'infinity'],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    let sessionError = '';
    session.stderr.on('data', (d) => (sessionError += d));
    this.session = session;
    const lines = await waitFor('the X display and session bus', () => {
      if (session.exitCode !== null) throw new Error('the desktop did not start: ' + sessionError);
      return existsSync(info) ? readFileSync(info, 'utf8').split('\n') : null;
    }, { timeout: 40000 });
    this.env = {
      PATH: process.env.PATH,
      HOME: this.home,
      XDG_CONFIG_HOME: this.config,
      DISPLAY: lines[0],
      DBUS_SESSION_BUS_ADDRESS: lines[1],
      LANG: 'C.UTF-8',
      // The single-instance lock and socket live here: each desktop has its own.
      XDG_RUNTIME_DIR: join(this.home, 'run'),
    };
    mkdirSync(this.env.XDG_RUNTIME_DIR, { mode: 0o700 });

    this.spawn('/usr/bin/python3',
      [desktopPy, 'notifications', this.notices, ...(this.notificationMode === 'silent' ? ['silent'] : [])]);
    await waitFor('the notification server', () => existsSync(this.notices + '.ready'));
    const trayer = this.spawn('trayer', ['--edge', 'top', '--widthtype', 'pixel', '--width', '200', '--height', '32']);
    await waitFor('the tray panel', async () => {
      if (trayer.exitCode !== null) throw new Error('trayer ended: ' + trayer.output);
      return (await this.xdotool('search', '--name', '^panel$')).trim();
    });
    return this;
  }

  spawn(cmd, args, opts = {}) {
    const child = spawn(cmd, args, { env: this.env, stdio: ['ignore', 'pipe', 'pipe'], ...opts });
    child.output = '';
    child.stdout?.on('data', (d) => (child.output += d));
    child.stderr?.on('data', (d) => (child.output += d));
    child.exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
    this.children.push(child);
    return child;
  }

  async stop() {
    for (const c of this.children.reverse()) {
      if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
    }
    await Promise.race([Promise.all(this.children.map((c) => c.exited)), sleep(3000)]);
    for (const c of this.children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
    if (this.session && this.session.exitCode === null && this.session.signalCode === null) {
      const ended = new Promise((r) => this.session.once('exit', r));
      this.session.kill('SIGTERM');
      await Promise.race([ended, sleep(10000)]);
    }
    // A daemon the stand-in left running would outlive the test.
    try {
      const control = JSON.parse(readFileSync(join(this.data, 'control.json'), 'utf8'));
      if (control.pid && control.pid !== process.pid && alive(control.pid)) process.kill(control.pid, 'SIGTERM');
    } catch {}
    rmSync(this.home, { recursive: true, force: true });
  }

  // --- The stand-in agent ---

  // The agent script where the runtime set-up expects it, so the tray has nothing to install.
  installAgent() {
    mkdirSync(join(this.data, 'bin'), { recursive: true });
    copyFileSync(standinSource, join(this.data, 'bin', 'ostrand.mjs'));
  }

  agent(...args) {
    return execFileSync('node', [join(this.data, 'bin', 'ostrand.mjs'), ...args],
      { env: this.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  }

  // Signed in, daemon stopped.
  signInAgent() {
    this.agent('standin', 'login', 'now');
    this.agent('login');
    this.agent('daemon', 'stop');
  }

  agentRunning() {
    try {
      const control = JSON.parse(readFileSync(join(this.data, 'control.json'), 'utf8'));
      return Boolean(control.pid && alive(control.pid));
    } catch {
      return false;
    }
  }

  // --- Files ---

  traySettingsPath() {
    return join(this.config, 'dev.ostrand.tray', 'tray.json');
  }
  writeTraySettings(text) {
    mkdirSync(dirname(this.traySettingsPath()), { recursive: true });
    writeFileSync(this.traySettingsPath(), text);
  }
  read(path) {
    return existsSync(path) ? readFileSync(path, 'utf8') : null;
  }
  autostartPath() {
    return join(this.config, 'autostart', 'Ostrand.desktop');
  }
  notifications() {
    const text = this.read(this.notices) || '';
    return text.split('\n').filter(Boolean).map((l) => JSON.parse(l));
  }

  // --- The tray program ---

  startTray(args = [], program = trayProgram) {
    return this.spawn(program, args);
  }

  // A later launch: its exit code, once it has ended.
  async launchAgain(args = [], program = trayProgram) {
    const child = this.spawn(program, args);
    const end = await Promise.race([child.exited, sleep(15000).then(() => null)]);
    if (!end) throw new Error('the later launch did not end');
    return end;
  }

  // --- What the screen shows ---

  async xdotool(...args) {
    try {
      const { stdout } = await run('xdotool', args, { env: this.env });
      return stdout;
    } catch (e) {
      return e.stdout || '';  // "search" exits 1 when it finds nothing
    }
  }

  async managerWindow() {
    const [win] = await waitFor('the Manager window', () => this.managerWindows().then((w) => w.length === 1 && w));
    return win;
  }

  async managerWindows() {
    const out = await this.xdotool('search', '--onlyvisible', '--name', '^Ostrand Agent$');
    return out.split('\n').filter(Boolean);
  }

  // The tray icon's window inside the panel.
  async trayIcons() {
    const out = await this.xdotool('search', '--onlyvisible', '--name', '^Ostrand$');
    return out.split('\n').filter(Boolean);
  }

  async trayIconCentre() {
    const [id] = await waitFor('the tray icon', () => this.trayIcons().then((ids) => ids.length && ids));
    const geo = await this.xdotool('getwindowgeometry', '--shell', id);
    const v = Object.fromEntries(geo.split('\n').filter(Boolean).map((l) => l.split('=')));
    return [Number(v.X) + Math.floor(Number(v.WIDTH) / 2), Number(v.Y) + Math.floor(Number(v.HEIGHT) / 2)];
  }

  async desktop(...args) {
    const { stdout } = await run('/usr/bin/python3', ['-W', 'ignore', desktopPy, ...args], { env: this.env });
    return JSON.parse(stdout);
  }

  async clickTrayIcon(button) {
    const [x, y] = await this.trayIconCentre();
    await this.xdotool('mousemove', String(x), String(y), 'click', String(button));
  }

  // The tray menu as it pops up on a right click; closed again afterwards.
  async trayMenu() {
    await this.clickTrayIcon(3);
    const items = await waitFor('the tray menu', () => this.desktop('menu').then((m) => m.length && m), { timeout: 5000 });
    await this.xdotool('key', 'Escape');
    await waitFor('the menu to close', () => this.desktop('menu').then((m) => m.length === 0), { timeout: 5000 });
    return items;
  }

  async trayStatus() {
    return (await this.trayMenu())[0].name;
  }

  async chooseFromTrayMenu(name) {
    await this.clickTrayIcon(3);
    await waitFor(`"${name}" in the tray menu`, () =>
      this.desktop('menu').then((m) => m.some((i) => i.name === name)), { timeout: 5000 });
    return this.desktop('click', name);
  }

  async pageTexts() {
    return this.desktop('page');
  }

  async closeWindow(id) {
    await run('/usr/bin/python3', [desktopPy, 'close', id], { env: this.env });
  }
}

// --- A status notifier watcher and host (sni_host.py), as the panels of most desktops are ---

const sniHostPy = join(here, 'sni_host.py');
let watcherRuns = 0;

// Starts a watcher with a host on the desktop's bus. The child's events() are its log: one entry
// per item registration ({registered, sender}) and per signal an item sent ({signal, sender}).
// Options: '--no-host' (a host only after SIGUSR1), '--silent' (registrations never answered).
export async function startStatusWatcher(d, ...options) {
  const log = join(d.home, `sni-watcher-${++watcherRuns}.jsonl`);
  const child = d.spawn('/usr/bin/python3', ['-W', 'ignore', sniHostPy, 'watcher', log, ...options]);
  await waitFor('the status notifier watcher', () => {
    if (child.exitCode !== null) throw new Error('the watcher ended: ' + child.output);
    return existsSync(log + '.ready');
  });
  child.events = () => (d.read(log) || '').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  return child;
}

// What the host reads of the registered item, or does to it: "item", "layout", "click" LABEL, "activate".
export async function statusHost(d, ...args) {
  const { stdout } = await run('/usr/bin/python3', ['-W', 'ignore', sniHostPy, ...args], { env: d.env });
  return JSON.parse(stdout);
}

// --- The Manager page, read and driven through accessibility ---

export const artifactsDir = join(build, 'artifacts', 'tray-e2e');

// The page's shown nodes that carry an id: {id: {role, name, text}}.
Desktop.prototype.pageNodes = function pageNodes() {
  return this.desktop('nodes');
};

// The default action (press, jump) of the node with that id, or of the first "role:name" node.
Desktop.prototype.press = async function press(what) {
  if (!(await this.desktop('press', what))) throw new Error(`nothing on the page to press for ${what}`);
};

// How much of a page node's box is painted in something other than its ground (0 to 1; null
// when the node is not shown): text that is really drawn, not only present to accessibility.
Desktop.prototype.ink = function ink(id) {
  return this.desktop('ink', id);
};

// What the screen shows of a window, kept as a test artifact; the file's path.
Desktop.prototype.screenshot = async function screenshot(window, name) {
  mkdirSync(artifactsDir, { recursive: true });
  const file = join(artifactsDir, name + '.png');
  // The pointer off the window, so no hover or tool tip is in the picture.
  await this.xdotool('mousemove', '1279', '1023');
  await sleep(500);
  await this.desktop('screenshot', window, file);
  return file;
};

// The first signed-in overview of a fresh page storage shows the feature tour, a modal card that
// hides the rest of the page from assistive technology until it ends: wait for it and skip it.
// With a window given, what the screen showed of the tour is kept first as the artifact "tour".
Desktop.prototype.skipTour = async function skipTour(window = null, { timeout = 20000 } = {}) {
  await waitFor('the tour', async () => (await this.pageNodes())['tour-skip'] !== undefined, { timeout });
  if (window !== null) await this.screenshot(window, 'tour');
  await this.press('tour-skip');
  await waitFor('the tour gone', async () => (await this.pageNodes())['tour-skip'] === undefined, { timeout: 10000 });
};
