#!/usr/bin/env node
// Stand-in for the Ostrand agent: a test fixture and demo that speaks the agent's contract
// (command line, data files, local HTTP interface) so the tray, the Manager page and the hook
// run for real on a machine without the real agent. It has no relay, no editor and no service:
// what those would report lives in its state file, which the "standin" sub-command edits.
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import http from 'node:http';
import crypto from 'node:crypto';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const VERSION = '0.8.0';
const SCRIPT = fileURLToPath(import.meta.url);
const HOME = process.env.HOME || '';
// Resolved once, so a daemon keeps its folder even if the caller's working folder goes away.
const DATA = path.resolve(HOME ? path.join(HOME, '.ostrand') : '.ostrand');
const STATE_FILE = 'standin-state.json';
const DEFAULT_API_URL = 'https://ostrand.example';
const START_WAIT_MS = 10_000;
const STOP_WAIT_MS = 5_000;
const LOGIN_EXPIRY_MS = 600_000;
const MAX_BODY = 1 << 20;

class Problem extends Error {
  constructor(message, status = 400, exit = 1) {
    super(message);
    this.status = status;
    this.exit = exit;
  }
}

// ---------------------------------------------------------------- files

const file = (name) => path.join(DATA, name);
const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const list = (v) => (Array.isArray(v) ? v : []);
const hex = (bytes) => crypto.randomBytes(bytes).toString('hex');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const say = (text) => process.stdout.write(`${text}\n`);
const printJson = (value) => say(JSON.stringify(value, null, 2));

function readJson(name) {
  try {
    return JSON.parse(fs.readFileSync(file(name), 'utf8'));
  } catch {
    return null;
  }
}

