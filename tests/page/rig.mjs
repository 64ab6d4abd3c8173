// The browser rig for the Manager page: Debian's Chromium through playwright-core, a small
// static server that serves the page exactly as ostrand-tray serves it (the bytes and the
// content security policy come from the build output), and a stand-in for the shell's bridge.

import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';

const buildDir = process.env.OSTRAND_BUILD_DIR || new URL('../../build/default', import.meta.url).pathname;
export const pageDir = join(buildDir, 'page');
const policyFile = join(pageDir, 'policy.txt');
if (!existsSync(policyFile)) throw new Error(`no built page in ${pageDir}: build the project first`);
export const policy = readFileSync(policyFile, 'utf8');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
  '.webp': 'image/webp', '.woff2': 'font/woff2',
};

export function servePage() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '');
    const file = join(pageDir, path || 'index.html');
    if (path.includes('..') || path === 'policy.txt' || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[extname(file)] || 'application/octet-stream',
      'Content-Security-Policy': policy,
      'Cache-Control': 'no-store',
    });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    resolve({ url: `http://127.0.0.1:${server.address().port}/index.html`, close: () => server.close() });
  }));
}

// Runs in the page before any of its scripts. It answers every command from a small agent
// model, or from what a test scripted for it, and logs each call.
function standin() {
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const listeners = new Map();
  const model = {
    calls: [],
    state: null,           // null: the agent is down ("daemon-down")
    cliStatus: { loggedIn: true, stopped: true, version: '1.2.3', deviceId: 'dev-standin' },
    cliTable: {},          // JSON of the argument list -> CliResult
    localStatus: { loggedIn: true, deviceId: 'dev-local' },
    appMode: 'agent',
    editorError: null,
    log: [],               // the agent's log lines; its cursor is their count
    logFile: '',
    script: {},            // key -> list of answers, each used once: {value} | {reject} | {defer:true}
    deferred: [],
    emit(event, payload) {
      for (const h of Array.from(listeners.get(event) || [])) h({ event, payload });
    },
    settle(i, how) {
      const d = model.deferred[i];
      if ('reject' in how) d.reject(how.reject); else d.resolve(clone(how.value));
    },
    count(key) {
      return model.calls.filter((c) => c.key === key).length;
    },
  };
  const down = () => Promise.reject('daemon-down');
  function answer(name, args, key) {
    const queued = model.script[key] || model.script[name];
    if (queued && queued.length) {
      const a = queued.shift();
      if (a.defer) return new Promise((resolve, reject) => model.deferred.push({ key, resolve, reject }));
      if ('reject' in a) return Promise.reject(a.reject);
      return Promise.resolve(clone(a.value));
    }
    switch (name) {
      case 'api': {
        if (model.state === null) return down();
        const path = args.path;
        if (path === '/api/state') return Promise.resolve(clone(model.state));
        if (path.startsWith('/api/manager')) return Promise.resolve({ status: clone(model.cliStatus) });
        if (path.startsWith('/api/logs?since=')) {
          const since = Number(path.slice('/api/logs?since='.length));
          return Promise.resolve({ seq: model.log.length, lines: model.log.slice(since) });
        }
        return Promise.resolve({ ok: true });
      }
      case 'cli': {
        const k = JSON.stringify(args.args);
        if (model.cliTable[k]) return Promise.resolve(clone(model.cliTable[k]));
        if (k === '["status","--json"]') return Promise.resolve({ code: 0, stdout: JSON.stringify(model.cliStatus), stderr: '' });
        return Promise.resolve({ code: 0, stdout: '', stderr: '' });
      }
      case 'local_status': return Promise.resolve(clone(model.localStatus));
      case 'editor_error': return Promise.resolve(model.editorError);
      case 'app_mode_get': return Promise.resolve(model.appMode);
      case 'read_log_file': return Promise.resolve(model.logFile);
      case 'open_url': case 'open_editor': case 'open_web_editor': return Promise.resolve(null);
      default: return Promise.reject('unknown command ' + name);
    }
  }
  const api = Object.freeze({
    invoke(name, args = {}) {
      const key = name === 'api' ? `api ${args.method} ${args.path}` : name === 'cli' ? `cli ${args.args.join(' ')}` : name;
      model.calls.push({ name, args: clone(args), key, at: Date.now() });
      return answer(name, args, key);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
    unlisten(event, handler) { listeners.get(event)?.delete(handler); },
  });
  Object.defineProperty(window, '__OSTRAND__', { value: api, writable: false, configurable: false });
  window.__standin = model;
  // Every policy violation and page error fails the test that caused it.
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  // Visibility the test can switch.
  let visibility = 'visible';
  Object.defineProperty(document, 'visibilityState', { get: () => visibility, configurable: true });
  Object.defineProperty(document, 'hidden', { get: () => visibility === 'hidden', configurable: true });
  window.__setVisibility = (v) => { visibility = v; document.dispatchEvent(new Event('visibilitychange')); };
}

export const T0 = Date.parse('2026-03-01T12:00:00Z');

let browser = null;
let server = null;

export async function startBrowser() {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    // launch() gives every run a fresh temporary profile of its own.
  });
  server = await servePage();
}

export async function stopBrowser() {
  await browser?.close();
  server?.close();
}

// A browser context costs a new renderer process, about half of what opening the page costs, so
// a finished test hands its context back for the next one: its init scripts, listeners,
// permissions, storage and history are removed, and it is left on a blank page. A fake clock
// cannot be taken out of a context, so contexts with and without one are kept apart.
const idle = { clock: null, real: null };

