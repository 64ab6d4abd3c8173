// Idle cost of the running tray with the agent online: CPU seconds per minute and memory (resident,
// proportional and anonymous, from /proc/<pid>/smaps_rollup) of the tray process and of its WebKit
// processes, hidden and never opened, with the Manager window open, and 10 s after closing it. Each
// memory figure stands beside the same figure of a bare GTK 3 program with one status icon (the
// floor: a few lines of C built here) measured in the same run. Not a test; it prints its figures.
//
//   OSTRAND_BUILD_DIR=build/default node bench/tray/idle.mjs [seconds per phase, default 60]
//
// The agent's tree is not counted; the settle time before each phase is 10 s.
//
// Runs on a desktop of its own (its own X server and session bus, from the end-to-end harness), like the end-to-end
// suite. The figures cover the tray process and every process it started that still runs (the
// web view's processes once the window is open); the stand-in agent is not counted.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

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

// KiB figures of one process; zeros once it is gone.
function memory(pid) {
  const out = { rss: 0, pss: 0, anon: 0 };
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number((new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text) || [0, 0])[1]);
    out.rss = field('Rss');
    out.pss = field('Pss');
    out.anon = field('Anonymous');
  } catch {}
  return out;
}

function comm(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

const mib = (kib) => (kib / 1024).toFixed(1).padStart(6);

// The floor: GTK 3 with one status icon and nothing else, built with the system's compiler.
const BARE_GTK = `#include <gtk/gtk.h>
int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = gtk_status_icon_new_from_icon_name("dialog-information");
  gtk_status_icon_set_title(icon, "bare");
  gtk_status_icon_set_tooltip_text(icon, "bare");
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_main();
  return 0;
}
`;

function buildBareGtk(dir) {
  writeFileSync(join(dir, 'bare.c'), BARE_GTK);
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'gtk+-3.0'], { encoding: 'utf8' }).trim().split(/\s+/);
  execFileSync('cc', ['-O2', '-o', join(dir, 'bare-gtk'), join(dir, 'bare.c'), ...flags]);
  return join(dir, 'bare-gtk');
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
  for (const p of pids) cpu += stat(p)?.cpu ?? 0;
  return { pids, cpu };
}

function report(name, perMinute, pids, trayPid, barePid) {
  const tray = memory(trayPid);
  const bare = memory(barePid);
  const web = pids.filter((p) => p !== trayPid && comm(p).startsWith('WebKit'));
  const webMem = web.map(memory).reduce((a, m) => ({ rss: a.rss + m.rss, pss: a.pss + m.pss }), { rss: 0, pss: 0 });
  console.log(`${name.padEnd(22)} cpu ${perMinute.toFixed(3)} s/min (${pids.length} process${pids.length === 1 ? '' : 'es'})`);
  console.log(`  tray      rss ${mib(tray.rss)}  pss ${mib(tray.pss)}  anon ${mib(tray.anon)} MiB`);
  console.log(`  bare gtk  rss ${mib(bare.rss)}  pss ${mib(bare.pss)}  anon ${mib(bare.anon)} MiB`);
  console.log(`  webkit    rss ${mib(webMem.rss)}  pss ${mib(webMem.pss)} MiB in ${web.length} process${web.length === 1 ? '' : 'es'}`);
  return { tray, bare, web: web.length };
}

async function phase(name, trayPid, agentPid, barePid, settle = 10000) {
  await sleep(settle);  // let start-up work, the window's first paint or its closing settle
  const a = sample(trayPid, agentPid);
  await sleep(seconds * 1000);
  const b = sample(trayPid, agentPid);
  const perMinute = ((b.cpu - a.cpu) * 60) / seconds;
  return report(name, perMinute, b.pids, trayPid, barePid);
}

const d = new Desktop();
const work = mkdtempSync(join(tmpdir(), 'ostrand-bench-'));
try {
  await d.start();
  const bare = d.spawn(buildBareGtk(work), []);
  d.installAgent();
  d.signInAgent();
  d.agent('daemon', 'start');
  d.writeTraySettings('{"appMode":"agent","autostartInitialized":true}');
  const tray = d.startTray(['--hidden']);
  await waitFor('the agent online in the tray', async () => (await d.trayStatus()) === 'Online', { timeout: 60000 });
  const agentPid = JSON.parse(readFileSync(`${d.data}/control.json`, 'utf8')).pid;
  console.log(`idle tray, agent online, ${seconds} s per phase`);
  const hidden = await phase('hidden, never opened', tray.pid, agentPid, bare.pid);
  await d.clickTrayIcon(1);
  await waitFor('the Manager window', async () => (await d.managerWindows()).length === 1);
  await phase('window open', tray.pid, agentPid, bare.pid);
  const [win] = await d.managerWindows();
  await d.closeWindow(win);
  await waitFor('the window to close', async () => (await d.managerWindows()).length === 0);
  const closed = await phase('10 s after closing', tray.pid, agentPid, bare.pid);
  console.log(`hidden: tray rss ${mib(hidden.tray.rss - hidden.bare.rss)} MiB above bare gtk, ${hidden.web} web processes`);
  console.log(`after closing: ${closed.web} web processes, tray anon ${mib(closed.tray.anon - hidden.tray.anon)} MiB above hidden`);
  d.agent('daemon', 'stop');
} finally {
  await d.stop();
  rmSync(work, { recursive: true, force: true });
}
