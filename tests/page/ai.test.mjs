// Settings → AI provider in real Chromium against the stand-in bridge: loading (also while the
// agent is down), the agents' states, the provider rows, validation, saving and the key's hygiene.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { DOWN, openAi, settings } from './ai-rig.mjs';
import { ONLINE, startBrowser, stopBrowser } from './rig.mjs';

before(startBrowser);
after(stopBrowser);

const BUILT_IN = [
  ['anthropic', 'Anthropic API key'], ['openrouter', 'OpenRouter'], ['deepseek', 'DeepSeek'],
  ['moonshot', 'Moonshot (Kimi)'], ['custom', 'Custom (Anthropic-compatible URL)'], ['claude', 'Your Claude account (default)'],
];
const BRINDLE_ISSUE = 'Brindle runs on an API key: pick a key provider (Anthropic API key, OpenRouter, …)';

// Opens the tab and lets its first loads (tab shown, Settings opened) finish.
async function open(opts) {
  const p = await openAi(opts);
  await p.advance(10);
  return p;
}

function form(p) {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const opts = (id) => Array.from($(id).options).map((o) => [o.value, o.textContent, o.disabled]);
    const shown = (id) => !!$(id) && $(id).getClientRects().length > 0;
    return {
      providers: opts('sel-ai-provider').map(([v, t]) => [v, t]),
      provider: $('sel-ai-provider').value,
      providerText: $('sel-ai-provider').selectedOptions[0]?.textContent,
      agents: opts('sel-ai-agent'),
      agent: $('sel-ai-agent').value,
      agentStatus: $('ai-agent-status').textContent,
      brindle: shown('ai-brindle') ? $('ai-brindle').textContent : null,
      save: $('btn-ai-save').disabled,
      error: shown('ai-error') ? $('ai-error').textContent : null,
      model: $('ai-model').value,
      baseUrl: $('ai-baseurl').value,
      compat: $('chk-ai-compat').checked,
      advisor: $('chk-ai-advisor').checked,
      rows: ['ai-baseurl-row', 'ai-model-row', 'ai-compat-row', 'ai-key-row', 'ai-key-link'].filter(shown),
      modelHolder: $('ai-model').placeholder,
      keyHolder: $('ai-key').placeholder,
      status: $('ai-status').textContent,
      result: shown('ai-val-result') ? [$('ai-val-result').className, $('ai-val-result').textContent] : null,
      saved: shown('ai-saved'),
    };
  });
}

function setValue(p, id, value) {
  return p.page.evaluate(([id, value]) => {
    const field = document.getElementById(id);
    field.value = value;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  }, [id, value]);
}

async function pick(p, id, value) {
  await p.page.selectOption('#' + id, value);
  await p.settle();
}

test('the first load: the agent down is silent, another failure shows, a later one keeps what was loaded', async () => {
  const cases = [
    { name: 'daemon-down', reject: 'daemon-down', error: null },
    { name: 'a time-out', reject: 'The agent did not answer in time.', error: 'The agent did not answer in time.' },
    { name: 'cli-missing', reject: 'cli-missing',
      error: 'Setting up Ostrand on this computer (needs an internet connection the first time)… Try again in a moment.' },
  ];
  for (const c of cases) {
    const p = await open({ ai: { get: [{ reject: c.reject }] } });
    const f = await form(p);
    assert.deepEqual(f.providers, BUILT_IN, c.name);
    assert.equal(f.providerText, 'Anthropic API key', c.name);
    assert.equal(f.error, c.error, c.name);
    assert.equal(f.agent, 'claude-code', c.name);
    assert.equal(f.status, 'No key saved yet on this computer.', c.name);
    assert.equal(f.save, false, c.name);
    await p.done();
  }

  // Loaded once; a later failure ("Check again") keeps the settings and the form.
  const p = await open({ state: ONLINE, ai: { get: [{ value: settings({ provider: 'openrouter', model: 'm-7', compat: true, hasKey: true }) }] } });
  assert.equal((await form(p)).provider, 'openrouter');
  for (const reject of ['daemon-down', 'boom']) {
    await p.model((r) => { window.__ai.get = [{ reject: r }]; }, reject);
    await p.page.click('#btn-ai-check');
    await p.settle();
    const f = await form(p);
    assert.equal(f.provider, 'openrouter', reject);
    assert.equal(f.model, 'm-7', reject);
    assert.equal(f.compat, true, reject);
    assert.equal(f.status, 'Key saved on this computer.', reject);
    assert.equal(f.error, reject === 'boom' ? 'boom' : null, reject);
  }
  // A successful load clears the error.
  await p.model(() => { window.__ai.get = [{ value: { providers: [], provider: 'deepseek' } }]; });
  await p.page.click('#btn-ai-check');
  await p.settle();
  const f = await form(p);
  assert.equal(f.error, null);
  assert.deepEqual(f.providers, BUILT_IN, 'an empty list falls back to the built-in one');
  assert.equal(f.provider, 'deepseek');
  await p.done();
});