async function takeContext(clock) {
  const key = clock ? 'clock' : 'real';
  const kept = idle[key];
  idle[key] = null;
  if (kept) return kept;
  const context = await browser.newContext();
  const page = await context.newPage();
  return { key, context, page, cdp: await context.newCDPSession(page) };
}

async function giveBack(slot, scripts, listeners) {
  const { page, context } = slot;
  try {
    for (const [event, fn] of listeners) page.off(event, fn);
    for (const s of scripts) await s.dispose();
    await page.evaluate(() => { localStorage.clear(); sessionStorage.clear(); }).catch(() => {});
    await page.goto('about:blank');
    await slot.cdp.send('Page.resetNavigationHistory');
    await context.clearPermissions();
    if (!idle[slot.key]) {
      idle[slot.key] = slot;
      return;
    }
  } catch {}
  await context.close().catch(() => {});
}

// Opens the page with the model set up by `setup` (run in the page before its scripts), on a
// paused fake clock at T0. Returns helpers; `done()` checks that nothing went wrong.
export async function openPage({ setup = null, arg = null, hash = '', viewport = { width: 900, height: 620 },
  colorScheme = 'light', storage = null, reducedMotion = 'reduce', clock = true } = {}) {
  const slot = await takeContext(clock);
  const { context, page } = slot;
  await page.setViewportSize(viewport);
  await page.emulateMedia({ colorScheme, reducedMotion });
  const errors = [];
  const listeners = [
    ['pageerror', (e) => errors.push(String(e && e.stack || e))],
    ['response', (r) => {
      if (r.status() >= 400 && !r.url().endsWith('/favicon.ico')) errors.push(`HTTP ${r.status()} ${r.url()}`);
    }],
  ];
  for (const [event, fn] of listeners) page.on(event, fn);
  if (clock) {
    // Started a minute early: on a loaded machine the real time between the two calls must not
    // carry the clock past the point it pauses at.
    await page.clock.install({ time: T0 - 60000 });
    await page.clock.pauseAt(T0 + 1000);
  }
  const scripts = [await page.addInitScript(standin)];
  if (storage) scripts.push(await page.addInitScript((s) => { for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v); }, storage));
  if (setup) scripts.push(await page.addInitScript(setup, arg));
  await page.goto(server.url + hash);
  const p = {
    page,
    context,
    errors,
    // Lets every promise chain that is ready run to its end (timers stay frozen).
    async settle() {
      await page.evaluate(async () => { for (let i = 0; i < 300; i++) await null; });
    },
    async advance(ms) {
      await page.clock.runFor(ms);
      await p.settle();
    },
    model(fn, a) { return page.evaluate(fn, a); },
    calls(key) { return page.evaluate((k) => window.__standin.calls.filter((c) => !k || c.key === k), key); },
    text(sel) { return page.locator(sel).first().textContent(); },
    async visible(id) { return page.evaluate((i) => { const e = document.getElementById(i); return !!e && e.getClientRects().length > 0; }, id); },
    async done() {
      const violations = await page.evaluate(() => window.__violations).catch(() => []);
      await giveBack(slot, scripts, listeners);
      if (violations.length || errors.length) throw new Error('page problems:\n' + [...violations, ...errors].join('\n'));
    },
  };
  await p.settle();
  return p;
}

// Agent states used across the suites.
export const ONLINE = {
  hostname: 'studio-pc', version: '1.2.3', pid: 4242, deviceId: 'd3v1ce', rssBytes: 73400320,
  startedAt: '2026-03-01T10:30:00Z', tunnelConnected: true, local: false, screenViewers: 0,
  sessions: [], ports: [], updates: [],
};

export function live() {
  return {
    ...ONLINE,
    localPort: 7420,
    sessions: [
      { id: 's1', kind: 'single', folder: 'C:\\Users\\ana\\code\\shop\\', port: 8001,
        startedAt: '2026-03-01T11:00:00Z', lastActivityAt: '2026-03-01T11:58:00Z', idleStopAt: null },
      { id: 'a/b c', kind: 'project', folder: '/home/ana/notes', port: 8002,
        startedAt: '2026-03-01T11:30:00Z', lastActivityAt: '2026-03-01T11:59:30Z', idleStopAt: '2026-03-01T12:30:00Z' },
    ],
    ports: [
      { port: 3000, process: 'vite', previewUrl: 'https://3000-0b5f1a2c-1d2e-4f3a-8b9c-0d1e2f3a4b5c.preview.ostrand.dev', hidden: false, closed: false },
      { port: 5173, process: 'node', previewUrl: 'https://5173.example.dev/app', hidden: true, closed: true },
      { port: 8080, process: null, hidden: false, closed: false },
    ],
  };
}

// ---- For the screenshot scripts (screenshots.mjs, shots-*.mjs): not tests, for looking ----

// The folder the shots go to: the script's first argument, else page-shots in the build folder.
export function shotsDir() {
  return process.argv[2] || join(buildDir, 'page-shots');
}

// Runs `body` with the browser up, stops it however the body ends, and says where the shots went.
export async function takeShots(body) {
  mkdirSync(shotsDir(), { recursive: true });
  await startBrowser();
  try {
    await body();
  } finally {
    await stopBrowser();
  }
  console.log(`screenshots in ${shotsDir()}`);
}

// The page as it stands once its font is in, into shotsDir()/<file>.
export async function shoot(p, file) {
  await p.page.evaluate(() => document.fonts.ready);
  await p.page.screenshot({ path: join(shotsDir(), file) });
}
