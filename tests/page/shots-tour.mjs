// Screenshots of the feature tour's first and last steps (light and dark, the usual 900×620
// window and the narrow form), taken with the browser rig from the page as it is served. Not a
// test: for looking.
//
//   OSTRAND_BUILD_DIR=build/default node tests/page/shots-tour.mjs [folder, default build/default/page-shots]

import { live, openPage, shoot, takeShots } from './rig.mjs';

const sizes = [['', 900, 620], ['-narrow', 420, 760]];
const schemes = ['light', 'dark'];

await takeShots(async () => {
  for (const [suffix, width, height] of sizes) {
    for (const scheme of schemes) {
      const p = await openPage({
        hash: '#overview', viewport: { width, height }, colorScheme: scheme,
        setup: (s) => { window.__standin.state = s; },
        arg: live(),
      });
      await p.advance(100); // the tour's two frames
      await p.page.locator('.tour-card').waitFor();
      await shoot(p, `tour-first${suffix}-${scheme}.png`);
      for (let i = 0; i < 4; i++) {
        await p.page.keyboard.press('ArrowRight');
        await p.advance(50);
      }
      await shoot(p, `tour-last${suffix}-${scheme}.png`);
      await p.done();
    }
  }
});
