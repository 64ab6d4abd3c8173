// End to end: Settings → General in the real ostrand-tray, against the stand-in agent, switching
// launch at login on and off and watching the autostart entry come and go.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { test } from 'node:test';

import { LATER, waitFor, withDesktop } from './harness.mjs';

async function scrollDown(d, win) {
  const geo = await d.xdotool('getwindowgeometry', '--shell', win);
  const v = Object.fromEntries(geo.split('\n').filter(Boolean).map((l) => l.split('=')));
  const x = Number(v.X) + Math.floor(Number(v.WIDTH) * 0.6);
  const y = Number(v.Y) + Math.floor(Number(v.HEIGHT) / 2);
  await d.xdotool('mousemove', String(x), String(y), 'click', '--repeat', '5', '5');
}

test('Settings → General: "launch at login" writes the autostart entry and removes it again', { timeout: 90000 }, () =>
  withDesktop(async (d) => {
    d.installAgent();
    d.signInAgent();
    d.writeTraySettings(LATER);
    const tray = d.startTray([]);
    const win = await d.managerWindow();
    await d.skipTour(win);  // the first signed-in overview shows the tour
    await waitFor('the page', async () => (await d.pageNodes()).status?.text);
    assert.equal(existsSync(d.autostartPath()), false, 'no entry before the switch');

    await d.press('link:Settings');
    await waitFor('the General tab', async () => (await d.pageNodes())['tab-general']);
    // The Startup panel is below the fold of the window: the wheel brings it into view.
    await waitFor('the launch-at-login switch in view', async () => {
      if ((await d.pageNodes())['chk-autostart']) return true;
      await scrollDown(d, win);
      return false;
    }, { timeout: 10000 });
    // The box shows autostart_get's answer once it has come; the boot service row its status.
    await waitFor('the boot service status', async () => (await d.pageNodes())['btn-service']?.name === 'Install');

    await d.press('chk-autostart');
    const entry = await waitFor('the autostart entry', () => d.read(d.autostartPath()));
    assert.match(entry, /^Exec=.*ostrand-tray.* --hidden$/m);

    await d.press('chk-autostart');
    await waitFor('the autostart entry to go', () => !existsSync(d.autostartPath()));
    // Neither switch left an error on the page.
    assert.equal((await d.pageNodes())['startup-error'], undefined);
    assert.equal(tray.exitCode, null, tray.output);
  }));
