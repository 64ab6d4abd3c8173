// The feature tour in real Chromium against the stand-in bridge: when it starts by itself and
// when not, its steps, keys and endings, where the card goes, and a page storage that throws.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { live, openPage, startBrowser, stopBrowser } from './rig.mjs';

before(startBrowser);
after(stopBrowser);

const KEY = 'ostrand.tour.tray.v1';
const signedIn = (s) => { window.__standin.state = s; };
const signedOut = () => {
  const m = window.__standin;
  m.state = null;
  m.cliStatus = { ...m.cliStatus, loggedIn: false };
  m.localStatus = { loggedIn: false, deviceId: null };
};

// The tour waits two animation frames, which the rig's fake clock hands out as it runs.
const frames = (p) => p.advance(100);

function tour(p) {
  return p.page.evaluate(() => {
    const root = document.querySelectorAll('.tour');
    const card = document.querySelector('.tour-card');
    if (!card) return { overlays: root.length };
    const back = card.querySelector('.tour-back');
    return {
      overlays: root.length,
      label: card.querySelector('.tour-step').textContent,
      title: card.querySelector('.tour-title').textContent,
      back: !back.hidden,
      next: card.querySelector('.tour-next').textContent,
      dots: card.querySelectorAll('.tour-dot').length,
      current: [...card.querySelectorAll('.tour-dot')].findIndex((d) => d.classList.contains('is-current')),
      focused: document.activeElement === card,
    };
  });
}

const stored = (p) => p.page.evaluate((k) => localStorage.getItem(k), KEY);

test('the first signed-in overview starts one tour however often it renders; a finished tour stays finished', async () => {
  const p = await openPage({ hash: '#overview', setup: signedIn, arg: live() });
  // The first poll has rendered the signed-in overview and asked; more renders and starts
  // land within the two frames.
  await p.page.evaluate(() => {
    for (let i = 0; i < 5; i++) render();
    trayTour.maybeStart();
    trayTour.start();
  });
  await p.advance(2000);
  await p.page.evaluate(() => render());
  await frames(p);
  const first = await tour(p);
  assert.deepEqual(first, { overlays: 1, label: '1 of 5', title: 'Your computer, at a glance', back: false,
    next: 'Next', dots: 5, current: 0, focused: true });
  assert.equal(await stored(p), null, 'nothing stored while it runs');

  const seen = [];
  for (let i = 0; i < 4; i++) {
    await p.page.click('.tour-next');
    seen.push(await tour(p));
  }
  assert.deepEqual(seen.map((s) => [s.label, s.title, s.back, s.next, s.current]), [
    ['2 of 5', 'How you connect', true, 'Next', 1],
    ['3 of 5', 'What’s running', true, 'Next', 2],
    ['4 of 5', 'Everything else', true, 'Next', 3],
    ['5 of 5', 'Light or dark', true, 'Done', 4],
  ]);
  await p.page.click('.tour-back');
  assert.equal((await tour(p)).label, '4 of 5');
  await p.page.click('.tour-next');
  await p.page.click('.tour-next'); // "Done"
  assert.deepEqual(await tour(p), { overlays: 0 });
  assert.equal(await stored(p), '1');

  // Later polls and a new window of the same page storage show nothing.
  await p.advance(4000);
  await frames(p);
  assert.deepEqual(await tour(p), { overlays: 0 });
  await p.page.reload();
  await p.settle();
  await p.advance(2000);
  await frames(p);
  assert.deepEqual(await tour(p), { overlays: 0 }, 'after a reload');
  assert.equal(await p.page.evaluate(() => document.getElementById('view-overview').hidden), false);
  await p.done();
});