test('loaded when the tab opens and on "Check again", never by the poll, which leaves edits alone', async () => {
  const p = await open({ state: ONLINE, ai: { get: [{ value: settings({ model: 'saved-model' }) }] } });
  const loads = async () => (await p.calls('api GET /api/ai')).length;
  const first = await loads();
  assert.ok(first >= 1);
  await p.page.fill('#ai-model', 'typing…');
  await p.page.fill('#ai-key', 'sk-in-progress');
  await p.advance(6500);  // three polls
  assert.ok((await p.calls('api GET /api/state')).length >= 3);
  assert.equal(await loads(), first);
  assert.equal((await form(p)).model, 'typing…');
  assert.equal(await p.page.inputValue('#ai-key'), 'sk-in-progress');

  // Another tab and back: one more load.
  await p.page.click('#tabbtn-general');
  await p.page.click('#tabbtn-ai');
  await p.advance(10);
  assert.equal(await loads(), first + 1);
  // "Checking…" while it runs, the list refilled from the answer.
  await p.model(() => { window.__ai.get = [{ defer: true }]; });
  await p.page.click('#btn-ai-check');
  await p.settle();
  assert.equal(await p.text('#btn-ai-check'), 'Checking…');
  assert.equal(await p.page.isDisabled('#btn-ai-check'), true);
  await p.model(() => window.__standin.settle(window.__standin.deferred.length - 1,
    { value: { providers: [], provider: 'moonshot', model: 'k' } }));
  await p.settle();
  assert.equal(await p.text('#btn-ai-check'), 'Check again');
  assert.equal((await form(p)).provider, 'moonshot');
  assert.equal((await form(p)).model, 'k');
  await p.done();
});

