// Screenshots of Settings → General, Editor, Privacy and Updates (light and dark at 900×620, and
// General in the narrow form), taken with the browser rig from the page as it is served. Not a
// test: for looking. The "-end" shots are the same tab scrolled to its bottom.
//
//   OSTRAND_BUILD_DIR=build/default node tests/page/shots-settings.mjs [folder, default build/default/page-shots]

import { openPage, shoot, takeShots } from './rig.mjs';
import { IDES, SETTINGS_STATE, settingsSetup } from './settings-rig.mjs';

const ide = { ...IDES, settingsSource: '/home/ana/backup/editor-settings' };
const state = { ...SETTINGS_STATE, autoSuspendMinutes: 45 };
const shots = [];
for (const scheme of ['light', 'dark']) {
  for (const tab of ['general', 'editor', 'privacy', 'updates']) shots.push([`settings-${tab}-${scheme}`, tab, 900, 620, scheme]);
  shots.push([`settings-general-end-${scheme}`, 'general', 900, 620, scheme, 'end']);
  shots.push([`settings-updates-failed-${scheme}`, 'updates', 900, 620, scheme, 'failed']);
}
shots.push(['settings-general-narrow-light', 'general', 420, 760, 'light']);
shots.push(['settings-general-narrow-end-dark', 'general', 420, 760, 'dark', 'end']);
shots.push(['settings-editor-narrow-light', 'editor', 420, 760, 'light']);
shots.push(['settings-editor-end-light', 'editor', 900, 620, 'light', 'end']);
shots.push(['settings-editor-end-dark', 'editor', 900, 620, 'dark', 'end']);

await takeShots(async () => {
  for (const [name, tab, width, height, scheme, how] of shots) {
    const p = await openPage({
      hash: '#settings', viewport: { width, height }, colorScheme: scheme, storage: { settingsTab: tab },
      setup: settingsSetup,
      arg: {
        state, ide, alerts: 'on', autostart: true, mode: 'agent', status: { serviceInstalled: true },
        cliTable: {
          '["update"]': how === 'failed'
            ? { code: 1, stdout: 'Checking the agent… 1.2.3 is current\nDownloading the editor tool…', stderr: 'error: the download was cut off (ECONNRESET)' }
            : { code: 0, stdout: 'The agent is up to date (1.2.3).\nThis app is up to date.', stderr: '' },
        },
      },
    });
    await p.advance(2000);
    // The mode radios are drawn by the sign-in screen's code; check one the way it would.
    await p.page.evaluate(() => { for (const r of document.getElementsByName('mode-setting')) r.checked = r.value === 'agent'; });
    if (tab === 'updates') await p.page.click('#btn-update');
    await p.advance(100);
    if (how === 'end') await p.page.evaluate(() => { const m = document.getElementById('main'); m.scrollTop = m.scrollHeight; });
    await shoot(p, name + '.png');
    await p.done();
  }
});