test('no automatic tour off the signed-in overview: sign-in screen, other views, a stored "1"', async () => {
  const cases = [
    { name: 'signed out', hash: '#overview', setup: signedOut },
    { name: 'sessions view', hash: '#sessions', setup: signedIn, arg: live() },
    { name: 'seen before', hash: '#overview', setup: signedIn, arg: live(), storage: { [KEY]: '1' } },
  ];
  for (const c of cases) {
    const p = await openPage({ hash: c.hash, setup: c.setup, arg: c.arg ?? null, storage: c.storage ?? null });
    await p.advance(2000);
    await frames(p);
    assert.deepEqual(await tour(p), { overlays: 0 }, c.name);
    await p.page.evaluate(() => trayTour.maybeStart());
    await frames(p);
    assert.deepEqual(await tour(p), { overlays: 0 }, c.name + ': asked directly');
    await p.done();
  }
});

test('a replay while signed out goes to the overview and shows only the navigation and appearance steps', async () => {
  const p = await openPage({ hash: '#settings', setup: signedOut, storage: { [KEY]: '1' } });
  await p.advance(2000);
  await p.page.evaluate(() => trayTour.start());
  assert.equal(await p.page.evaluate(() => location.hash), '#overview');
  await frames(p);
  assert.equal(await p.page.evaluate(() => document.getElementById('view-signin').hidden), false, 'the sign-in screen');
  const one = await tour(p);
  assert.deepEqual([one.label, one.title, one.back, one.next, one.dots], ['1 of 2', 'Everything else', false, 'Next', 2]);
  await p.page.click('.tour-next');
  const two = await tour(p);
  assert.deepEqual([two.label, two.title, two.back, two.next, two.current], ['2 of 2', 'Light or dark', true, 'Done', 1]);
  await p.page.click('.tour-next');
  assert.deepEqual(await tour(p), { overlays: 0 });
  await p.done();
});

test('Escape, Skip and a click outside the card end the tour, give the focus back and store "1"', async () => {
  const cases = [
    { name: 'Escape', act: (p) => p.page.keyboard.press('Escape') },
    { name: 'Escape on a later step', act: async (p) => { await p.page.keyboard.press('ArrowRight'); await p.page.keyboard.press('Escape'); } },
    { name: 'Skip', act: (p) => p.page.click('.tour-skip') },
    { name: 'Skip by keyboard', act: async (p) => { await p.page.keyboard.press('Tab'); await p.page.keyboard.press('Enter'); } },
    { name: 'a click on the dimmed page', act: (p) => p.page.mouse.click(880, 600) },
    { name: 'a click in the spotlight', act: async (p) => {
      const r = await p.page.evaluate(() => document.querySelector('.tour-hole').getBoundingClientRect().toJSON());
      await p.page.mouse.click(r.x + 20, r.y + 20);
    } },
  ];
  for (const c of cases) {
    const p = await openPage({ hash: '#overview', setup: signedIn, arg: live(), storage: { [KEY]: '1' } });
    await p.advance(2000);
    await p.page.evaluate(() => {
      localStorage.removeItem('ostrand.tour.tray.v1');
      document.getElementById('btn-toggle').focus();
      window.__clicks = 0;
      document.getElementById('btn-toggle').addEventListener('click', () => window.__clicks++);
      trayTour.start();
    });
    await frames(p);
    assert.equal((await tour(p)).overlays, 1, c.name);
    // A click inside the card (not on a button) leaves it open.
    await p.page.click('.tour-body');
    assert.equal((await tour(p)).overlays, 1, c.name + ': a click in the card');
    await c.act(p);
    const r = await p.page.evaluate(() => ({ focus: document.activeElement.id, clicks: window.__clicks }));
    assert.deepEqual(await tour(p), { overlays: 0 }, c.name);
    assert.deepEqual(r, { focus: 'btn-toggle', clicks: 0 }, c.name + ': focus back, nothing under the overlay pressed');
    assert.equal(await stored(p), '1', c.name);
    await p.done();
  }
});