test('agents: option texts, what the status box says, and whether Save is allowed', async () => {
  const LABELS = ['Brindle', 'Claude Code', 'Antigravity CLI — Coming soon', 'Codex CLI — Coming soon', 'GitHub Copilot CLI — Coming soon'];
  const cases = [
    { name: 'no cliAgents', ai: { agent: 'claude-code', cliAgents: undefined }, claude: 'Claude Code', enabled: true,
      status: "Update this computer's agent to see whether it's installed.", save: true },
    { name: 'older key "claude"', ai: { cliAgents: { claude: { installed: true, version: '1.2' } } }, claude: 'Claude Code', enabled: true,
      status: 'Installed (v1.2).', save: true },
    { name: 'installed, no version', ai: { cliAgents: { 'claude-code': { installed: true } } }, claude: 'Claude Code', enabled: true,
      status: 'Installed.', save: true },
    { name: 'not installed, empty command', ai: { cliAgents: { 'claude-code': { installed: false, installCommand: '' } } },
      claude: 'Claude Code — Not installed', enabled: false,
      status: 'Claude Code is not installed. Run this on your computer:npm install -g @anthropic-ai/claude-codeCopyDocs ↗', save: false },
    { name: 'not installed, own command', ai: { cliAgents: { 'claude-code': { installed: false, installCommand: 'get-claude --now' } } },
      claude: 'Claude Code — Not installed', enabled: false,
      status: 'Claude Code is not installed. Run this on your computer:get-claude --nowCopyDocs ↗', save: false },
    { name: 'signed out', ai: { cliAgents: { 'claude-code': { installed: true, loggedIn: false } } },
      claude: 'Claude Code — Not signed in', enabled: false, status: 'Not signed in. Run claude on that computer and sign in.', save: false },
    { name: 'loggedIn not false', ai: { cliAgents: { 'claude-code': { installed: true, loggedIn: null, version: '3' } } },
      claude: 'Claude Code', enabled: true, status: 'Installed (v3).', save: true },
    { name: 'Brindle', ai: { agent: 'brindle', provider: 'anthropic' }, agent: 'brindle', claude: 'Claude Code', enabled: true,
      status: 'Runs on your API key below.', save: true },
    { name: 'an agent this page does not know', ai: { agent: 'someone-else' }, agent: 'claude-code', claude: 'Claude Code', enabled: true,
      status: 'Installed (v2.1.0).', save: true },
    { name: 'a soon agent saved', ai: { agent: 'codex-cli' }, agent: 'codex-cli', claude: 'Claude Code', enabled: true,
      status: 'Coming soon.', save: false },
  ];
  for (const c of cases) {
    const p = await open({ state: ONLINE, ai: { get: [{ value: settings(c.ai) }] } });
    const f = await form(p);
    assert.equal(f.agent, c.agent || 'claude-code', c.name);
    assert.deepEqual(f.agents.map(([, t]) => t), [LABELS[0], c.claude, ...LABELS.slice(2)], c.name);
    assert.deepEqual(f.agents.map(([, , d]) => !d), [true, c.enabled, false, false, false], c.name);
    assert.equal(f.agentStatus, c.status, c.name);
    assert.equal(f.save, !c.save, c.name);
    assert.equal(f.brindle, null, c.name);
    await p.done();
  }
});

test('not installed: "Copy" writes the command, "Docs ↗" asks the tray, and its refusal shows', async () => {
  const given = 'https://example.com/from-the-agent';
  const p = await open({
    state: ONLINE,
    ai: { get: [{ value: settings({ cliAgents: { 'claude-code': { installed: false, installUrl: given } } }) }] },
  });
  await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  assert.equal(await p.page.getAttribute('#ai-agent-status .alert', 'role'), 'alert');
  await p.page.click('#ai-agent-status button');
  await p.settle();
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), 'npm install -g @anthropic-ai/claude-code');
  assert.equal(await p.text('#ai-agent-status button'), 'Copied');

  await p.model(() => { window.__standin.script.open_url = [{ reject: "That link isn't one Ostrand opens." }]; });
  await p.page.click('#ai-agent-status a');
  await p.settle();
  assert.deepEqual((await p.calls('open_url')).map((c) => c.args), [{ url: given }]);
  assert.equal((await form(p)).error, "That link isn't one Ostrand opens.");
  assert.equal(await p.page.evaluate(() => location.hash), '#settings');
  await p.done();

  // Without an address of the agent's: the built-in documentation page.
  const q = await open({ state: ONLINE, ai: { get: [{ value: settings({ cliAgents: { 'claude-code': { installed: false } } }) }] } });
  await q.page.click('#ai-agent-status a');
  await q.settle();
  assert.deepEqual((await q.calls('open_url')).map((c) => c.args), [{ url: 'https://docs.anthropic.com/en/docs/claude-code/overview' }]);
  await q.done();
});

