// Main-thread cost of the Manager page's render pass per poll with a large agent state: 200
// sessions, 200 ports and a log of 300 pieces, in Chromium on the page exactly as it is served.
// Each round changes what a real poll changes (times move on, one session's activity, a port's
// tunnel, one log piece) and measures render() plus the style and layout it causes.
// Not a test; it prints its figures (median over the rounds).
//
//   OSTRAND_BUILD_DIR=build/default node bench/page/render.mjs [rounds, default 100]

import { openPage, startBrowser, stopBrowser } from '../../tests/page/rig.mjs';

const rounds = Number(process.argv[2] || 100);

function bigState() {
  const t = Date.now();
  const iso = (ms) => new Date(t + ms).toISOString();
  return {
    hostname: 'bench-pc', version: '1.2.3', pid: 7, deviceId: 'dev', rssBytes: 80e6, startedAt: iso(-3600e3),
    tunnelConnected: true, local: false, screenViewers: 0, localPort: 7420,
    updates: [{ what: 'agent', version: '2.0.0', note: 'Bench.' }],
    sessions: Array.from({ length: 200 }, (_, i) => ({
      id: 'session-' + i, kind: i % 3 ? 'project' : 'single', folder: `/home/bench/projects/app-${i}`, port: 8000 + i,
      startedAt: iso(-i * 60e3), lastActivityAt: iso(-i * 1e3), idleStopAt: i % 2 ? iso(1800e3) : null,
    })),
    ports: Array.from({ length: 200 }, (_, i) => ({
      port: 3000 + i, process: 'node', hidden: i % 7 === 0, closed: i % 5 === 0,
      previewUrl: i % 4 ? `https://${3000 + i}-0b5f1a2c-1d2e-4f3a-8b9c-0d1e2f3a4b5c.preview.example.dev/` : undefined,
    })),
  };
}

await startBrowser();
try {
  for (const view of ['#overview', '#ports', '#sessions', '#logs']) {
    const p = await openPage({ clock: false, hash: view, setup: (s) => { window.__standin.state = s; }, arg: bigState() });
    const times = await p.page.evaluate(async (rounds) => {
      // The timer stays quiet while we measure; the page's own refresh is not part of the figure.
      document.dispatchEvent(new Event('visibilitychange'));
      for (let i = 0; i < 300; i++) writeLog(['log piece ' + i + ' '.repeat(40) + 'x'], true);
      const st = S.state;
      const script = [];
      const total = [];
      for (let r = 0; r < rounds; r++) {
        st.sessions[r % 200].lastActivityAt = new Date().toISOString();
        st.ports[(r * 7) % 200].closed = !st.ports[(r * 7) % 200].closed;
        st.rssBytes += 1024 * 1024;
        sampleRss(st);
        await new Promise((res) => setTimeout(res, 5));
        const t0 = performance.now();
        render();
        writeLog(['poll ' + r], true);
        const t1 = performance.now();
        void document.body.offsetHeight; // style and layout the changes cause
        const t2 = performance.now();
        script.push(t1 - t0);
        total.push(t2 - t0);
      }
      const median = (a) => { const s = [...a].sort((x, y) => x - y); return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2; };
      return { script: median(script), total: median(total), max: Math.max(...total) };
    }, rounds);
    console.log(`${view.padEnd(10)} render pass per poll, median of ${rounds}: script ${times.script.toFixed(2)} ms, ` +
      `with style and layout ${times.total.toFixed(2)} ms (slowest ${times.max.toFixed(2)} ms)`);
    await p.done();
  }
} finally {
  await stopBrowser();
}
