// The AI tab's part of the browser rig: the three AI requests answered from lists a test sets,
// on top of the rig's own stand-in bridge. Each list is used in order; its last answer stays.

import { openPage } from './rig.mjs';

// Runs in the page after the rig's stand-in is installed (one self-contained function: the rig
// hands it to the page as text).
function aiSetup({ ai, state }) {
  const m = window.__standin;
  m.state = state;
  window.__ai = ai;
  const kinds = { 'api GET /api/ai': 'get', 'api POST /api/ai': 'set', 'api POST /api/ai/validate': 'validate' };
  m.script = new Proxy(m.script, {
    get(target, key) {
      const q = window.__ai[kinds[key]];
      if (!Array.isArray(q) || q.length === 0) return target[key];
      return [q.length > 1 ? q.shift() : q[0]];
    },
  });
}

export const DOWN = { reject: 'daemon-down' };

// The agent's settings as the stand-in agent reports them.
export const PROVIDERS = [
  { id: 'anthropic', label: 'Anthropic API key', keyUrl: 'https://console.anthropic.com/settings/keys', needsBaseUrl: false, gateway: false },
  { id: 'openrouter', label: 'OpenRouter', keyUrl: 'https://openrouter.ai/keys', needsBaseUrl: false, gateway: true, defaultTiers: { main: '~anthropic/claude-opus-latest[1m]' } },
  { id: 'deepseek', label: 'DeepSeek', keyUrl: 'https://platform.deepseek.com/api_keys', needsBaseUrl: false, gateway: true, defaultTiers: { main: 'deepseek-flash[1m]' } },
  { id: 'moonshot', label: 'Moonshot (Kimi)', keyUrl: 'https://platform.moonshot.ai/console/api-keys', needsBaseUrl: false, gateway: true, defaultTiers: { main: 'kimi-k3[1m]' } },
  { id: 'custom', label: 'Custom (Anthropic-compatible URL)', needsBaseUrl: true, gateway: true },
  { id: 'claude', label: 'Your Claude account (default)', needsBaseUrl: false, gateway: false },
];

export function settings(over = {}) {
  return {
    providers: PROVIDERS, provider: 'anthropic', model: '', baseUrl: '', compat: false, advisor: false,
    agent: 'claude-code', hasKey: false,
    cliAgents: { 'claude-code': { installed: true, loggedIn: true, version: '2.1.0' } },
    ...over,
  };
}

// The page on Settings → AI provider, with the AI lists `ai` ({get, set, validate}, each a list
// of {value} | {reject} | {defer: true}) and the agent's `state` for the poll (null: down).
export function openAi({ ai = {}, state = null, ...rest } = {}) {
  return openPage({ hash: '#settings', storage: { settingsTab: 'ai' }, setup: aiSetup, arg: { ai, state }, ...rest });
}
