// Screenshots of the sign-in screen (idle, running with its output and link button, failed) and
// of the mode screen, in both themes, the usual 900×620 window and the narrow form. Not a test:
// for looking.
//
//   OSTRAND_BUILD_DIR=build/default node tests/page/shots-signin.mjs [folder, default build/default/page-shots]

import { openPage, shoot, takeShots } from './rig.mjs';

const LINK_LINE = 'To sign in this computer, open https://ostrand.example/device?code=K7QD-M4XP and approve the code K7QD-M4XP';

function signedOut() {
  const m = window.__standin;
  m.state = null;
  m.cliStatus = { loggedIn: false, stopped: false, version: '1.2.3', deviceId: null };
  m.localStatus = { loggedIn: false, deviceId: null };
  m.appMode = null;
  m.script.cli_spawn = [{ value: null }, { value: null }];
}

function freshInstall() {
  const m = window.__standin;
  m.appMode = null;
  m.cliTable['["ide","--json"]'] = {
    code: 0, stderr: '',
    stdout: JSON.stringify({ ides: [
      { name: 'VS Code', userDir: '/home/ana/.config/Code' },
      { name: 'Cursor', userDir: '/home/ana/.config/Cursor' },
      { name: 'Ostrand CLI', userDir: '/home/ana/.ostrand/cli' },
    ] }),
  };
}

async function running(p) {
  await p.page.click('#btn-login');
  await p.settle();
  for (const line of [LINK_LINE, 'Waiting for approval…']) {
    await p.model((l) => window.__standin.emit('cli-output', { line: l, stream: 'stdout' }), line);
  }
  await p.settle();
}

async function failed(p) {
  await running(p);
  await p.model(() => window.__standin.emit('cli-output', { line: 'The sign-in link expired. Run: ostrand login', stream: 'stderr' }));
  await p.model(() => window.__standin.emit('cli-exit', { code: 1 }));
  await p.settle();
}

const shots = [];
for (const scheme of ['light', 'dark']) {
  shots.push([`signin-idle-${scheme}`, '#overview', 900, 620, scheme, signedOut, null]);
  shots.push([`signin-running-${scheme}`, '#overview', 900, 620, scheme, signedOut, running]);
  shots.push([`signin-failed-${scheme}`, '#overview', 900, 620, scheme, signedOut, failed]);
  shots.push([`mode-${scheme}`, '#overview', 900, 620, scheme, freshInstall, null]);
  shots.push([`signin-running-narrow-${scheme}`, '#overview', 420, 760, scheme, signedOut, running]);
  shots.push([`mode-narrow-${scheme}`, '#overview', 420, 760, scheme, freshInstall, null]);
}
shots.push(['signin-idle-wide-light', '#overview', 1200, 760, 'light', signedOut, null]);

await takeShots(async () => {
  for (const [name, hash, width, height, colorScheme, setup, act] of shots) {
    const p = await openPage({ hash, viewport: { width, height }, colorScheme, setup });
    if (act) await act(p);
    await p.page.evaluate(() => Promise.all([...document.images].map((i) => i.decode().catch(() => {}))));
    await shoot(p, name + '.png');
    await p.done();
  }
});