test('Brindle with the Claude account cannot run: the issue shows and Save is off until another provider', async () => {
  const p = await open({ state: ONLINE, ai: { get: [{ value: settings({ agent: 'brindle', provider: 'claude' }) }] } });
  let f = await form(p);
  assert.equal(f.brindle, BRINDLE_ISSUE);
  assert.equal(await p.page.getAttribute('#ai-brindle', 'role'), 'alert');
  assert.equal(f.save, true);
  await pick(p, 'sel-ai-provider', 'openrouter');
  f = await form(p);
  assert.equal(f.brindle, null);
  assert.equal(f.save, false);
  await pick(p, 'sel-ai-provider', 'claude');
  await pick(p, 'sel-ai-agent', 'claude-code');
  f = await form(p);
  assert.equal(f.brindle, null);
  assert.equal(f.save, false);
  await p.done();
});

test('providers: the rows shown, "Get a key ↗", the placeholders and the key line', async () => {
  const ALL = ['ai-baseurl-row', 'ai-model-row', 'ai-compat-row', 'ai-key-row', 'ai-key-link'];
  const cases = [
    { id: 'anthropic', rows: ['ai-model-row', 'ai-key-row', 'ai-key-link'], model: "Provider's default",
      key: 'Saved — paste a new key to replace it', status: 'Key saved on this computer.', url: 'https://console.anthropic.com/settings/keys' },
    { id: 'openrouter', rows: ['ai-model-row', 'ai-compat-row', 'ai-key-row', 'ai-key-link'], model: 'Default: ~anthropic/claude-opus-latest[1m]',
      key: 'Paste your API key', status: 'No key saved yet on this computer.', url: 'https://openrouter.ai/keys' },
    { id: 'deepseek', rows: ['ai-model-row', 'ai-compat-row', 'ai-key-row', 'ai-key-link'], model: 'Default: deepseek-flash[1m]',
      key: 'Paste your API key', status: 'No key saved yet on this computer.', url: 'https://platform.deepseek.com/api_keys' },
    { id: 'moonshot', rows: ['ai-model-row', 'ai-compat-row', 'ai-key-row', 'ai-key-link'], model: 'Default: kimi-k3[1m]',
      key: 'Paste your API key', status: 'No key saved yet on this computer.', url: 'https://platform.moonshot.ai/console/api-keys' },
    { id: 'custom', rows: ['ai-baseurl-row', 'ai-model-row', 'ai-compat-row', 'ai-key-row'], model: "Provider's default",
      key: 'Paste your API key', status: 'No key saved yet on this computer.', url: null },
    { id: 'claude', rows: [], model: "Provider's default", key: 'Paste your API key',
      status: 'Claude Code signs in with your Claude account.', url: null },
  ];
  // The agent's own list counts; the built-in one only stands in for it.
  for (const [source, ai] of [['the agent', settings({ provider: 'anthropic', hasKey: true })],
    ['built in', { providers: [], provider: 'anthropic', hasKey: true }]]) {
    const p = await open({ state: ONLINE, ai: { get: [{ value: ai }] } });
    for (const c of cases) {
      await pick(p, 'sel-ai-provider', c.id);
      const f = await form(p);
      const why = `${source}: ${c.id}`;
      assert.deepEqual(f.rows, ALL.filter((r) => c.rows.includes(r)), why);
      assert.equal(f.modelHolder, c.model, why);
      assert.equal(f.keyHolder, c.key, why);
      assert.equal(f.status, c.status, why);
      if (c.url) {
        await p.page.click('#ai-key-link');
        await p.settle();
        assert.deepEqual((await p.calls('open_url')).at(-1).args, { url: c.url }, why);
      }
    }
    assert.equal((await p.calls('open_url')).length, 4);
    assert.equal(await p.page.evaluate(() => location.hash), '#settings');
    await p.done();
  }

  // An agent's own list with a provider of its own: its key page, no default model.
  const own = [{ id: 'acme', label: 'Acme AI', keyUrl: 'https://acme.example/keys', gateway: false }];
  const p = await open({ state: ONLINE, ai: { get: [{ value: settings({ providers: own, provider: 'acme' }) }] } });
  let f = await form(p);
  assert.deepEqual(f.providers, [['acme', 'Acme AI']]);
  assert.deepEqual(f.rows, ['ai-model-row', 'ai-key-row', 'ai-key-link']);
  await p.model(() => { window.__standin.script.open_url = [{ reject: "That link isn't one Ostrand opens." }]; });
  await p.page.click('#ai-key-link');
  await p.settle();
  f = await form(p);
  assert.equal(f.error, "That link isn't one Ostrand opens.");
  await p.done();
});