// Whole-file replace by rename, so readers never see half a file; 0600 because two of the
// files hold bearer tokens.
function writeJson(name, value) {
  fs.mkdirSync(DATA, { recursive: true, mode: 0o700 });
  const tmp = `${file(name)}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, `${JSON.stringify(value, null, 2)}\n`, { mode: 0o600 });
  fs.renameSync(tmp, file(name));
}

const removeFile = (name) => fs.rmSync(file(name), { force: true, recursive: true });

function isDir(p) {
  try {
    return fs.statSync(p).isDirectory();
  } catch {
    return false;
  }
}

function onPath(program) {
  return (process.env.PATH || '').split(path.delimiter).some((dir) => {
    try {
      fs.accessSync(path.join(dir, program), fs.constants.X_OK);
      return dir !== '' && fs.statSync(path.join(dir, program)).isFile();
    } catch {
      return false;
    }
  });
}

const DEFAULT_STATE = {
  local: false,
  tunnelConnected: true,
  screenViewers: 0,
  sessions: [],
  ports: [],
  updates: [],
  pendingUpdate: null,
  claudeAlerts: false,
  autoSuspendMinutes: 30,
  screenShare: false,
  desktopControl: false,
  projectFolder: HOME ? path.join(HOME, 'projects') : null,
  localPort: null,
  previewDomain: 'preview.ostrand.example',
  serviceInstalled: false,
  stopped: false,
  e2e: true,
  e2eProblem: null,
  settingsSource: null,
  editorCli: null,
  ai: { provider: 'anthropic', model: '', baseUrl: '', compat: false, advisor: false, agent: 'claude-code', keyProviders: [] },
  loginApproval: 3,
  rewakePrompt: null,
  permissionDecision: null,
};

function loadState() {
  const saved = readJson(STATE_FILE);
  const state = { ...structuredClone(DEFAULT_STATE), ...(isObj(saved) ? saved : {}) };
  state.ai = { ...DEFAULT_STATE.ai, ...(isObj(state.ai) ? state.ai : {}) };
  return state;
}

function updateState(change) {
  const state = loadState();
  const result = change(state);
  writeJson(STATE_FILE, state);
  return result;
}

function agentFile() {
  const a = readJson('agent.json');
  return isObj(a) ? a : {};
}

function deviceId() {
  const id = agentFile().deviceId;
  return typeof id === 'string' && id !== '' ? id : null;
}

const apiUrl = () => agentFile().apiUrl || process.env.OSTRAND_API_URL || DEFAULT_API_URL;

function readControl() {
  const c = readJson('control.json');
  return isObj(c) && Number.isInteger(c.port) && typeof c.token === 'string' && Number.isInteger(c.pid) ? c : null;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// A pid in control.json may have been reused by an unrelated process; only signal a process
// that is really one of our daemons. A zombie has an empty command line, so it counts as gone.
function isOurDaemon(pid) {
  if (!Number.isInteger(pid) || pid < 1) return false;
  if (!fs.existsSync('/proc/self/cmdline')) return alive(pid);
  try {
    const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    const i = argv.indexOf('daemon');
    return i > 0 && argv[i + 1] === 'run';
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------- what the agent reports

const PROVIDERS = [
  { id: 'anthropic', label: 'Anthropic API key', keyUrl: 'https://console.anthropic.com/settings/keys', needsBaseUrl: false, gateway: false },
  { id: 'openrouter', label: 'OpenRouter', keyUrl: 'https://openrouter.ai/keys', needsBaseUrl: false, gateway: true, defaultTiers: { main: '~anthropic/claude-opus-latest[1m]' } },
  { id: 'deepseek', label: 'DeepSeek', keyUrl: 'https://platform.deepseek.com/api_keys', needsBaseUrl: false, gateway: true, defaultTiers: { main: 'deepseek-flash[1m]' } },
  { id: 'moonshot', label: 'Moonshot (Kimi)', keyUrl: 'https://platform.moonshot.ai/console/api-keys', needsBaseUrl: false, gateway: true, defaultTiers: { main: 'kimi-k3[1m]' } },
  { id: 'custom', label: 'Custom (Anthropic-compatible URL)', needsBaseUrl: true, gateway: true },
  { id: 'claude', label: 'Your Claude account (default)', needsBaseUrl: false, gateway: false },
];
const CLI_AGENT_PROGRAMS = { 'claude-code': 'claude', 'antigravity-cli': 'agy', 'codex-cli': 'codex', 'copilot-cli': 'copilot' };
const AGENT_IDS = ['brindle', ...Object.keys(CLI_AGENT_PROGRAMS)];
// Editors whose user folder holds settings and extensions that can be brought over.
const EDITORS = [
  ['VS Code', '.config/Code/User'],
  ['VS Code Insiders', '.config/Code - Insiders/User'],
  ['VSCodium', '.config/VSCodium/User'],
  ['Cursor', '.config/Cursor/User'],
];

function aiSettings(s) {
  const cliAgents = {};
  for (const [id, program] of Object.entries(CLI_AGENT_PROGRAMS)) cliAgents[id] = { installed: onPath(program) };
  const { keyProviders, ...ai } = s.ai;
  return { providers: PROVIDERS, ...ai, hasKey: list(keyProviders).includes(ai.provider), cliAgents };
}

function checkBaseUrl(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    throw new Problem('The base URL is not a valid address.');
  }
  const local = ['localhost', '127.0.0.1', '[::1]'].includes(url.hostname);
  if (!(url.protocol === 'https:' || (url.protocol === 'http:' && local))) {
    throw new Problem('The base URL must start with https:// (http:// only for localhost).');
  }
}

function aiSet(s, body) {
  if (!isObj(body)) throw new Problem('The AI settings must be a JSON object.');
  const ai = { ...s.ai };
  if (body.provider !== undefined) {
    if (!PROVIDERS.some((p) => p.id === body.provider)) throw new Problem(`Unknown provider: ${body.provider}`);
    ai.provider = body.provider;
  }
  if (body.agent !== undefined) {
    if (!AGENT_IDS.includes(body.agent)) throw new Problem(`Unknown agent: ${body.agent}`);
    ai.agent = body.agent;
  }
  for (const key of ['model', 'baseUrl']) {
    if (body[key] === undefined) continue;
    if (typeof body[key] !== 'string') throw new Problem(`"${key}" must be text.`);
    ai[key] = body[key].trim();
  }
  if (ai.model.length > 200) throw new Problem('The model name is longer than 200 characters.');
  for (const key of ['compat', 'advisor']) {
    if (body[key] === undefined) continue;
    if (typeof body[key] !== 'boolean') throw new Problem(`"${key}" must be true or false.`);
    ai[key] = body[key];
  }
  if (PROVIDERS.find((p) => p.id === ai.provider).needsBaseUrl) checkBaseUrl(ai.baseUrl);
  if (body.key !== undefined) {
    if (typeof body.key !== 'string' || body.key.length > 500) throw new Problem('"key" must be text of at most 500 characters.');
    // The stand-in never uses a key, so it keeps only the fact that one was given.
    if (body.key.trim() !== '') ai.keyProviders = [...new Set([...list(ai.keyProviders), ai.provider])];
  }
  s.ai = ai;
  return aiSettings(s);
}

function aiValidate(s, body) {
  if (!isObj(body) || typeof body.provider !== 'string') throw new Problem('Validation needs a JSON object with "provider".');
  const provider = PROVIDERS.find((p) => p.id === body.provider);
  if (!provider) return { ok: false, error: `Unknown provider: ${body.provider}` };
  if (provider.id === 'claude') return { ok: true, message: 'Claude Code signs in with your Claude account.' };
  if (provider.needsBaseUrl) {
    try {
      checkBaseUrl(typeof body.baseUrl === 'string' ? body.baseUrl : s.ai.baseUrl);
    } catch (e) {
      return { ok: false, error: e.message };
    }
  }
  const key = typeof body.key === 'string' ? body.key.trim() : '';
  if (key === '') {
    return list(s.ai.keyProviders).includes(provider.id)
      ? { ok: true, message: 'A key is saved on this computer.' }
      : { ok: false, error: 'No API key to check.' };
  }
  if (key.length < 8 || /\s/.test(key)) return { ok: false, error: 'Invalid API key' };
  return { ok: true, message: `The key looks right (the stand-in agent works offline and does not ask ${provider.label}).` };
}

function ideInfo(s) {
  const ides = HOME ? EDITORS.map(([name, rel]) => ({ name, userDir: path.join(HOME, rel) })).filter((e) => isDir(e.userDir)) : [];
  return { ides, cli: s.editorCli, settingsSource: s.settingsSource };
}

// The stand-in has no encryption keys; it derives a stable number from the device id so that
// the shape (twelve groups of five digits) can be shown and compared.
function e2eFingerprint(s) {
  const id = deviceId();
  if (!id || !s.e2e) return null;
  const digest = crypto.createHash('sha512').update(`ostrand-e2e:${id}`).digest();
  const groups = [];
  for (let i = 0; i < 12; i++) groups.push(String(digest.readUInt32BE(i * 4) % 100000).padStart(5, '0'));
  return groups.join(' ');
}

function cliStatus(s, control) {
  const id = deviceId();
  return {
    loggedIn: id !== null,
    deviceId: id,
    apiUrl: apiUrl(),
    version: VERSION,
    running: control !== null,
    ...(control ? { pid: control.pid, port: control.port } : {}),
    stopped: control === null && s.stopped === true,
    serviceInstalled: s.serviceInstalled === true,
    ...(s.e2eProblem ? { e2eProblem: s.e2eProblem } : {}),
  };
}

function portView(s, p) {
  const id = deviceId();
  const view = { port: p.port, process: p.process, hidden: p.hidden === true, closed: p.closed === true };
  if (s.previewDomain && id) view.previewUrl = `https://${p.port}-${id}.${s.previewDomain}`;
  return view;
}

