// End to end: Settings → AI provider in the real tray with the stand-in agent stopped. The tab is
// read and saved through the agent's command line, and the agent's own state shows the change.

import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { LATER, waitFor, withDesktop } from './harness.mjs';

test('with the agent stopped, an AI provider saved in Settings reaches the agent', { timeout: 120000 }, () =>
  withDesktop(async (d) => {
    d.installAgent();
    d.signInAgent();
    assert.equal(d.agentRunning(), false);
    // A "claude" program on the PATH, so the agent reports Claude Code as installed.
    const bin = join(d.home, 'bin');
    mkdirSync(bin);
    writeFileSync(join(bin, 'claude'), '#!/bin/sh\nexit 0\n');
    chmodSync(join(bin, 'claude'), 0o755);
    d.env.PATH = `${bin}:${d.env.PATH}`;
    d.writeTraySettings(LATER);
    d.startTray([]);
    const win = await d.managerWindow();
    await d.skipTour(win);  // the first signed-in overview shows the tour

    await waitFor('the Settings link', async () => (await d.pageNodes())['btn-toggle']);
    await d.press('link:Settings');
    await waitFor('the AI provider tab', async () => (await d.pageNodes())['tabbtn-ai']);
    await d.press('tabbtn-ai');
    // Filled from "ai get" while the agent is down: the agent's own answer, not the stand-in list.
    let texts;
    await waitFor('the agent status from the command line', async () => {
      texts = await d.pageTexts();
      return texts.includes('Installed.');
    }, { timeout: 20000 }).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(texts)}`); });
    const before = JSON.parse(d.agent('ai', 'get'));
    assert.equal(before.hasKey, false);

    const KEY = 'sk-ant-e2e-0123456789';
    assert.equal(await d.desktop('fill', 'ai-model', 'e2e-model'), true);
    assert.equal(await d.desktop('fill', 'ai-key', KEY), true);
    await d.screenshot(win, 'ai-before-save');
    // Enter in the key field saves, as in any form (the Save button is below the fold).
    await d.xdotool('key', 'Return');
    const after = await waitFor('the agent to hold the new settings', () => {
      const now = JSON.parse(d.agent('ai', 'get'));
      return now.hasKey === true && now;
    }, { timeout: 20000 });
    assert.equal(after.provider, 'anthropic');
    assert.equal(after.model, 'e2e-model');
    assert.equal(after.advisor, false);
    assert.equal(after.hasKey, true);
    assert.equal(d.agentRunning(), false, 'the save must not need the agent running');

    const nodes = await d.pageNodes();
    assert.ok(!JSON.stringify(nodes).includes(KEY), 'the key is still on the page');
    assert.ok(!JSON.stringify(await d.pageTexts()).includes(KEY));
    assert.equal(nodes['ai-error'], undefined, JSON.stringify(nodes['ai-error']));
    await d.screenshot(win, 'ai-saved');
  }));