test('Validate: the body sent, "Validating key…" while it runs, and the answer texts', async () => {
  const bodies = [
    { name: 'empty key', provider: 'anthropic', key: '', baseUrl: '', body: { provider: 'anthropic' } },
    { name: 'blank key', provider: 'anthropic', key: '   ', baseUrl: '', body: { provider: 'anthropic' } },
    { name: 'key trimmed', provider: 'openrouter', key: '  sk-or-1 ', baseUrl: '', body: { provider: 'openrouter', key: 'sk-or-1' } },
    { name: 'base URL', provider: 'custom', key: 'k', baseUrl: ' https://gw.example/v1 ',
      body: { provider: 'custom', key: 'k', baseUrl: 'https://gw.example/v1' } },
  ];
  const p = await open({ state: ONLINE, ai: { get: [{ value: settings() }], validate: [{ value: { ok: true } }] } });
  for (const c of bodies) {
    await pick(p, 'sel-ai-provider', c.provider);
    await p.page.fill('#ai-key', c.key);
    await setValue(p, 'ai-baseurl', c.baseUrl);  // also while its row is hidden
    await p.page.click('#btn-ai-validate');
    await p.settle();
    assert.deepEqual((await p.calls('api POST /api/ai/validate')).at(-1).args.body, c.body, c.name);
  }
  await p.done();

  const answers = [
    { name: 'ok with a message', a: { value: { ok: true, message: 'Works with Anthropic.' } }, want: ['val-result success', '✓ Works with Anthropic.'] },
    { name: 'ok alone', a: { value: { ok: true } }, want: ['val-result success', '✓ Valid API key'] },
    { name: 'nothing', a: { value: {} }, want: ['val-result error', '✕ Invalid API key'] },
    { name: 'ok not true', a: { value: { ok: 'yes', message: 'm' } }, want: ['val-result error', '✕ Invalid API key'] },
    { name: 'an error', a: { value: { ok: false, error: 'Key revoked.' } }, want: ['val-result error', '✕ Key revoked.'] },
    { name: 'null', a: { value: null }, want: ['val-result error', '✕ Invalid API key'] },
    { name: 'agent down', a: { reject: 'daemon-down' }, want: ['val-result error', '✕ Validation failed: daemon-down'] },
    { name: 'a rejection', a: { reject: 'The agent did not answer in time.' },
      want: ['val-result error', '✕ Validation failed: The agent did not answer in time.'] },
  ];
  const q = await open({ state: ONLINE, ai: { get: [{ value: settings() }] } });
  for (const c of answers) {
    await q.model(() => { window.__ai.validate = [{ defer: true }]; });
    await q.page.fill('#ai-key', 'sk-test-key');
    await q.page.click('#btn-ai-validate');
    await q.settle();
    assert.deepEqual((await form(q)).result, ['val-result pending', 'Validating key…'], c.name);
    assert.equal(await q.page.isDisabled('#btn-ai-validate'), true, c.name);
    await q.model((a) => window.__standin.settle(window.__standin.deferred.length - 1, a), c.a);
    await q.settle();
    assert.deepEqual((await form(q)).result, c.want, c.name);
    assert.equal(await q.page.isDisabled('#btn-ai-validate'), false, c.name);
    assert.equal(await q.page.getAttribute('#ai-val-result', 'role'), 'status');
  }
  // Typing hides the result; an answer for a key since changed is not shown.
  await q.page.type('#ai-key', 'x');
  assert.equal((await form(q)).result, null);
  await q.model(() => { window.__ai.validate = [{ defer: true }]; });
  await q.page.click('#btn-ai-validate');
  await q.settle();
  await q.page.type('#ai-key', 'y');
  await q.model(() => window.__standin.settle(window.__standin.deferred.length - 1, { value: { ok: true } }));
  await q.settle();
  assert.equal((await form(q)).result, null);
  assert.equal(await q.page.isDisabled('#btn-ai-validate'), false);
  // A change of provider empties it too.
  await q.model(() => { window.__ai.validate = [{ value: { ok: true } }]; });
  await q.page.click('#btn-ai-validate');
  await q.settle();
  assert.notEqual((await form(q)).result, null);
  await pick(q, 'sel-ai-provider', 'deepseek');
  assert.equal((await form(q)).result, null);
  await q.done();
});