function stateAnswer(s, daemon) {
  const sessions = list(s.sessions).map((x) => {
    const last = Date.parse(x.lastActivityAt);
    const idleStopAt = s.autoSuspendMinutes == null || Number.isNaN(last) ? null : new Date(last + s.autoSuspendMinutes * 60_000).toISOString();
    return { ...x, idleStopAt };
  });
  return {
    local: s.local,
    screenViewers: s.screenViewers,
    tunnelConnected: s.tunnelConnected,
    sessions,
    ports: list(s.ports).map((p) => portView(s, p)),
    updates: list(s.updates),
    claudeAlerts: s.claudeAlerts,
    desktopHelper: s.screenShare || s.desktopControl ? 'wanted' : 'off',
    hostname: os.hostname(),
    version: VERSION,
    deviceId: deviceId(),
    ...(s.localPort ? { localPort: s.localPort } : {}),
    rssBytes: process.memoryUsage().rss,
    ...(s.pendingUpdate ? { pendingUpdate: s.pendingUpdate } : {}),
    pid: process.pid,
    startedAt: daemon.startedAt,
    autoSuspendMinutes: s.autoSuspendMinutes,
    screenShare: s.screenShare,
    desktopControl: s.desktopControl,
    projectFolder: s.projectFolder,
  };
}

// ---------------------------------------------------------------- local HTTP interface

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    // An oversized body is read to its end and dropped, so the client still gets the answer.
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= MAX_BODY) chunks.push(chunk);
    });
    req.on('error', reject);
    req.on('end', () => {
      if (size > MAX_BODY) return reject(new Problem('The request body is too large.', 413));
      const text = Buffer.concat(chunks).toString('utf8');
      if (text.trim() === '') return resolve(null);
      try {
        resolve(JSON.parse(text));
      } catch (e) {
        reject(new Problem(`The request body is not valid JSON: ${e.message}`));
      }
    });
  });
}

function bearerOk(header, token) {
  const want = Buffer.from(`Bearer ${token}`);
  const got = Buffer.from(String(header ?? ''));
  return got.length === want.length && crypto.timingSafeEqual(got, want);
}

function needBoolean(body, key) {
  if (!isObj(body) || typeof body[key] !== 'boolean') throw new Problem(`The body needs "${key}": true or false.`);
  return body[key];
}

// One placeholder program stands for the editor the real agent downloads into `desktop`:
// it only notes in daemon.log that it was launched, so a launch can be seen and checked.
const EDITOR_SCRIPT = `#!/bin/sh
# Written by the Ostrand stand-in agent: there is no desktop editor here, so this only notes the launch.
printf '%s desktop editor launched: %s (instance %s)\\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$*" "$OSTRAND_INSTANCE_ID" >> "$(dirname "$0")/../daemon.log"
`;

function desktopEditor(s, daemon) {
  const command = path.join(DATA, 'desktop', 'ostrand-editor');
  fs.mkdirSync(path.dirname(command), { recursive: true });
  fs.writeFileSync(command, EDITOR_SCRIPT, { mode: 0o755 });
  // The first request of a run answers "starting", as the real agent does while it prepares.
  if (!daemon.editorOffered) {
    daemon.editorOffered = true;
    daemon.log('preparing the desktop editor');
    return { starting: true };
  }
  const args = s.projectFolder && isDir(s.projectFolder) ? [s.projectFolder] : [];
  return { command, args, env: { OSTRAND_INSTANCE_ID: `standin-${process.pid}` } };
}

function claudeHook(s, body, daemon) {
  if (!isObj(body) || typeof body.event !== 'string' || body.event === '' || !isObj(body.payload)) {
    throw new Problem('A hook event needs "event" (text) and "payload" (an object).');
  }
  daemon.log(`hook event ${body.event}${body.owned === true ? ' (owned session)' : ''}`);
  if (body.event === 'StopRewake' && s.rewakePrompt) {
    const prompt = String(s.rewakePrompt);
    s.rewakePrompt = null;
    return { prompt };
  }
  if (body.event === 'PermissionRequest' && isObj(s.permissionDecision)) {
    const decision = s.permissionDecision;
    s.permissionDecision = null;
    return { hookSpecificOutput: { hookEventName: 'PermissionRequest', decision } };
  }
  return {};
}

