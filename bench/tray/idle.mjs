// Idle cost of the running tray with the agent online: CPU seconds per minute and resident memory,
// with the Manager window closed and then open. Not a test; it prints its figures.
//
//   OSTRAND_BUILD_DIR=build/default node bench/tray/idle.mjs [seconds per phase, default 60]
//
// Runs on a display and session bus of its own (xvfb-run, dbus-run-session), like the end-to-end
// suite. The figures cover the tray process and every process it started that still runs (the
// web view's processes once the window is open); the stand-in agent is not counted.

import { readFileSync, readdirSync } from 'node:fs';

import { Desktop, sleep, waitFor } from '../../tests/tray/harness.mjs';

const seconds = Number(process.argv[2] || 60);
const ticks = 100;  // USER_HZ on Linux

function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / ticks };
  } catch {
    return null;
  }
}

function rssKiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// The tray and its descendants, now.
function tree(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = stat(Number(name));
    if (s) parents.set(Number(name), s.ppid);
  }
  const out = [root];
  for (let i = 0; i < out.length; i++)
    for (const [pid, ppid] of parents) if (ppid === out[i] && !out.includes(pid)) out.push(pid);
  return out;
}

function sample(root, agentPid) {
  const pids = tree(root).filter((p) => p !== agentPid);
  let cpu = 0;
  let rss = 0;
  for (const p of pids) {
    cpu += stat(p)?.cpu ?? 0;
    rss += rssKiB(p);
  }
  return { pids, cpu, rss, trayRss: rssKiB(root) };
}

async function phase(name, trayPid, agentPid) {
  await sleep(10000);  // let start-up work and the window's first paint settle
  const a = sample(trayPid, agentPid);
  await sleep(seconds * 1000);
  const b = sample(trayPid, agentPid);
  const perMinute = ((b.cpu - a.cpu) * 60) / seconds;
  console.log(
    `${name.padEnd(14)} cpu ${perMinute.toFixed(3)} s/min   rss ${(b.rss / 1024).toFixed(1)} MiB` +
      ` (tray process ${(b.trayRss / 1024).toFixed(1)} MiB, ${b.pids.length} process${b.pids.length === 1 ? '' : 'es'})`);
}

const d = new Desktop();
try {
  await d.start();
  d.installAgent();
  d.signInAgent();
  d.agent('daemon', 'start');
  d.writeTraySettings('{"appMode":"agent","autostartInitialized":true}');
  const tray = d.startTray(['--hidden']);
  await waitFor('the agent online in the tray', async () => (await d.trayStatus()) === 'Online', { timeout: 60000 });
  const agentPid = JSON.parse(readFileSync(`${d.data}/control.json`, 'utf8')).pid;
  console.log(`idle tray, agent online, ${seconds} s per phase`);
  await phase('window closed', tray.pid, agentPid);
  await d.clickTrayIcon(1);
  await waitFor('the Manager window', async () => (await d.managerWindows()).length === 1);
  await phase('window open', tray.pid, agentPid);
  const [win] = await d.managerWindows();
  await d.closeWindow(win);
  await waitFor('the window to close', async () => (await d.managerWindows()).length === 0);
  await phase('after closing', tray.pid, agentPid);
  d.agent('daemon', 'stop');
} finally {
  await d.stop();
}