test('keys: caught before the page sees them, arrows step, Tab and Shift+Tab stay inside the card', async () => {
  const p = await openPage({ hash: '#overview', setup: signedIn, arg: live(), storage: { [KEY]: '1' } });
  await p.advance(2000);
  await p.page.evaluate(() => {
    window.__keys = [];
    document.addEventListener('keydown', (e) => { if (e.key !== 'Shift') window.__keys.push(e.key); }, true);
    trayTour.start();
  });
  await frames(p);
  const focused = () => p.page.evaluate(() => {
    const a = document.activeElement;
    return a.classList.contains('tour-card') ? 'card' : a.textContent;
  });
  const walk = async (keys) => {
    const out = [];
    for (const k of keys) { await p.page.keyboard.press(k); out.push(await focused()); }
    return out;
  };
  // First step: no Back to land on.
  assert.deepEqual(await walk(['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']), ['Skip', 'Next', 'Skip', 'Next', 'Skip']);
  await p.page.keyboard.press('ArrowLeft');
  assert.equal((await tour(p)).label, '1 of 5', 'no step before the first');
  await p.page.keyboard.press('ArrowRight');
  assert.equal((await tour(p)).label, '2 of 5');
  assert.equal(await focused(), 'card', 'each step takes the focus to the card');
  assert.deepEqual(await walk(['Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']), ['Next', 'Back', 'Skip', 'Next']);
  await p.page.keyboard.press('ArrowLeft');
  assert.equal((await tour(p)).label, '1 of 5');
  for (let i = 0; i < 4; i++) await p.page.keyboard.press('ArrowRight');
  assert.equal((await tour(p)).label, '5 of 5');
  await p.page.keyboard.press('ArrowRight'); // on the last step it ends, like "Done"
  assert.deepEqual(await tour(p), { overlays: 0 });
  assert.deepEqual(await p.page.evaluate(() => window.__keys), [], 'the page heard none of the tour\'s keys');
  // Afterwards the keys are the page's again.
  await p.page.keyboard.press('Tab');
  assert.deepEqual(await p.page.evaluate(() => window.__keys), ['Tab']);
  await p.done();
});

// Puts one target where a case wants it (CSSOM: the policy forbids style attributes) and hides
// the others, so the tour has exactly that step.
function pin(c) {
  for (const el of document.querySelectorAll('[data-tour]')) {
    if (el.dataset.tour !== c.target) { el.hidden = true; continue; }
    for (const [k, v] of Object.entries({ position: 'fixed', margin: '0', 'box-sizing': 'border-box', 'min-width': '0', 'min-height': '0', padding: '0',
      overflow: 'hidden', left: c.box[0] + 'px', top: c.box[1] + 'px', width: c.box[2] + 'px', height: c.box[3] + 'px', 'z-index': '1' })) {
      el.style.setProperty(k, v);
    }
  }
}