function findPort(s, text) {
  const port = list(s.ports).find((p) => String(p.port) === text);
  if (!port) throw new Problem(`Port ${text} isn't forwarded.`, 404);
  return port;
}

function settingsChange(s, name, body) {
  if (name === 'auto-suspend') {
    const m = isObj(body) ? body.minutes : undefined;
    if (!(m === null || (Number.isInteger(m) && m >= 1 && m <= 1440))) throw new Problem('"minutes" must be a whole number from 1 to 1440, or null for off.');
    s.autoSuspendMinutes = m;
  } else if (name === 'screen-share') s.screenShare = needBoolean(body, 'enabled');
  else if (name === 'desktop-control') s.desktopControl = needBoolean(body, 'enabled');
  else {
    const folder = isObj(body) ? body.folder : undefined;
    if (typeof folder !== 'string' || !path.isAbsolute(folder.trim())) throw new Problem('"folder" must be a full path.');
    if (!isDir(folder.trim())) throw new Problem(`That folder doesn't exist: ${folder.trim()}`);
    s.projectFolder = folder.trim();
  }
  return null;
}

// [method, path pattern, handler(state, body, match, url, daemon), changes state]
const ROUTES = [
  ['GET', /^\/api\/state$/, (s, b, m, u, d) => {
    if (!deviceId()) throw new Problem("This computer isn't signed in.", 401);
    return stateAnswer(s, d);
  }, false],
  ['GET', /^\/api\/manager$/, (s, b, m, url, d) => {
    const only = url.searchParams.get('only');
    const all = { status: cliStatus(s, d.control), ide: ideInfo(s), alerts: s.claudeAlerts === true, e2eFingerprint: e2eFingerprint(s) };
    if (only === null) return all;
    if (only !== 'status' && only !== 'ide') throw new Problem(`Unknown part: ${only}`);
    return { [only]: all[only] };
  }, false],
  ['GET', /^\/api\/logs$/, (s, b, m, url, d) => {
    const since = Number(url.searchParams.get('since') ?? 0);
    if (!Number.isInteger(since) || since < 0) throw new Problem('"since" must be a whole number.');
    const first = d.logSeq - d.logLines.length;
    return { seq: d.logSeq, lines: since >= d.logSeq ? [] : d.logLines.slice(Math.max(since, first) - first) };
  }, false],
  ['GET', /^\/api\/ai$/, (s) => aiSettings(s), false],
  ['POST', /^\/api\/ai$/, (s, b) => aiSet(s, b ?? {}), true],
  ['POST', /^\/api\/ai\/validate$/, (s, b) => aiValidate(s, b), false],
  ['POST', /^\/api\/desktop-editor$/, (s, b, m, u, d) => desktopEditor(s, d), false],
  ['POST', /^\/api\/sessions\/([^/]+)\/stop$/, (s, b, m, u, d) => {
    let id;
    try {
      id = decodeURIComponent(m[1]);
    } catch {
      throw new Problem('The session id is badly encoded.');
    }
    if (!list(s.sessions).some((x) => x.id === id)) throw new Problem(`No session with the id ${id}.`, 404);
    s.sessions = s.sessions.filter((x) => x.id !== id);
    d.log(`session ${id} stopped`);
    return null;
  }, true],
  ['POST', /^\/api\/ports\/([^/]+)\/(open|close|hide|unhide)$/, (s, b, m, u, d) => {
    const port = findPort(s, m[1]);
    if (m[2] === 'open' || m[2] === 'close') port.closed = m[2] === 'close';
    else port.hidden = m[2] === 'hide';
    d.log(`port ${port.port}: ${m[2]}`);
    return null;
  }, true],
  ['POST', /^\/api\/settings\/(auto-suspend|screen-share|desktop-control|project-folder)$/, (s, b, m, u, d) => {
    settingsChange(s, m[1], b);
    d.log(`setting ${m[1]} changed`);
    return null;
  }, true],
  ['POST', /^\/api\/claude-hook$/, (s, b, m, u, d) => claudeHook(s, b, d), true],
];

const MCP_VERSIONS = ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25'];
const TOOLS = [
  {
    name: 'list_ports',
    description: 'List the dev-server ports this computer forwards, with their preview links for a phone or a browser.',
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'preview_url',
    description: 'Give the preview link of one forwarded port, to open the dev server on a phone or in a browser.',
    inputSchema: { type: 'object', properties: { port: { type: 'integer', minimum: 1, maximum: 65535 } }, required: ['port'] },
  },
];

function callTool(params) {
  const s = loadState();
  const text = (t, isError = false) => ({ content: [{ type: 'text', text: t }], isError });
  const name = isObj(params) ? params.name : undefined;
  const args = isObj(params) && isObj(params.arguments) ? params.arguments : {};
  if (name === 'list_ports') {
    const ports = list(s.ports).map((p) => portView(s, p));
    return text(ports.length ? JSON.stringify(ports, null, 2) : 'No ports are forwarded.');
  }
  if (name === 'preview_url') {
    if (!Number.isInteger(args.port)) return text('"port" must be a whole number.', true);
    const port = list(s.ports).find((p) => p.port === args.port);
    if (!port) return text(`Port ${args.port} isn't forwarded.`, true);
    const view = portView(s, port);
    return view.previewUrl ? text(view.previewUrl) : text('No preview domain is configured for this computer.', true);
  }
  return null;
}

