// Screenshots of Settings → AI provider (light and dark at 900×620, and the narrow form): the
// agent up with a saved key, the agent down, and a validation result shown. Not a test: for looking.
//
//   OSTRAND_BUILD_DIR=build/default node tests/page/shots-ai.mjs [folder, default build/default/page-shots]

import { DOWN, openAi, settings } from './ai-rig.mjs';
import { ONLINE, shoot, takeShots } from './rig.mjs';

const cases = {
  // Up, OpenRouter with a saved key.
  saved: { state: ONLINE, ai: { get: [{ value: settings({ provider: 'openrouter', hasKey: true, compat: true }) }] } },
  // Down, nothing answers: the built-in providers.
  down: { state: null, ai: { get: [DOWN] } },
  // Claude Code missing, a key checked.
  validated: {
    state: ONLINE,
    ai: {
      get: [{ value: settings({ cliAgents: { 'claude-code': { installed: false } } }) }],
      validate: [{ value: { ok: true, message: 'The key works with Anthropic.' } }],
    },
    act: async (p) => {
      await p.page.fill('#ai-key', 'sk-ant-example-0000');
      await p.page.click('#btn-ai-validate');
      await p.settle();
    },
  },
  // Brindle with the Claude account: not something that can run.
  brindle: { state: ONLINE, ai: { get: [{ value: settings({ agent: 'brindle', provider: 'claude' }) }] } },
  // A custom gateway whose check failed.
  problems: {
    state: ONLINE,
    ai: {
      get: [{ value: settings({ provider: 'custom', baseUrl: 'https://gateway.example.com/anthropic' }) }],
      validate: [{ value: { ok: false, error: 'The gateway answered 401 Unauthorized.' } }],
    },
    act: async (p) => {
      await p.page.click('#btn-ai-validate');
      await p.settle();
    },
  },
};
const shots = [
  ['saved', 900, 620], ['down', 900, 620], ['validated', 900, 620], ['problems', 900, 620], ['brindle', 900, 620], ['validated', 420, 760, 'narrow'],
];

await takeShots(async () => {
  for (const [name, width, height, tag] of shots) {
    for (const scheme of ['light', 'dark']) {
      const c = cases[name];
      const p = await openAi({ state: c.state, ai: structuredClone(c.ai), viewport: { width, height }, colorScheme: scheme });
      await p.advance(10);
      if (c.act) await c.act(p);
      const file = `ai-${name}${tag ? '-' + tag : ''}-${scheme}.png`;
      await shoot(p, file);
      // The whole tab too, scrolled through, for what sits below the fold.
      await p.page.evaluate(() => { document.getElementById('main').scrollTop = 1e6; });
      await shoot(p, file.replace('.png', '-end.png'));
      await p.done();
    }
  }
});