test('Save: the exact body, then the key is gone from the field, the page and storage, and the message lasts 5 s', async () => {
  const SECRET = 'sk-or-v1-SECRET-4f1e9a';
  const saved = settings({ provider: 'openrouter', model: 'my-model', compat: true, advisor: true, hasKey: true });
  const p = await open({ state: ONLINE, ai: { get: [{ value: settings() }], set: [{ defer: true }] } });
  assert.equal(await p.page.getAttribute('#ai-key', 'autocomplete'), 'off');
  assert.equal(await p.page.getAttribute('#ai-key', 'type'), 'password');

  await pick(p, 'sel-ai-provider', 'openrouter');
  await p.page.fill('#ai-model', '  my-model ');
  await p.page.check('#chk-ai-compat');
  await p.page.check('#chk-ai-advisor');
  await p.page.fill('#ai-key', `  ${SECRET} `);
  // "Show" shows it as text, and says so.
  await p.page.click('#btn-ai-show');
  const showState = () => p.page.evaluate(() => {
    const b = document.getElementById('btn-ai-show');
    return [document.getElementById('ai-key').type, b.textContent, b.getAttribute('aria-label'), b.title];
  });
  assert.deepEqual(await showState(), ['text', 'Hide', 'Hide API key', 'Hide API key']);

  await p.page.click('#btn-ai-save');
  await p.settle();
  assert.equal(await p.text('#btn-ai-save'), 'Saving…');
  assert.equal(await p.page.isDisabled('#btn-ai-save'), true);
  const [call] = await p.calls('api POST /api/ai');
  assert.deepEqual(call.args.body, {
    provider: 'openrouter', model: 'my-model', baseUrl: '', compat: true, advisor: true, agent: 'claude-code', key: SECRET,
  });
  assert.equal(JSON.stringify(Object.keys(call.args.body)), JSON.stringify(['provider', 'model', 'baseUrl', 'compat', 'advisor', 'agent', 'key']));
  await p.model((v) => window.__standin.settle(window.__standin.deferred.length - 1, { value: v }), saved);
  await p.settle();

  assert.equal(await p.text('#btn-ai-save'), 'Save');
  assert.equal(await p.page.inputValue('#ai-key'), '');
  assert.deepEqual(await showState(), ['password', 'Show', 'Show API key', 'Show API key']);
  const traces = await p.page.evaluate((secret) => {
    const stores = [localStorage, sessionStorage].flatMap((s) => Object.keys(s).map((k) => k + '=' + s.getItem(k)));
    const attrs = Array.from(document.querySelectorAll('*')).flatMap((e) => Array.from(e.attributes).map((a) => a.value));
    const values = Array.from(document.querySelectorAll('input')).map((i) => i.value);
    return {
      html: document.documentElement.outerHTML.includes(secret),
      text: document.body.innerText.includes(secret) || document.body.textContent.includes(secret),
      attrs: attrs.some((v) => v.includes(secret)),
      values: values.some((v) => v.includes(secret)),
      stores: stores.some((v) => v.includes(secret)),
    };
  }, SECRET);
  assert.deepEqual(traces, { html: false, text: false, attrs: false, values: false, stores: false });

  let f = await form(p);
  assert.equal(f.saved, true);
  assert.equal(await p.text('#ai-saved'), '✓ Saved. Ready for new Claude sessions in Ostrand.');
  assert.equal(f.keyHolder, 'Saved — paste a new key to replace it');
  assert.equal(f.status, 'Key saved on this computer.');
  assert.equal(f.provider, 'openrouter');
  assert.equal(f.error, null);
  await p.advance(4990);
  assert.equal((await form(p)).saved, true, 'still there before 5 s');
  await p.advance(20);
  assert.equal((await form(p)).saved, false, 'gone at 5 s');

  // Saved again without a key typed: no "key"; the message goes at the next keystroke.
  await p.model((v) => { window.__ai.set = [{ value: v }]; }, saved);
  await p.page.click('#btn-ai-save');
  await p.settle();
  const second = (await p.calls('api POST /api/ai')).at(-1).args.body;
  assert.deepEqual(second, { provider: 'openrouter', model: 'my-model', baseUrl: '', compat: true, advisor: true, agent: 'claude-code' });
  assert.equal((await form(p)).saved, true);
  await p.advance(3000);
  await p.page.focus('#ai-key');
  await p.page.keyboard.press('a');
  assert.equal((await form(p)).saved, false);
  // The earlier timer is cleared: a save at 3 s lasts its own 5 s.
  await p.page.fill('#ai-key', '');
  await p.page.click('#btn-ai-save');
  await p.settle();
  await p.advance(2500);
  await p.page.click('#btn-ai-save');
  await p.settle();
  await p.advance(4000);
  assert.equal((await form(p)).saved, true, 'the second save restarted the 5 s');
  await p.advance(1100);
  assert.equal((await form(p)).saved, false);
  await p.done();
});