function mcp(msg) {
  if (!isObj(msg)) throw new Problem('An MCP message must be one JSON-RPC object.');
  // Notifications and the client's own responses get no answer.
  if (typeof msg.method !== 'string' || !('id' in msg)) return { status: 202 };
  const result = (value) => ({ body: { jsonrpc: '2.0', id: msg.id, result: value } });
  const error = (code, message) => ({ body: { jsonrpc: '2.0', id: msg.id, error: { code, message } } });
  switch (msg.method) {
    case 'initialize': {
      const asked = isObj(msg.params) ? msg.params.protocolVersion : undefined;
      const protocolVersion = MCP_VERSIONS.includes(asked) ? asked : '2025-06-18';
      return result({ protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'ostrand', version: VERSION } });
    }
    case 'ping':
      return result({});
    case 'tools/list':
      return result({ tools: TOOLS });
    case 'tools/call': {
      const answer = callTool(msg.params);
      return answer ? result(answer) : error(-32602, `Unknown tool: ${msg.params?.name}`);
    }
    default:
      return error(-32601, `Method not found: ${msg.method}`);
  }
}

async function handle(req, res, daemon) {
  const send = (status, body) => {
    const data = body === undefined ? '' : JSON.stringify(body);
    res.writeHead(status, body === undefined ? {} : { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) });
    res.end(data);
  };
  try {
    // Web pages must never drive the agent, whatever token they got hold of.
    if (req.headers.origin !== undefined) throw new Problem('Requests from web pages are refused.', 403);
    const url = new URL(req.url, 'http://127.0.0.1');
    const isMcp = url.pathname === '/mcp';
    if (!bearerOk(req.headers.authorization, isMcp ? daemon.mcpToken : daemon.token)) throw new Problem('Missing or wrong bearer token.', 401);
    if (isMcp) {
      if (req.method !== 'POST') throw new Problem('Use POST for /mcp.', 405);
      const out = mcp(await readBody(req));
      return send(out.status ?? 200, out.body);
    }
    const routes = ROUTES.filter(([, pattern]) => pattern.test(url.pathname));
    if (routes.length === 0) throw new Problem(`No such path: ${url.pathname}`, 404);
    const route = routes.find(([method]) => method === req.method);
    if (!route) throw new Problem(`Use ${routes.map(([m]) => m).join(' or ')} for ${url.pathname}.`, 405);
    const body = req.method === 'POST' ? await readBody(req) : null;
    const [, pattern, run, changes] = route;
    const state = loadState();
    const answer = run(state, body, url.pathname.match(pattern), url, daemon);
    if (changes) writeJson(STATE_FILE, state);
    send(answer === null ? 204 : 200, answer === null ? undefined : answer);
  } catch (e) {
    if (!(e instanceof Problem)) daemon.log(`error: ${e.stack}`);
    if (!res.headersSent) send(e instanceof Problem ? e.status : 500, { error: e.message });
  }
}

function takeLock() {
  fs.mkdirSync(DATA, { recursive: true, mode: 0o700 });
  for (let attempt = 0; attempt < 3; attempt++) {
    try {
      fs.writeFileSync(file('daemon.lock'), String(process.pid), { flag: 'wx' });
      return;
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
    }
    let holder = NaN;
    try {
      holder = Number(fs.readFileSync(file('daemon.lock'), 'utf8'));
    } catch {}
    if (holder !== process.pid && isOurDaemon(holder)) throw new Problem(`Another agent is already running (pid ${holder}).`, 400, 3);
    removeFile('daemon.lock');
  }
  throw new Problem("Couldn't take the agent's lock file.");
}

async function daemonRun() {
  takeLock();
  if (loadState().pendingUpdate) updateState((s) => { s.pendingUpdate = null; });
  const daemon = {
    token: hex(32),
    mcpToken: hex(32),
    startedAt: new Date().toISOString(),
    control: null,
    editorOffered: false,
    logLines: [],
    logSeq: 0,
    log(text) {
      const line = `${new Date().toISOString()} ${text}`;
      this.logLines.push(line);
      this.logSeq += 1;
      if (this.logLines.length > 1000) this.logLines.shift();
      try {
        fs.appendFileSync(file('daemon.log'), `${line}\n`);
      } catch {}
    },
  };
  const server = http.createServer((req, res) => handle(req, res, daemon));
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  daemon.control = { port: server.address().port, token: daemon.token, pid: process.pid };
  writeJson('mcp.json', { token: daemon.mcpToken });
  writeJson('control.json', daemon.control);
  daemon.log(`agent ${VERSION} started (pid ${process.pid}, port ${daemon.control.port})`);

  let stopping = false;
  const shutdown = (why) => {
    if (stopping) return;
    stopping = true;
    daemon.log(`agent stopping: ${why}`);
    server.close();
    server.closeAllConnections();
    if (readControl()?.pid === process.pid) removeFile('control.json');
    try {
      if (Number(fs.readFileSync(file('daemon.lock'), 'utf8')) === process.pid) removeFile('daemon.lock');
    } catch {}
    process.exit(0);
  };
  process.on('SIGTERM', () => shutdown('asked to stop'));
  process.on('SIGINT', () => shutdown('interrupted'));
  // Nobody can reach a daemon whose control file is gone, so it ends instead of lingering.
  setInterval(() => {
    if (readControl()?.pid !== process.pid) shutdown('its control file is gone');
  }, 2000).unref();
  return new Promise(() => {});
}

