// Screenshots of Settings → Account and Diagnostics and of the uninstall dialog in each of its
// states, in both themes, taken with the browser rig from the page as served. Not a test: for looking.
//
//   OSTRAND_BUILD_DIR=build/default node tests/page/shots-account.mjs [folder, default build/default/page-shots]

import { ONLINE, openPage, shoot, takeShots } from './rig.mjs';

const NUMBER = '31562 08841 77013 52290 64418 90357 12846 43309 58721 26604 81937 05572';
const REFUSAL = "This copy of the app wasn't installed by the Ostrand installer — delete it yourself.";
const DOCTOR = { checks: [
  { name: 'Signed in', ok: true, detail: 'Device 0b5f1a2c-1d2e-4f3a-8b9c-0d1e2f3a4b5c' },
  { name: 'Agent', ok: true, detail: 'Running (pid 4242, port 7420)' },
  { name: 'Boot service', ok: false, detail: 'Not installed (run: ostrand service install)' },
  { name: 'Editor', ok: true, detail: 'Ostrand CLI 1.2.3' },
  { name: 'Connection to Ostrand', ok: true, detail: 'Relay tunnel up' },
] };

// After a successful uninstall nothing answers any more, as with the real agent.
async function agentGone(p) {
  await p.model(() => {
    const m = window.__standin;
    m.state = null;
    m.localStatus = { loggedIn: false, deviceId: null };
    m.cliStatus = { ...m.cliStatus, loggedIn: false };
  });
  await p.advance(2100);
}

// What each shot does once the page is open.
const STEPS = {
  account: async (p) => {
    await p.page.evaluate((n) => later.loadSecurity(n), NUMBER);
  },
  'account-confirm': async (p) => {
    await p.page.evaluate(() => later.loadSecurity(''));
    await p.page.evaluate(() => {
      S.cliStatus = { ...S.cliStatus, e2eProblem: "This computer's encryption key changed. Sign in again to set up a new one." };
      render();
    });
    await p.page.click('#btn-unlink');
  },
  diagnostics: async (p) => {
    await p.page.click('#btn-doctor');
    await p.settle();
  },
  'uninstall-ask': async (p) => {
    await p.page.click('#btn-uninstall');
  },
  'uninstall-running': async (p) => {
    await p.model(() => { window.__standin.script['cli uninstall --keep-data'] = [{ defer: true }]; });
    await p.page.click('#btn-uninstall');
    await p.page.click('#btn-uninstall-yes');
    await p.settle();
  },
  'uninstall-failed': async (p) => {
    await p.model(() => { window.__standin.cliTable['["unlink"]'] = { code: 1, stdout: '', stderr: "Couldn't reach Ostrand to remove this computer: connection timed out." }; });
    await p.page.click('#btn-uninstall');
    await p.page.click('#btn-uninstall-yes');
    await p.settle();
  },
  'uninstall-done': async (p) => {
    await p.model(() => {
      window.__standin.cliTable['["uninstall","--keep-data"]'] = { code: 0, stdout: "Agent stopped.\nRemoved the agent's files, its boot service and this computer's sign-in.\nKept the VS Code server.", stderr: '' };
    });
    await p.page.click('#btn-uninstall');
    await p.page.click('#btn-uninstall-yes');
    await p.settle();
    await agentGone(p);
  },
  'uninstall-refused': async (p) => {
    await p.model((t) => {
      window.__standin.cliTable['["uninstall","--keep-data"]'] = { code: 0, stdout: "Removed the agent's files, its boot service and this computer's sign-in.", stderr: '' };
      window.__standin.script.remove_app = [{ reject: t }];
    }, REFUSAL);
    await p.page.click('#btn-uninstall');
    await p.page.click('#btn-uninstall-yes');
    await p.settle();
    await agentGone(p);
    await p.page.click('#btn-uninstall-finish');
    await p.settle();
  },
};

const shots = [];
for (const scheme of ['light', 'dark']) {
  for (const name of Object.keys(STEPS)) shots.push([name, scheme, 900, 620]);
}
for (const name of ['account-confirm', 'diagnostics', 'uninstall-ask']) shots.push([name, 'light', 420, 760, 'narrow']);

await takeShots(async () => {
  for (const [name, scheme, width, height, narrow] of shots) {
    const p = await openPage({
      hash: '#settings', viewport: { width, height }, colorScheme: scheme,
      storage: { settingsTab: name === 'diagnostics' ? 'diagnostics' : 'account' },
      setup: ({ state, doctor }) => {
        const m = window.__standin;
        m.state = state;
        m.cliTable['["doctor","--json"]'] = { code: 1, stdout: JSON.stringify(doctor), stderr: '' };
      },
      arg: { state: ONLINE, doctor: DOCTOR },
    });
    await STEPS[name](p);
    await shoot(p, `${name}${narrow ? '-narrow' : ''}-${scheme}.png`);
    await p.done();
  }
});
