// The installed program: the build's install step, the `uninstall` script it lays out, and the
// real tray removing itself through the Manager page. Also what the page keeps across restarts.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';

import { Desktop, sleep, waitFor } from './harness.mjs';

const LATER = '{"appMode":"agent","autostartInitialized":true}';

async function withDesktop(body) {
  const d = new Desktop();
  try {
    await d.start();
    await body(d);
  } finally {
    await d.stop();
  }
}

const checked = (d, what) => d.desktop('checked', what);

async function managerWindow(d) {
  const [win] = await waitFor('the Manager window', () => d.managerWindows().then((w) => w.length === 1 && w));
  return win;
}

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
    let win = await managerWindow(d);
    await waitFor('the Appearance switch', async () => (await checked(d, 'radio button:Match system')) === true);
    await d.press('radio button:Dark');
    await waitFor('"Dark" chosen', async () => (await checked(d, 'radio button:Dark')) === true, { timeout: 5000 });
    await quit(d, tray, win);

    tray = d.startTray([]);
    win = await managerWindow(d);
    await waitFor('the Appearance switch again', async () => (await checked(d, 'radio button:Dark')) !== null);
    assert.equal(await checked(d, 'radio button:Dark'), true, 'the theme did not survive the restart');
    assert.equal(await checked(d, 'radio button:Match system'), false);
    await quit(d, tray, win);
    console.log(execFileSync('find', [d.home, '-not', '-path', '*/run/*'], { encoding: 'utf8' }));
  }));