// ---------------------------------------------------------------- command line

function request(control, method, pathName, timeoutMs = 2000) {
  return new Promise((resolve) => {
    const req = http.request(
      { host: '127.0.0.1', port: control.port, method, path: pathName, agent: false, timeout: timeoutMs, headers: { Authorization: `Bearer ${control.token}` } },
      (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
        res.on('error', () => resolve(null));
      },
    );
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', () => resolve(null));
    req.end();
  });
}

async function runningDaemon() {
  const c = readControl();
  return c && isOurDaemon(c.pid) && (await request(c, 'GET', '/api/state')) !== null ? c : null;
}

async function daemonStart() {
  if (!deviceId()) throw new Problem("This computer isn't signed in. Run: ostrand login");
  const running = await runningDaemon();
  if (running) {
    // A local-only agent becomes the full one: phone access on.
    const wasLocal = updateState((s) => {
      const was = s.local;
      s.local = false;
      s.stopped = false;
      return was;
    });
    return say(wasLocal ? `Phone access turned on (agent pid ${running.pid}).` : `The agent is already running (pid ${running.pid}).`);
  }
  const child = spawn(process.execPath, [SCRIPT, 'daemon', 'run'], { detached: true, stdio: 'ignore' });
  child.unref();
  let exitCode = null;
  child.on('exit', (code) => { exitCode = code ?? 1; });
  const deadline = Date.now() + START_WAIT_MS;
  while (Date.now() < deadline) {
    await sleep(50);
    const c = readControl();
    if (c && isOurDaemon(c.pid) && (await request(c, 'GET', '/api/state', 1000)) !== null) {
      updateState((s) => { s.stopped = false; s.local = false; });
      return say(c.pid === child.pid ? `Agent started (pid ${c.pid}, port ${c.port}).` : `The agent is already running (pid ${c.pid}).`);
    }
    // Exit code 3: another daemon won the race; wait for it to answer instead.
    if (exitCode !== null && exitCode !== 3) throw new Problem(`The agent exited at start (code ${exitCode}); see ${file('daemon.log')}.`);
  }
  if (exitCode === null) {
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {}
  }
  throw new Problem(`The agent didn't answer within ${START_WAIT_MS / 1000} seconds; see ${file('daemon.log')}.`);
}

async function waitGone(pid, ms) {
  const deadline = Date.now() + ms;
  while (isOurDaemon(pid)) {
    if (Date.now() >= deadline) return false;
    await sleep(50);
  }
  return true;
}

async function daemonStop() {
  const c = readControl();
  if (!c || !isOurDaemon(c.pid)) {
    removeFile('control.json');
    return "The agent isn't running.";
  }
  process.kill(c.pid, 'SIGTERM');
  if (!(await waitGone(c.pid, STOP_WAIT_MS))) {
    process.kill(c.pid, 'SIGKILL');
    if (!(await waitGone(c.pid, 2000))) throw new Problem(`The agent (pid ${c.pid}) didn't stop.`);
  }
  removeFile('control.json');
  updateState((s) => { s.stopped = true; });
  return `Agent stopped (pid ${c.pid}).`;
}

async function login() {
  const id = deviceId();
  if (id) return say(`This computer is already signed in (device ${id}).`);
  const letters = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
  const pick = () => Array.from({ length: 4 }, () => letters[crypto.randomInt(letters.length)]).join('');
  const code = `${pick()}-${pick()}`;
  say(`To sign in this computer, open ${apiUrl()}/device?code=${code} and approve the code ${code}`);
  say('Waiting for approval…');
  const started = Date.now();
  for (;;) {
    const mode = loadState().loginApproval;
    const waited = Date.now() - started;
    if (mode === 'deny') throw new Problem('The sign-in was declined.');
    if (mode === 'now' || (typeof mode === 'number' && waited >= mode * 1000)) break;
    if (waited >= LOGIN_EXPIRY_MS) throw new Problem('The sign-in link expired. Run: ostrand login');
    await sleep(200);
  }
  const newId = crypto.randomUUID();
  writeJson('agent.json', { ...agentFile(), deviceId: newId, apiUrl: apiUrl() });
  say(`Signed in. This computer is device ${newId}.`);
  try {
    await daemonStart();
  } catch (e) {
    process.stderr.write(`The agent didn't start: ${e.message}\n`);
  }
}

async function signOut() {
  await daemonStop();
  const { deviceId: _gone, ...rest } = agentFile();
  writeJson('agent.json', { ...rest, apiUrl: apiUrl() });
  say('Signed out. The agent no longer serves this computer until you sign in again.');
}