test('placement: below when it fits, else above, else beside; always 12 px inside the window', async () => {
  // box: the target's left, top, width and height; want: where the card should end up.
  const cases = [
    { name: 'room below', vp: [900, 620], box: [240, 100, 400, 120], want: 'below' },
    { name: 'near the bottom: above', vp: [360, 640], box: [20, 560, 320, 40], want: 'above' },
    { name: 'near the bottom, off to the right: above, pulled in', vp: [360, 640], box: [300, 580, 200, 40], want: 'above' },
    { name: 'tall near the bottom, no room on either side: clamped', vp: [360, 640], box: [20, 100, 320, 520], want: 'beside-left' },
    { name: 'tall at the bottom edge of a small window', vp: [360, 640], box: [40, 20, 300, 610], want: 'beside-left' },
    { name: 'tall on the left of a wide window: beside on the right', vp: [900, 620], box: [30, 40, 240, 560], want: 'beside-right' },
    { name: 'tall on the right of a wide window: beside on the left', vp: [900, 620], box: [560, 4, 320, 600], want: 'beside-left' },
    { name: 'narrower than the card and its margins', vp: [300, 640], box: [10, 590, 280, 30], want: 'above' },
  ];
  for (const c of cases) {
    const p = await openPage({ hash: '#overview', setup: signedIn, arg: live(), storage: { [KEY]: '1' },
      viewport: { width: c.vp[0], height: c.vp[1] } });
    await p.advance(2000);
    await p.page.evaluate(pin, { target: 'hero', box: c.box });
    await p.page.evaluate(() => trayTour.start());
    await frames(p);
    const g = await p.page.evaluate(() => {
      const rect = (s) => document.querySelector(s).getBoundingClientRect().toJSON();
      return { hole: rect('.tour-hole'), ring: rect('.tour-ring'), card: rect('.tour-card'), target: rect('[data-tour="hero"]'),
        label: document.querySelector('.tour-step').textContent };
    });
    const [vw, vh] = c.vp;
    const t = g.target;
    assert.deepEqual([t.x, t.y, t.width, t.height], c.box, c.name + ': the target where the case put it');
    const [x, y, w, h] = [t.x - 8, t.y - 8, t.width + 16, t.height + 16];
    assert.equal(g.label, '1 of 1', c.name);
    assert.deepEqual([g.hole.x, g.hole.y, g.hole.width, g.hole.height], [x, y, w, h], c.name + ': spotlight');
    assert.deepEqual(g.ring, g.hole, c.name + ': ring');
    const { x: cx, y: cy, width: cw, height: ch } = g.card;
    assert.ok(cx >= 12 && cy >= 12 && cx + cw <= vw - 12 && cy + ch <= vh - 12,
      `${c.name}: card ${JSON.stringify(g.card)} 12 px inside ${vw}×${vh}`);
    assert.equal(cw, Math.min(320, vw - 24), c.name + ': width');
    const clampX = (v) => Math.max(12, Math.min(v, vw - 12 - cw));
    const clampY = (v) => Math.max(12, Math.min(v, vh - 12 - ch));
    const want = {
      below: [clampX(x), y + h + 14],
      above: [clampX(x), y - 14 - ch],
      'beside-right': [x + w + 14, clampY(y)],
      'beside-left': [clampX(x - 14 - cw), clampY(y)],
    }[c.want];
    assert.deepEqual([cx, cy], want.map(Math.round), `${c.name}: ${c.want}`);
    // Nothing covers the card: a click in it is its own.
    assert.equal(await p.page.evaluate(({ x, y }) => !!document.elementFromPoint(x, y)?.closest('.tour-card'),
      { x: cx + cw / 2, y: cy + 8 }), true, c.name);
    await p.done();
  }
});

test('the spotlight follows size changes and scrolling, and stays put for a target gone since the start', async () => {
  const p = await openPage({ hash: '#overview', setup: signedIn, arg: live(), storage: { [KEY]: '1' },
    viewport: { width: 900, height: 620 } });
  await p.advance(2000);
  await p.page.evaluate(() => trayTour.start());
  await frames(p);
  const where = () => p.page.evaluate(() => {
    const t = document.querySelector('[data-tour="hero"]').getBoundingClientRect();
    const s = document.querySelector('.tour-hole').getBoundingClientRect();
    return { dx: s.x - t.x, dy: s.y - t.y, dw: s.width - t.width, spot: s.toJSON(), card: document.querySelector('.tour-card').getBoundingClientRect().toJSON() };
  });
  assert.deepEqual((({ dx, dy, dw }) => ({ dx, dy, dw }))(await where()), { dx: -8, dy: -8, dw: 16 });

  await p.page.evaluate(() => { document.getElementById('main').scrollTop = 60; });
  await p.page.waitForFunction(() => Math.abs(document.querySelector('.tour-hole').getBoundingClientRect().y
    - (document.querySelector('[data-tour="hero"]').getBoundingClientRect().y - 8)) < 0.5);
  await p.page.setViewportSize({ width: 700, height: 560 });
  await p.page.waitForFunction(() => Math.abs(document.querySelector('.tour-hole').getBoundingClientRect().width
    - (document.querySelector('[data-tour="hero"]').getBoundingClientRect().width + 16)) < 0.5);

  // The path goes away before its step: the spotlight and card stay on the hero's place.
  const held = await where();
  await p.page.evaluate(() => { document.querySelector('[data-tour="path"]').hidden = true; });
  await p.page.keyboard.press('ArrowRight');
  const after = await where();
  assert.equal((await tour(p)).label, '2 of 5');
  assert.deepEqual([after.spot, after.card], [held.spot, held.card]);
  await p.done();
});

