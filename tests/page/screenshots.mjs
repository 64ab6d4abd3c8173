// Screenshots of the overview (light and dark, the usual 900×620 window and the narrow form) and
// of the lists, taken with the browser rig from the page as it is served. Not a test: for looking.
//
//   OSTRAND_BUILD_DIR=build/default node tests/page/screenshots.mjs [folder, default build/default/page-shots]

import { live, openPage, shoot, takeShots } from './rig.mjs';

const state = {
  ...live(),
  rssBytes: 73400320,
  updates: [{ what: 'agent', version: '1.3.0', note: 'Faster reconnects after sleep.' }],
};
const shots = [
  ['overview-light', '#overview', 900, 620, 'light'],
  ['overview-dark', '#overview', 900, 620, 'dark'],
  ['overview-narrow-light', '#overview', 420, 760, 'light'],
  ['overview-narrow-dark', '#overview', 420, 760, 'dark'],
  ['ports-light', '#ports', 900, 620, 'light'],
  ['sessions-dark', '#sessions', 900, 620, 'dark'],
  ['logs-dark', '#logs', 900, 620, 'dark'],
  ['empty-light', '#ports', 900, 620, 'light', true],
];

await takeShots(async () => {
  for (const [name, hash, width, height, scheme, empty] of shots) {
    const p = await openPage({
      hash, viewport: { width, height }, colorScheme: scheme,
      // The tour has shots of its own; these show the views as a returning user sees them.
      storage: { 'ostrand.tour.tray.v1': '1' },
      setup: ({ s, empty }) => {
        const m = window.__standin;
        m.state = empty ? { ...s, ports: [], sessions: [] } : s;
        m.log = ['agent 1.2.3 started (pid 4242, port 7420)', 'relay: connected to eu-west', 'session s1 opened for C:\\Users\\ana\\code\\shop'];
      },
      arg: { s: state, empty: !!empty },
    });
    // A few polls so the memory line has a shape.
    for (const mb of [70, 72, 71, 75, 74, 78]) {
      await p.model((b) => { window.__standin.state.rssBytes = b; }, mb * 1048576);
      await p.advance(2000);
    }
    await shoot(p, name + '.png');
    await p.done();
  }
});