test('Save failing keeps what was typed and shows the failure; model and base URL go as they stand', async () => {
  const cases = [
    { reject: 'The base URL must start with https:// (http:// only for localhost).', error: 'The base URL must start with https:// (http:// only for localhost).' },
    { reject: 'daemon-down', error: "The agent isn't running." },
  ];
  for (const c of cases) {
    const p = await open({ ai: { get: [DOWN], set: [{ reject: c.reject }] } });
    await pick(p, 'sel-ai-provider', 'custom');
    await p.page.fill('#ai-baseurl', ' http://gw.example ');
    await p.page.fill('#ai-key', 'sk-typed');
    await pick(p, 'sel-ai-provider', 'claude');  // rows hidden, values kept
    await p.page.click('#btn-ai-save');
    await p.settle();
    assert.deepEqual((await p.calls('api POST /api/ai')).at(-1).args.body, {
      provider: 'claude', model: '', baseUrl: 'http://gw.example', compat: false, advisor: false, agent: 'claude-code', key: 'sk-typed',
    });
    const f = await form(p);
    assert.equal(f.error, c.error);
    assert.equal(f.saved, false);
    assert.equal(await p.page.inputValue('#ai-key'), 'sk-typed');
    assert.equal(f.baseUrl, ' http://gw.example ');
    assert.equal(await p.text('#btn-ai-save'), 'Save');
    assert.equal(f.save, false);
    await p.done();
  }
});

test('the tab draws in both themes without policy violations', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const p = await open({ state: ONLINE, colorScheme, ai: { get: [{ value: settings({ cliAgents: { 'claude-code': { installed: false } } }) }] } });
    assert.equal(await p.visible('tab-ai'), true);
    const looks = await p.page.evaluate(() => {
      const style = (id) => getComputedStyle(document.getElementById(id));
      return { select: style('sel-ai-provider').borderRadius, key: style('ai-key').borderTopWidth };
    });
    assert.equal(looks.select, '10px');
    assert.equal(looks.key, '1px');
    await p.done();
  }
});