async function doctor() {
  const s = loadState();
  const id = deviceId();
  const c = await runningDaemon();
  const checks = [
    { name: 'Signed in', ok: id !== null, detail: id ? `Device ${id}` : 'Run: ostrand login' },
    { name: 'Agent', ok: c !== null, detail: c ? `Running (pid ${c.pid}, port ${c.port})` : 'Not running' },
    { name: 'Boot service', ok: s.serviceInstalled === true, detail: s.serviceInstalled ? 'Installed' : 'Not installed (run: ostrand service install)' },
    { name: 'Editor', ok: isObj(s.editorCli), detail: isObj(s.editorCli) ? s.editorCli.label : 'Not downloaded yet (run: ostrand ide --download)' },
    { name: 'Connection to Ostrand', ok: c !== null && s.tunnelConnected === true && !s.local, detail: c === null ? 'Agent not running' : s.local ? 'Phone access off' : s.tunnelConnected ? 'Relay tunnel up' : 'Relay tunnel down' },
  ];
  printJson({ checks });
  return checks.every((x) => x.ok) ? 0 : 1;
}

function update() {
  const NAMES = { app: 'Ostrand app', vscode: 'VS Code', agent: 'Agent' };
  const lines = updateState((s) => {
    const done = list(s.updates).map((u) => {
      const name = `${NAMES[u.what] ?? u.what}${u.version ? ` ${u.version}` : ''}`;
      if (u.what !== 'agent') return `${name}: marked as installed (the stand-in downloads nothing).`;
      s.pendingUpdate = hex(5);
      return `${name}: staged as ${s.pendingUpdate.slice(0, 7)}; it applies when the agent restarts.`;
    });
    s.updates = [];
    return done;
  });
  say(lines.length ? lines.join('\n') : `Everything is up to date (agent ${VERSION}).`);
}

async function uninstall(keepData) {
  say(await daemonStop());
  for (const name of ['control.json', 'agent.json', 'mcp.json', STATE_FILE, 'daemon.lock', 'desktop']) removeFile(name);
  say("Removed the agent's files, its boot service and this computer's sign-in.");
  // Deleting ~/.vscode-cli would remove something the stand-in never downloaded.
  say(keepData ? 'Kept the VS Code server.' : 'The stand-in never downloads a VS Code server, so ~/.vscode-cli was left alone.');
}

function ideImport(name) {
  const s = loadState();
  const editor = ideInfo(s).ides.find((e) => e.name === name);
  if (!editor) throw new Problem(`No editor named "${name}" with settings on this computer.`);
  updateState((x) => { x.settingsSource = editor.userDir; });
  say(`The editor now starts with the settings and extensions of ${name}.`);
}

function ideSettings(value) {
  if (value === 'cloud') {
    updateState((s) => { s.settingsSource = null; });
    return say('The editor now starts with your cloud settings.');
  }
  const dir = path.resolve(value);
  if (!fs.existsSync(path.join(dir, 'settings.json'))) throw new Problem(`That folder has no settings.json: ${dir}`);
  updateState((s) => { s.settingsSource = dir; });
  say(`The editor now starts with the settings in ${dir}.`);
}

function parseJsonArg(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new Problem(`Not valid JSON: ${e.message}`);
  }
}

const STANDIN_USAGE = `standin show | set <field> <json> | session [folder] | port <port> [process] | update <what> [version] [note]
  | clear sessions|ports|updates | rewake <prompt> | permission allow|deny [message] | login now|deny|wait|<seconds>`;

function standin([what, ...rest]) {
  const usage = () => new Problem(`Usage: ostrand ${STANDIN_USAGE}`, 400, 2);
  const change = (fn, message) => {
    updateState(fn);
    say(message);
  };
  const now = new Date().toISOString();
  switch (what) {
    case 'show':
      return printJson(loadState());
    case 'set': {
      if (rest.length !== 2 || !Object.hasOwn(DEFAULT_STATE, rest[0])) throw usage();
      const value = parseJsonArg(rest[1]);
      return change((s) => { s[rest[0]] = value; }, `${rest[0]} = ${JSON.stringify(value)}`);
    }
    case 'session': {
      if (rest.length > 1) throw usage();
      const session = { id: `s-${hex(4)}`, kind: rest[0] ? 'project' : 'single', ...(rest[0] ? { folder: rest[0] } : {}), port: 20000 + crypto.randomInt(10000), startedAt: now, lastActivityAt: now };
      return change((s) => { s.sessions = [...list(s.sessions), session]; }, session.id);
    }
    case 'port': {
      const port = Number(rest[0]);
      if (!Number.isInteger(port) || port < 1 || port > 65535 || rest.length > 2) throw usage();
      const entry = { port, process: rest[1] ?? 'node', hidden: false, closed: false };
      return change((s) => { s.ports = [...list(s.ports).filter((p) => p.port !== port), entry]; }, `port ${port} forwarded`);
    }
    case 'update': {
      if (!rest[0] || rest.length > 3) throw usage();
      const item = { what: rest[0], ...(rest[1] ? { version: rest[1] } : {}), ...(rest[2] ? { note: rest[2] } : {}) };
      return change((s) => { s.updates = [...list(s.updates), item]; }, `update offered: ${JSON.stringify(item)}`);
    }
    case 'clear':
      if (rest.length !== 1 || !['sessions', 'ports', 'updates'].includes(rest[0])) throw usage();
      return change((s) => { s[rest[0]] = []; }, `${rest[0]} cleared`);
    case 'rewake':
      if (rest.join(' ') === '') throw usage();
      return change((s) => { s.rewakePrompt = rest.join(' '); }, 'the next StopRewake event gets this prompt');
    case 'permission': {
      if (!['allow', 'deny'].includes(rest[0]) || rest.length > 2) throw usage();
      const decision = { behavior: rest[0], ...(rest[1] ? { message: rest[1] } : {}) };
      return change((s) => { s.permissionDecision = decision; }, `the next PermissionRequest event gets: ${rest[0]}`);
    }
    case 'login': {
      const mode = ['now', 'deny', 'wait'].includes(rest[0]) ? rest[0] : Number(rest[0]);
      if (rest.length !== 1 || (typeof mode === 'number' && !(mode >= 0))) throw usage();
      return change((s) => { s.loginApproval = mode; }, `login approval: ${mode}`);
    }
    default:
      throw usage();
  }
}