test('with no visible target nothing shows, the memory stays unset, and a later start still works', async () => {
  const p = await openPage({ hash: '#overview', setup: signedIn, arg: live(), storage: { [KEY]: '1' } });
  await p.advance(2000);
  await p.page.evaluate(() => {
    localStorage.removeItem('ostrand.tour.tray.v1');
    for (const el of document.querySelectorAll('[data-tour]')) el.hidden = true;
    trayTour.start();
  });
  await frames(p);
  assert.deepEqual(await tour(p), { overlays: 0 });
  assert.equal(await stored(p), null);
  await p.page.evaluate(() => {
    document.querySelector('[data-tour="theme"]').hidden = false;
    trayTour.start();
  });
  await frames(p);
  assert.equal((await tour(p)).label, '1 of 1');
  await p.done();
});

test('a page storage that throws: no tour by itself, a replay still runs and ends cleanly', async () => {
  const p = await openPage({
    hash: '#overview', arg: live(),
    setup: (s) => {
      window.__standin.state = s;
      const refuse = () => { throw new DOMException('storage is off', 'SecurityError'); };
      Storage.prototype.getItem = refuse;
      Storage.prototype.setItem = refuse;
      Storage.prototype.removeItem = refuse;
    },
  });
  await p.advance(2000);
  await p.page.evaluate(() => { render(); trayTour.maybeStart(); });
  await frames(p);
  assert.deepEqual(await tour(p), { overlays: 0 }, 'counts as seen');
  assert.equal(await p.page.evaluate(() => document.getElementById('view-overview').hidden), false);

  await p.page.evaluate(() => trayTour.start());
  await frames(p);
  assert.equal((await tour(p)).label, '1 of 5');
  await p.page.click('.tour-skip');
  assert.deepEqual(await tour(p), { overlays: 0 });
  await p.page.evaluate(() => trayTour.start());
  await frames(p);
  assert.equal((await tour(p)).overlays, 1, 'replayable again');
  await p.page.keyboard.press('Escape');
  assert.deepEqual(await tour(p), { overlays: 0 });
  await p.done();
});

test('motion: without reduced motion the overlay rises in, the spotlight glides and the card pops in on every step', async () => {
  const cases = [
    { motion: 'no-preference', want: { overlay: 'tour-in', ring: 'tour-glow', card: 'tour-pop', glide: true } },
    { motion: 'reduce', want: { overlay: 'none', ring: 'none', card: 'none', glide: false } },
  ];
  for (const c of cases) {
    // A replay from another view: the overview's entrance plays while the tour starts.
    const p = await openPage({ hash: '#sessions', setup: signedIn, arg: live(), storage: { [KEY]: '1' }, reducedMotion: c.motion });
    await p.advance(2000);
    await p.page.evaluate(() => trayTour.start());
    await frames(p);
    // Once the entrance has played, the spotlight sits on the target where it came to rest.
    await p.page.waitForFunction(() => {
      const t = document.querySelector('[data-tour="hero"]');
      if (t.getAnimations().some((a) => a.playState === 'running')) return false;
      const r = t.getBoundingClientRect();
      const s = document.querySelector('.tour-hole').getBoundingClientRect();
      return Math.abs(s.y - (r.y - 8)) < 0.5 && Math.abs(s.x - (r.x - 8)) < 0.5;
    }, null, { timeout: 5000 });
    await p.page.keyboard.press('ArrowRight');
    const got = await p.page.evaluate(() => {
      const cs = (s) => getComputedStyle(document.querySelector(s));
      return { overlay: cs('.tour').animationName, ring: cs('.tour-ring').animationName, card: cs('.tour-card').animationName,
        glide: cs('.tour-hole').transitionProperty.includes('top') && cs('.tour-card').transitionDuration.startsWith('0.38s') };
    });
    assert.deepEqual(got, c.want, c.motion);
    await p.done();
  }
});
