// The installed program: the build's install step, the `uninstall` script it lays out, and the
// real tray removing itself through the Manager page. Also what the page keeps across restarts.

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync, symlinkSync,
  writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, test } from 'node:test';

import { LATER, sleep, trayProgram, waitFor, withDesktop } from './harness.mjs';

const buildDir = resolve(dirname(trayProgram), '..');
const LAYOUT = ['ostrand-hook', 'ostrand-tray', 'uninstall'];
const scratch = mkdtempSync(join(tmpdir(), 'ostrand-install-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

// The build's install step, as the README names it; the folder it laid out.
function install(prefix) {
  execFileSync('cmake', ['--install', buildDir, '--prefix', prefix], { stdio: 'pipe' });
  return join(prefix, 'Ostrand');
}

// A folder and everything in it, as {relative path: a file's text (the programs: size and time), "/"
// for a folder, "-> target" for a link}.
function tree(top) {
  if (!existsSync(top)) return null;
  const out = {};
  const walk = (dir, rel) => {
    for (const name of readdirSync(dir).sort()) {
      const full = join(dir, name);
      const r = rel ? rel + '/' + name : name;
      const st = lstatSync(full);
      if (st.isSymbolicLink()) out[r] = '-> ' + readlinkSync(full);
      else if (st.isDirectory()) {
        out[r] = '/';
        walk(full, r);
      } else out[r] = st.size < 65536 ? readFileSync(full, 'utf8') : `${st.size} bytes, ${st.mtimeMs}`;
    }
  };
  walk(top, '');
  return out;
}

const put = (file, text) => {
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, text);
};

// The Exec value the tray writes for a program path (its desktop-entry quoting), for entries the
// tests write themselves; the real tray's own entry is checked by the end-to-end test below.
const execFor = (program) => ('"' + program.replace(/["`$\\]/g, '\\$&') + '"').replace(/%/g, '%%')
  .replace(/\\/g, '\\\\').replace(/\n/g, '\\n').replace(/\t/g, '\\t').replace(/\r/g, '\\r');
const entryText = (program) =>
  `[Desktop Entry]\nType=Application\nVersion=1.0\nName=Ostrand\nExec=${execFor(program)} --hidden\nTerminal=false\n` +
  'X-GNOME-Autostart-enabled=true\n';

let template;
function installedCopy(parent, viaInstallStep) {
  if (viaInstallStep) return install(parent);
  template ??= install(join(scratch, 'template'));
  mkdirSync(parent, { recursive: true });
  execFileSync('cp', ['-a', '--', template, parent]);
  return join(parent, 'Ostrand');
}

// A home holding an installed copy at <parent>/Ostrand, what the tray made for itself (autostart
// entry, tray.json, web view storage and caches), a sibling folder holding files of the same
// names, another program's settings and the agent's data folder.
function world(parent, { viaInstallStep = false, xdg = false } = {}) {
  const root = mkdtempSync(join(scratch, 'case-'));
  const home = join(root, 'home');
  const w = { root, home, env: { PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8' } };
  w.config = xdg ? join(root, 'xdg config') : join(home, '.config');
  w.data = xdg ? join(root, 'xdg data') : join(home, '.local', 'share');
  w.cache = xdg ? join(root, 'xdg cache') : join(home, '.cache');
  if (xdg) Object.assign(w.env, { XDG_CONFIG_HOME: w.config, XDG_DATA_HOME: w.data, XDG_CACHE_HOME: w.cache });
  w.apps = join(home, parent);
  w.folder = installedCopy(w.apps, viaInstallStep);
  w.entry = join(w.config, 'autostart', 'Ostrand.desktop');
  put(w.entry, entryText(join(w.folder, 'ostrand-tray')));
  put(join(w.config, 'autostart', 'other.desktop'), '[Desktop Entry]\nExec=other\n');
  w.settings = join(w.config, 'dev.ostrand.tray');
  put(join(w.settings, 'tray.json'), '{"appMode":"agent","autostartInitialized":true}');
  w.storage = join(w.data, 'ostrand-tray');
  put(join(w.storage, 'localstorage', 'ostrand_localhost_0.localstorage'), 'theme');
  w.webCache = join(w.cache, 'ostrand-tray');
  put(join(w.webCache, 'WebKitCache', 'salt'), 'salt');
  put(join(w.data, 'other-app', 'data'), 'theirs');
  put(join(w.config, 'other-app', 'settings.json'), '{}');
  for (const name of [...LAYOUT, 'tray.json']) put(join(w.apps, 'Other', name), 'a sibling\'s ' + name);
  w.agentData = join(home, '.ostrand');
  put(join(w.agentData, 'bin', 'ostrand.mjs'), '// the agent');
  put(join(w.agentData, 'daemon.log'), 'agent started\n');
  put(join(w.agentData, 'agent.json'), '{}');
  return w;
}

// Runs the world's uninstall script; what it answered and what changed under the case's root.
function uninstallIn(w, { argv0, cwd = w.root } = {}) {
  const before = tree(w.root);
  const [cmd, ...args] = argv0 ?? [join(w.folder, 'uninstall')];
  const r = spawnSync(cmd, args, { cwd, env: w.env, encoding: 'utf8', timeout: 10000 });
  const now = tree(w.root);
  const gone = Object.keys(before).filter((k) => !(k in now)).map((k) => join(w.root, k));
  const added = Object.keys(now).filter((k) => !(k in before));
  const changed = Object.keys(now).filter((k) => k in before && now[k] !== before[k]);
  return { code: r.status, stdout: r.stdout, stderr: r.stderr, gone, added, changed };
}

// Only these paths, with everything in them, went; nothing else changed.
function assertGoneExactly(r, paths) {
  assert.deepEqual(r.added, [], 'the script made something');
  assert.deepEqual(r.changed, [], 'the script changed a file');
  const top = r.gone.filter((p) => !r.gone.some((q) => p.startsWith(q + '/')));
  assert.deepEqual(top.sort(), [...paths].sort());
}

test('the install step lays out one folder named Ostrand with both programs and an executable uninstall', () => {
  const prefix = join(scratch, 'prefix with blanks');
  const folder = install(prefix);
  assert.deepEqual(readdirSync(prefix), ['Ostrand']);
  assert.deepEqual(readdirSync(folder).sort(), LAYOUT);
  for (const name of LAYOUT) {
    const st = statSync(join(folder, name));
    assert.ok(st.isFile() && (st.mode & 0o111) === 0o111, `${name} is not an executable file`);
  }
  // The built programs, runnable from there.
  assert.deepEqual(readFileSync(join(folder, 'ostrand-tray')), readFileSync(trayProgram));
  assert.deepEqual(readFileSync(join(folder, 'ostrand-hook')), readFileSync(join(buildDir, 'native', 'ostrand-hook')));
  const hook = spawnSync(join(folder, 'ostrand-hook'), ['--version'], { encoding: 'utf8', timeout: 10000 });
  assert.match(hook.stdout, /^ostrand-hook \d+\.\d+\.\d+\n$/, hook.stderr);
});

const ODD = 'it\'s a "b" $HOME `x` %d \\ & ; *\nline';
const scriptCases = [
  { name: 'run from inside the folder as ./uninstall, laid out by the install step in a path with blanks and quotes',
    parent: 'my "apps" $HOME \'x\'', viaInstallStep: true, run: (w) => ({ argv0: ['./uninstall'], cwd: w.folder }) },
  { name: 'run as "sh uninstall" from inside the folder', parent: 'apps', run: (w) => ({ argv0: ['sh', 'uninstall'], cwd: w.folder }) },
  { name: 'a path with a backslash, %, a backtick, & and a line break', parent: ODD },
  { name: 'XDG folders elsewhere', parent: 'apps', xdg: true },
  { name: 'through a link to it from another folder, which keeps its own files',
    parent: 'apps',
    prepare: (w) => {
      put(join(w.home, 'bin', 'ostrand-tray'), 'not the installed one');
      symlinkSync(join(w.folder, 'uninstall'), join(w.home, 'bin', 'uninstall'));
    },
    run: (w) => ({ argv0: [join(w.home, 'bin', 'uninstall')] }),
    // the dangling link is the user's to remove
  },
  { name: 'again, after a run that stopped half-way', parent: 'apps',
    prepare: (w) => {
      for (const name of ['ostrand-hook', 'ostrand-tray']) rmSync(join(w.folder, name));
      rmSync(w.entry);
      rmSync(w.storage, { recursive: true });
    },
    gone: (w) => [w.folder, w.settings, w.webCache] },
  { name: 'another copy\'s launch-at-login entry stays', parent: 'apps',
    prepare: (w) => put(w.entry, entryText(join(w.home, 'src', 'build', 'ostrand-tray'))),
    gone: (w) => [w.folder, w.settings, w.storage, w.webCache] },
  { name: 'an entry naming a program whose path only starts like ours stays', parent: 'apps',
    prepare: (w) => put(w.entry, entryText(join(w.folder, 'ostrand-tray') + '2')),
    gone: (w) => [w.folder, w.settings, w.storage, w.webCache] },
  { name: 'a file of the user\'s in the folder keeps the folder, and only that file', parent: 'apps',
    prepare: (w) => put(join(w.folder, 'notes.txt'), 'mine'),
    gone: (w) => [...LAYOUT.map((n) => join(w.folder, n)), w.entry, w.settings, w.storage, w.webCache] },
  { name: 'something else in the settings folder keeps that folder', parent: 'apps',
    prepare: (w) => put(join(w.settings, 'other.json'), '{}'),
    gone: (w) => [w.folder, w.entry, join(w.settings, 'tray.json'), w.storage, w.webCache] },
];

for (const c of scriptCases) {
  test(`uninstall: ${c.name}`, () => {
    const w = world(c.parent, c);
    c.prepare?.(w);
    const r = uninstallIn(w, c.run?.(w));
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stderr, '');
    assertGoneExactly(r, c.gone?.(w) ?? [w.folder, w.entry, w.settings, w.storage, w.webCache]);
    assert.ok(existsSync(join(w.agentData, 'daemon.log')) && existsSync(join(w.apps, 'Other', 'uninstall')));
  });
}

// A copy of the script anywhere but in a folder named Ostrand changes nothing at all.
for (const name of ['ostrand', 'Ostrand ', 'build']) {
  test(`uninstall refuses in a folder named ${JSON.stringify(name)}`, () => {
    const w = world('apps');
    const elsewhere = join(w.apps, name);
    execFileSync('cp', ['-a', '--', w.folder, elsewhere]);
    const r = uninstallIn(w, { argv0: [join(elsewhere, 'uninstall')] });
    assert.equal(r.code, 1);
    assert.equal(r.stderr, `uninstall: ${elsewhere} is not an installed Ostrand folder\n`);
    assertGoneExactly(r, []);
  });
}

const checked = (d, what) => d.desktop('checked', what);

// Through the tray menu, as a user quits; the window first, since it covers the panel here.
async function quit(d, tray, win) {
  await d.closeWindow(win);
  await waitFor('the window to close', async () => (await d.managerWindows()).length === 0);
  assert.equal(await d.chooseFromTrayMenu('Quit Ostrand Agent'), true);
  const end = await Promise.race([tray.exited, sleep(20000).then(() => null)]);
  assert.deepEqual(end, { code: 0, signal: null }, tray.output);
}

test('the theme chosen in the page is still chosen after the program restarts', { timeout: 120000 }, () =>
  withDesktop(async (d) => {
    d.installAgent();
    d.signInAgent();
    d.writeTraySettings(LATER);
    let tray = d.startTray([]);
    let win = await d.managerWindow();
    await d.skipTour();  // the first signed-in overview shows the tour
    await waitFor('the Appearance switch', async () => (await checked(d, 'radio button:Match system')) === true);
    await d.press('radio button:Dark');
    await waitFor('"Dark" chosen', async () => (await checked(d, 'radio button:Dark')) === true, { timeout: 5000 });
    await quit(d, tray, win);

    tray = d.startTray([]);
    win = await d.managerWindow();
    // Read once the page's script has drawn the switch from storage (the markup alone says "Match system").
    await waitFor('"Dark" still chosen', async () => (await checked(d, 'radio button:Dark')) === true, { timeout: 15000 });
    assert.equal(await checked(d, 'radio button:Match system'), false);
    await quit(d, tray, win);
  }));

// The whole way out, in the real program installed by the install step: the Manager's uninstall
// dialog removes the agent, Finish removes the program, and only what is ours goes.
test('the installed tray removes the agent and then itself through the Manager page', { timeout: 150000 }, () =>
  withDesktop(async (d) => {
    d.installAgent();
    d.signInAgent();
    d.writeTraySettings(LATER);
    const apps = join(d.home, 'my apps');
    const folder = install(apps);
    const program = join(folder, 'ostrand-tray');
    put(join(apps, 'Other', 'ostrand-tray'), 'a sibling\'s file');

    const tray = d.startTray(['--hidden'], program);
    assert.equal(await d.chooseFromTrayMenu('Launch at login'), true);
    const entry = await waitFor('the autostart entry', () => d.read(d.autostartPath()));
    // The real tray's entry, in the form the uninstall script looks for.
    assert.ok(entry.split('\n').includes(`Exec=${execFor(program)} --hidden`), entry);

    await d.clickTrayIcon(1);
    const win = await d.managerWindow();
    await d.skipTour();
    await waitFor('the overview', async () => (await d.pageNodes())['ov-headline']);
    await d.press('link:Settings');
    await waitFor('the Account tab button', async () => (await d.pageNodes())['tabbtn-account']);
    await d.press('tabbtn-account');
    await waitFor('"Uninstall…"', async () => (await d.pageNodes())['btn-uninstall']);
    await d.press('btn-uninstall');
    await waitFor('the uninstall dialog', async () => (await d.pageNodes())['btn-uninstall-yes']);
    await d.press('btn-uninstall-yes');
    await waitFor('"Finish"', async () => (await d.pageNodes())['btn-uninstall-finish'], { timeout: 30000 });
    await d.screenshot(win, 'installed-uninstall-done');

    // The agent's own uninstall ran: the page shows its answer, and the stand-in's state and
    // sign-in are gone.
    assert.match((await d.pageNodes())['uninstall-output']?.text ?? '', /Removed the agent's files/);
    assert.equal(existsSync(join(d.data, 'standin-state.json')), false);
    assert.equal(existsSync(join(d.data, 'agent.json')), false);
    const agentData = tree(d.data);
    const sibling = tree(join(apps, 'Other'));

    await d.press('btn-uninstall-finish');
    const end = await Promise.race([tray.exited, sleep(20000).then(() => null)]);
    assert.deepEqual(end, { code: 0, signal: null }, tray.output);
    await waitFor('the install folder to go', () => !existsSync(folder), { timeout: 10000, every: 100 });
    assert.equal(existsSync(d.autostartPath()), false);
    assert.equal(existsSync(d.traySettingsPath()), false);
    assert.equal(existsSync(join(d.home, '.local', 'share', 'ostrand-tray')), false, 'the page storage stayed');
    assert.equal(existsSync(join(d.home, '.cache', 'ostrand-tray')), false, 'the web view\'s cache stayed');
    assert.deepEqual(readdirSync(apps), ['Other']);
    assert.deepEqual(tree(join(apps, 'Other')), sibling);
    assert.deepEqual(tree(d.data), agentData);
    assert.ok(agentData['bin/ostrand.mjs']);
  }));