function setup() {
  fs.mkdirSync(DATA, { recursive: true, mode: 0o700 });
  writeJson('agent.json', { ...agentFile(), apiUrl: process.env.OSTRAND_API_URL || apiUrl() });
  if (!readJson(STATE_FILE)) writeJson(STATE_FILE, loadState());
  say(`Ostrand stand-in agent ${VERSION} is set up in ${DATA}.`);
}

async function desktopHelper() {
  say('Desktop helper running.');
  await new Promise((resolve) => {
    const timer = setInterval(() => {
      if (!isOurDaemon(readControl()?.pid)) resolve();
    }, 2000);
    const stop = () => {
      clearInterval(timer);
      resolve();
    };
    process.once('SIGTERM', stop);
    process.once('SIGINT', stop);
  });
}

const setFlag = (key, value, message) => {
  updateState((s) => { s[key] = value; });
  say(message);
};

const COMMANDS = {
  login,
  logout: signOut,
  unlink: async () => {
    await signOut();
    process.stderr.write('Warning: this computer is still listed in your devices: the stand-in agent has no service to remove it from.\n');
  },
  update,
  'desktop-helper': desktopHelper,
  'status --json': async () => printJson(cliStatus(loadState(), await runningDaemon())),
  'doctor --json': doctor,
  'ai get': () => say(JSON.stringify(aiSettings(loadState()))),
  'ai set': (value) => say(JSON.stringify(updateState((s) => aiSet(s, parseJsonArg(value))))),
  'ai validate': (value) => say(JSON.stringify(aiValidate(loadState(), parseJsonArg(value)))),
  'ide --json': () => printJson(ideInfo(loadState())),
  'ide --download': () => setFlag('editorCli', { label: `Ostrand CLI ${VERSION}`, version: VERSION }, 'The editor is ready, with your cloud settings (the stand-in downloads nothing).'),
  'ide --update': () => {
    if (!isObj(loadState().editorCli)) throw new Problem("The editor isn't downloaded yet. Run: ostrand ide --download");
    say('The editor is up to date.');
  },
  'ide --import': ideImport,
  'ide --settings': ideSettings,
  'e2e fingerprint': () => {
    const number = e2eFingerprint(loadState());
    if (!number) throw new Problem("End-to-end encryption isn't set up on this computer.");
    say(number);
  },
  'daemon start': daemonStart,
  'daemon stop': async () => say(await daemonStop()),
  'daemon run': daemonRun,
  'alerts on': () => setFlag('claudeAlerts', true, 'alerts: on'),
  'alerts off': () => setFlag('claudeAlerts', false, 'alerts: off'),
  'alerts status': () => say(`alerts: ${loadState().claudeAlerts ? 'on' : 'off'}`),
  'service install': () => setFlag('serviceInstalled', true, 'Boot service installed (the stand-in registers nothing with the system).'),
  'service uninstall': () => setFlag('serviceInstalled', false, 'Boot service removed.'),
  'uninstall --yes': () => uninstall(false),
  'uninstall --keep-data': () => uninstall(true),
  setup,
};
const WITH_VALUE = new Set(['ai set', 'ai validate', 'ide --import', 'ide --settings']);

async function main(args) {
  if (args[0] === 'standin') return standin(args.slice(1));
  // Whole arguments are compared, so "daemon start" given as one argument is not a command.
  const name = Object.keys(COMMANDS).find((k) => {
    const words = k.split(' ');
    return args.length === words.length + (WITH_VALUE.has(k) ? 1 : 0) && words.every((w, i) => args[i] === w);
  });
  if (!name) {
    const known = Object.keys(COMMANDS).filter((k) => k !== 'daemon run').map((k) => (WITH_VALUE.has(k) ? `${k} <value>` : k));
    throw new Problem(`ostrand: unknown command "${args.join(' ')}". Commands: ${known.join(', ')}; standin ...`, 400, 2);
  }
  return COMMANDS[name](args[2]);
}

main(process.argv.slice(2)).then(
  (code) => process.exit(typeof code === 'number' ? code : 0),
  (e) => {
    process.stderr.write(`${e instanceof Problem ? e.message : e.stack}\n`);
    process.exit(e instanceof Problem ? e.exit : 1);
  },
);
