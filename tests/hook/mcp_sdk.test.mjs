// The official MCP client drives `ostrand-hook --mcp` over stdio: once with the agent stopped
// (local answers), once with a fake agent answering on /mcp (forwarded answers).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const hookBinary =
  process.env.OSTRAND_HOOK ??
  path.join(process.env.OSTRAND_BUILD_DIR ?? path.join(repo, 'build', 'default'), 'native', 'ostrand-hook');

// The same tests drive another build through a runner (the Windows build under Wine):
// OSTRAND_HOOK_RUNNER runs the program, and OSTRAND_HOOK_DATA_DIR is the data folder it reads when
// its profile folder cannot be pointed at a temporary one (the tests here run one at a time).
const runner = process.env.OSTRAND_HOOK_RUNNER || null;
const sharedDataDir = process.env.OSTRAND_HOOK_DATA_DIR || null;

const NOT_RUNNING =
  "The Ostrand agent isn't running on this computer. Start it from the Ostrand app (tray) and try again.";
const MCP_TOKEN = 'c0ffee'.repeat(10) + 'ABCD';

function tempHome(t) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrand-sdk-'));
  fs.mkdirSync(path.join(home, '.ostrand'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  if (sharedDataDir) {
    fs.rmSync(sharedDataDir, { recursive: true, force: true });
    fs.mkdirSync(sharedDataDir, { recursive: true });
    t.after(() => fs.rmSync(sharedDataDir, { recursive: true, force: true }));
  }
  return home;
}

const dataDir = (home) => sharedDataDir ?? path.join(home, '.ostrand');

// The runner's own variables (WINEPREFIX and the like) go along with it.
function runnerEnv() {
  if (!runner) return {};
  return Object.fromEntries(Object.entries(process.env).filter(([name]) => name.startsWith('WINE')));
}

async function connect(t, home) {
  const transport = new StdioClientTransport({
    command: runner ?? hookBinary,
    args: runner ? [hookBinary, '--mcp'] : ['--mcp'],
    env: { ...runnerEnv(), HOME: home },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => (stderr += chunk));
  const client = new Client({ name: 'ostrand-sdk-test', version: '1.0.0' });
  await client.connect(transport);
  t.after(async () => {
    await client.close();
    assert.equal(stderr, '', 'the tool server never writes to standard error');
  });
  return client;
}

// A stand-in for the agent's /mcp endpoint: stateless JSON-RPC over POST, one tool.
async function startFakeAgent(t) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ url: req.url, headers: req.headers, body });
      if (req.url !== '/mcp' || req.headers.authorization !== `Bearer ${MCP_TOKEN}` || req.headers.origin) {
        res.writeHead(401, { 'content-type': 'application/json' }).end('{"error":"unauthorized"}');
        return;
      }
      const message = JSON.parse(body);
      if (!('id' in message)) {
        res.writeHead(202).end();
        return;
      }
      const results = {
        initialize: () => ({
          protocolVersion: message.params.protocolVersion,
          capabilities: { tools: {} },
          serverInfo: { name: 'fake-agent', version: '9.9.9' },
        }),
        ping: () => ({}),
        'tools/list': () => ({
          tools: [
            {
              name: 'echo',
              description: 'Says the text back',
              inputSchema: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] },
            },
          ],
        }),
        'tools/call': () => ({ content: [{ type: 'text', text: `echo: ${message.params.arguments.text}` }] }),
      };
      const make = results[message.method];
      const answer = make
        ? { jsonrpc: '2.0', id: message.id, result: make() }
        : { jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'no such method' } };
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(answer));
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const stop = () => new Promise((resolve) => server.close(resolve));
  t.after(() => server.listening && stop());
  return { port: server.address().port, seen, stop };
}

test('the client connects, pings, lists and calls tools while the agent is stopped', async (t) => {
  const home = tempHome(t);
  const client = await connect(t, home);

  assert.deepEqual(client.getServerVersion(), { name: 'ostrand', version: '0.8.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.deepEqual(await client.ping(), {});
  assert.deepEqual(await client.listTools(), { tools: [] });
  const call = await client.callTool({ name: 'anything', arguments: {} });
  assert.deepEqual(call, { content: [{ type: 'text', text: NOT_RUNNING }], isError: true });
  await assert.rejects(client.listResources(), (e) => e.code === -32603 && e.message.includes(NOT_RUNNING));
});

test('with the agent up the client gets its answers, and its tool list outlives it', async (t) => {
  const home = tempHome(t);
  const agent = await startFakeAgent(t);
  const data = dataDir(home);
  // This process's id means nothing to a program run through a runner, which sees only its own ids.
  const pid = runner ? {} : { pid: process.pid };
  fs.writeFileSync(path.join(data, 'control.json'), JSON.stringify({ port: agent.port, token: 'api-token', ...pid }));
  fs.writeFileSync(path.join(data, 'mcp.json'), JSON.stringify({ token: MCP_TOKEN }));
  const client = await connect(t, home);

  assert.deepEqual(client.getServerVersion(), { name: 'fake-agent', version: '9.9.9' });
  assert.deepEqual(await client.ping(), {});
  const listed = await client.listTools();
  assert.deepEqual(listed.tools.map((tool) => tool.name), ['echo']);
  const call = await client.callTool({ name: 'echo', arguments: { text: 'hi' } });
  assert.deepEqual(call.content, [{ type: 'text', text: 'echo: hi' }]);

  for (const request of agent.seen) {
    assert.equal(request.url, '/mcp');
    assert.equal(request.headers.authorization, `Bearer ${MCP_TOKEN}`);
    assert.equal(request.headers['content-type'], 'application/json');
  }
  const methods = agent.seen.map((r) => JSON.parse(r.body).method).sort();
  assert.deepEqual(methods, ['initialize', 'notifications/initialized', 'ping', 'tools/call', 'tools/list']);
  assert.equal(
    fs.readFileSync(path.join(data, 'mcp-tools.json'), 'utf8'),
    '{"tools":[{"description":"Says the text back","inputSchema":{"properties":{"text":{"type":"string"}},"required":["text"],"type":"object"},"name":"echo"}]}',
  );

  await agent.stop();
  const cached = await client.listTools();
  assert.deepEqual(cached, listed);
  const down = await client.callTool({ name: 'echo', arguments: { text: 'hi' } });
  assert.deepEqual(down, { content: [{ type: 'text', text: NOT_RUNNING }], isError: true });
});
