// Shared by the stand-in's tests: a temporary HOME per test, runs of the real script as a
// child process (as the tray runs it), and raw loopback HTTP calls to its daemon.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

export const SCRIPT = fileURLToPath(new URL('./ostrand.mjs', import.meta.url));
export const API_URL = 'https://ostrand.test';

export const dataDir = (home) => path.join(home, '.ostrand');

export function readJson(home, name) {
  return JSON.parse(fs.readFileSync(path.join(dataDir(home), name), 'utf8'));
}

export function run(home, args, { env = {}, cwd } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [SCRIPT, ...args], {
      cwd,
      env: { ...process.env, HOME: home, FORCE_COLOR: '0', OSTRAND_API_URL: API_URL, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 20_000);
    child.on('error', reject);
    // 'close' waits for both pipes: a run whose daemon kept them open would hang here.
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
  });
}

export async function ok(home, ...args) {
  const r = await run(home, args);
  assert.equal(r.code, 0, `ostrand ${args.join(' ')} failed: ${r.stderr}`);
  return r;
}

export function isRunning(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('daemon');
  } catch {
    return false;
  }
}

// A fresh HOME that is cleaned up after the test, with any daemon in it stopped, even when
// the test failed half way.
export async function tempHome(t) {
  const home = await mkdtemp(path.join(os.tmpdir(), 'ostrand-standin-'));
  t.after(async () => {
    let pid = null;
    try {
      pid = readJson(home, 'control.json').pid;
    } catch {}
    await run(home, ['daemon', 'stop']).catch(() => {});
    if (pid && isRunning(pid)) process.kill(pid, 'SIGKILL');
    await rm(home, { recursive: true, force: true });
  });
  return home;
}

// Signed in through the real "login", which starts the daemon.
export async function signedIn(t) {
  const home = await tempHome(t);
  await ok(home, 'standin', 'login', 'now');
  await ok(home, 'login');
  return home;
}

export function api(home, method, pathName, { body, headers = {}, token } = {}) {
  const control = readJson(home, 'control.json');
  const data = body === undefined ? null : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: '127.0.0.1',
        port: control.port,
        method,
        path: pathName,
        agent: false,
        headers: {
          Authorization: `Bearer ${token ?? control.token}`,
          ...(data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {}),
          ...headers,
        },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => { text += d; });
        res.on('end', () => {
          let json;
          try {
            json = text === '' ? undefined : JSON.parse(text);
          } catch {}
          resolve({ status: res.statusCode, text, json });
        });
      },
    );
    req.on('error', reject);
    req.end(data);
  });
}

export const mcp = (home, message) => api(home, 'POST', '/mcp', { body: message, token: readJson(home, 'mcp.json').token });

export async function waitFor(check, ms = 8000) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 100));
  }
  return true;
}
