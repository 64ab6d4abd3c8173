// What a user would write instead of the hook: read the event, parse it, write it again with
// sorted keys and post it to the agent the same way. Plain Node.js, no packages.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const sorted = (v) => {
  if (Array.isArray(v)) return v.map(sorted);
  if (v === null || typeof v !== 'object') return v;
  const out = {};
  for (const k of Object.keys(v).sort()) out[k] = sorted(v[k]);
  return out;
};

const event = process.argv[process.argv.indexOf('hook') + 1] ?? '';
const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => {
  let payload;
  try {
    payload = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  } catch {
    return;
  }
  if (payload === null || typeof payload !== 'object' || Array.isArray(payload) || !event) return;
  let control;
  try {
    control = JSON.parse(fs.readFileSync(path.join(os.homedir(), '.ostrand', 'control.json'), 'utf8'));
  } catch {
    return;
  }
  const body = Buffer.from(JSON.stringify({ event, payload: sorted(payload) }), 'utf8');
  const req = http.request({
    host: '127.0.0.1', port: control.port, path: '/api/claude-hook', method: 'POST',
    headers: { Authorization: `Bearer ${control.token}`, 'Content-Type': 'application/json', 'Content-Length': body.length },
  }, (res) => {
    const parts = [];
    res.on('data', (c) => parts.push(c));
    res.on('end', () => { if (res.statusCode >= 200 && res.statusCode < 300) process.stdout.write(Buffer.concat(parts)); });
  });
  req.on('error', () => {});
  req.end(body);
});
