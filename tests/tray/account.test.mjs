// End to end: signing out from Settings → Account in the real tray program against the stand-in
// agent lands on the sign-in screen, and the page's polls keep it there.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { LATER, waitFor, withDesktop } from './harness.mjs';

test('sign out from Settings → Account: the agent signs out and the page stays on sign-in', { timeout: 120000 }, () =>
  withDesktop(async (d) => {
    d.installAgent();
    d.signInAgent();
    d.agent('daemon', 'start');
    d.writeTraySettings(LATER);
    d.startTray([]);
    const win = await d.managerWindow();
    await d.skipTour(win);  // the first signed-in overview shows the tour
    await waitFor('the running agent', async () => /^Online/.test((await d.pageNodes()).status?.text || ''), { timeout: 30000 });

    await d.press('link:Settings');
    await waitFor('the Settings view', async () => !!(await d.pageNodes())['tabbtn-account']);
    await d.press('tabbtn-account');
    await waitFor('the Account tab', async () => !!(await d.pageNodes())['btn-signout']);
    await d.screenshot(win, 'account-tab');

    await d.press('btn-signout');
    await waitFor('the confirmation row', async () => {
      const n = await d.pageNodes();
      return !!n['btn-signout-yes'] && !n['btn-signout'];
    });
    await d.press('btn-signout-yes');

    const signedOut = (n) => n.status?.text === 'Not signed in' && !n['view-settings'] && !n['ov-headline'] && !n['btn-signout'];
    await waitFor('the sign-in screen', async () => signedOut(await d.pageNodes()), { timeout: 30000 });
    assert.equal(d.agentRunning(), false, 'the agent stopped');
    assert.equal('deviceId' in JSON.parse(d.read(join(d.data, 'agent.json'))), false, 'the device id is gone');

    // Three polls later (one every two seconds) the page is still on the sign-in screen: a
    // signed-out agent does not answer for this computer, so no poll brings the overview back.
    const until = Date.now() + 6500;
    while (Date.now() < until) {
      const n = await d.pageNodes();
      assert.ok(signedOut(n), 'left the sign-in screen: ' + JSON.stringify(n.status));
    }
    const file = await d.screenshot(win, 'signed-out');
    assert.ok(existsSync(file), file);
  }));
