// End to end: a signed-out computer signs in through the real Manager page (the tray streams the
// stand-in agent's "login" to it), lands on the mode screen, chooses how to use Ostrand and an
// editor setup, and reaches the overview; the choice reaches the tray, the agent and the editor.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { FIRST_RUN, waitFor, withDesktop } from './harness.mjs';

test('sign in from the page, choose the app mode and the editor, land on the overview', { timeout: 120000 }, () =>
  withDesktop(async (d) => {
    d.installAgent();
    d.agent('standin', 'login', 'wait');  // the sign-in waits for an approval the test gives
    d.writeTraySettings(FIRST_RUN);
    d.startTray([]);
    const win = await d.managerWindow();
    const nodes = () => d.pageNodes();

    await waitFor('the sign-in screen', async () => (await nodes())['btn-login']?.name === 'Sign in', { timeout: 20000 });
    await d.screenshot(win, 'signin-idle');
    // An editor to import from, made once the page is up: in trials on this loaded machine,
    // runs that made it before the tray started lost the page's web process from the
    // accessibility bus (the cause is not known).
    mkdirSync(join(d.home, '.config', 'Code', 'User'), { recursive: true });
    await d.press('btn-login');

    // The run's link line streams in and gets its button while the run waits for approval.
    const running = await waitFor('the sign-in link', async () => {
      const n = await nodes();
      return n['login-output']?.text.includes('/device?code=') && n['btn-login-link']?.name === 'Open sign-in page' && n['btn-login']?.name === 'Waiting for approval…' && n;
    }, { timeout: 20000 });
    assert.match(running['login-output'].text, /^To sign in this computer, open https?:\/\/\S+\/device\?code=[A-Z2-9]{4}-[A-Z2-9]{4} /);
    await d.screenshot(win, 'signin-running');

    d.agent('standin', 'login', 'now');
    // Signed in on a fresh installation: the mode screen, with the editor found on this computer.
    await waitFor('the mode screen with its editor choice', async () => {
      const n = await nodes();
      return n['btn-mode']?.name === 'Continue' && n['ide-pick-0']?.name === 'VS Code' && n['ide-pick-fresh']?.name === 'Fresh VS Code';
    }, { timeout: 30000 });
    const n = await nodes();
    assert.equal(n['btn-login'], undefined, 'the sign-in screen is gone');
    await d.screenshot(win, 'mode');

    await d.press('mode-full');
    await d.press('ide-pick-0');
    await d.press('btn-mode');
    await d.skipTour(win);  // the first signed-in overview shows the tour

    await waitFor('the overview', async () => (await nodes())['ov-headline'] !== undefined && !(await nodes())['btn-mode'],
      { timeout: 30000 });
    await waitFor('the app mode in tray.json', () => JSON.parse(d.read(d.traySettingsPath())).appMode === 'full');
    const state = JSON.parse(d.agent('standin', 'show'));
    assert.equal(state.settingsSource, join(d.home, '.config', 'Code', 'User'));
    // "Desktop app" opens the desktop editor once the mode is stored.
    await waitFor('the desktop editor to be launched', () => /desktop editor launched/.test(d.read(join(d.data, 'daemon.log')) || ''),
      { timeout: 30000 });
    await d.screenshot(win, 'overview-after-signin');
  }));
