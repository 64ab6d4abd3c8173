// The sign-in screen (the streamed login run, its output and link button, its guards and
// failures) and the app-mode screen (the editor choice, "Continue" and the stored mode), in real
// Chromium against the stand-in bridge.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { ONLINE, openPage, startBrowser, stopBrowser } from './rig.mjs';

before(startBrowser);
after(stopBrowser);

const CLI_MISSING = 'Setting up Ostrand on this computer (needs an internet connection the first time)… Try again in a moment.';
const LINK_LINE = 'To sign in this computer, open https://ostrand.example/device?code=K7QD-M4XP and approve the code K7QD-M4XP';

// A signed-out computer with the agent down; `spawn` is the scripted answer of cli_spawn.
function signedOut(o) {
  const m = window.__standin;
  m.state = null;
  m.cliStatus = { loggedIn: false, stopped: false, version: '1.2.3', deviceId: null };
  m.localStatus = { loggedIn: false, deviceId: null };
  m.appMode = o.mode === undefined ? null : o.mode;
  m.script.cli_spawn = o.spawn || [{ value: null }];
}

// What the sign-in screen shows.
const signin = (p) => p.page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  const b = $('btn-login');
  const shown = (id) => !!$(id) && $(id).getClientRects().length > 0;
  return {
    button: b.textContent, disabled: b.disabled, output: shown('login-output') ? $('login-output').textContent : null,
    hint: shown('login-hint'), error: shown('signin-error') ? $('signin-error').textContent : null,
    links: document.querySelectorAll('#login-link').length, hash: location.hash,
    view: [...document.querySelectorAll('main > section')].filter((s) => !s.hidden).map((s) => s.id),
  };
});

const press = (p, id) => p.page.evaluate((i) => document.getElementById(i).click(), id);
const emit = (p, event, payload) => p.model(([e, x]) => window.__standin.emit(e, x), [event, payload]);
const lines = async (p, ...ls) => { for (const line of ls) await emit(p, 'cli-output', { stream: 'stdout', line }); await p.settle(); };

test('a login that ends before cli_spawn answers: its end is handled, then the mode screen or the overview', async () => {
  for (const [mode, view] of [[null, 'view-mode'], ['agent', 'view-overview']]) {
    const p = await openPage({ setup: signedOut, arg: { mode, spawn: [{ defer: true }] } });
    assert.deepEqual((await signin(p)).view, ['view-signin']);
    await press(p, 'btn-login');
    await p.settle();
    let s = await signin(p);
    assert.deepEqual([s.button, s.disabled, s.output, s.hint, s.error], ['Waiting for approval…', true, '', true, null]);
    assert.equal((await p.calls('cli_spawn')).length, 1);
    assert.deepEqual((await p.calls('cli_spawn'))[0].args, { args: ['login'] });

    // The run prints its link and ends, all while the spawn request is still out.
    await lines(p, LINK_LINE);
    assert.equal((await signin(p)).links, 1);
    await p.model(() => {  // what the finished login leaves behind
      const m = window.__standin;
      m.localStatus = { loggedIn: true, deviceId: 'dev-new' };
      m.cliStatus = { ...m.cliStatus, loggedIn: true, deviceId: 'dev-new' };
    });
    await p.model(() => { window.__standin.script['api GET /api/state'] = [{ defer: true }]; });
    const before = (await p.calls()).length;
    await emit(p, 'cli-exit', { code: 0 });
    await p.settle();
    s = await signin(p);
    assert.deepEqual([s.button, s.disabled, s.links, s.hash], ['Sign in', false, 0, '#overview']);
    // The status load waits for the poll to end.
    const noIde = (k) => !k.includes('ide');  // the mode screen asks for its editors meanwhile
    assert.deepEqual((await p.calls()).slice(before).map((c) => c.key).filter(noIde), ['api GET /api/state']);
    await p.model(() => window.__standin.settle(1, { reject: 'daemon-down' }));
    await p.settle();
    await p.page.waitForFunction((v) => !document.getElementById(v).hidden, view, { timeout: 5000 });
    // The spawn answer arriving late changes nothing.
    await p.model(() => window.__standin.settle(0, { value: null }));
    await p.settle();
    s = await signin(p);
    assert.deepEqual([s.button, s.disabled, s.output, s.hint, s.error, s.view], ['Sign in', false, null, false, null, [view]]);
    const after = (await p.calls()).slice(before).map((c) => c.key).filter(noIde);
    assert.deepEqual(after.slice(0, 2), ['api GET /api/state', 'local_status'], after.join(', '));
    assert.ok(after.slice(2).includes('api GET /api/manager?only=status'), after.join(', '));
    await p.done();
  }
});

test('pressing "Sign in" while a sign-in runs starts nothing', async () => {
  const p = await openPage({ setup: signedOut, arg: { spawn: [{ defer: true }, { value: null }] } });
  await press(p, 'btn-login');
  await p.settle();
  await press(p, 'btn-login');  // disabled: the press goes nowhere
  // Even a button made pressable again does not start a second run.
  await p.page.evaluate(() => { document.getElementById('btn-login').disabled = false; });
  await press(p, 'btn-login');
  await p.settle();
  await p.model(() => window.__standin.settle(0, { value: null }));
  await p.settle();
  assert.equal((await p.calls('cli_spawn')).length, 1);
  assert.equal((await signin(p)).button, 'Waiting for approval…');
  await p.done();
});

test('the sign-in link: the first word that begins with a link scheme, one button per run', async () => {
  const cases = [
    { lines: ['Open https://a.b/x?c=1 now'], url: 'https://a.b/x?c=1' },
    { lines: ['(https://a.b/x)'], url: null },
    { lines: ['"https://a.b/x"', 'xhttps://a.b/y', 'HTTPS://a.b/z', 'Http://a.b/w'], url: null },
    { lines: ['first http://one.example/a then https://two.example/b', 'again https://three.example/c'], url: 'http://one.example/a' },
    { lines: ['no link yet', 'then https://later.example/x'], url: 'https://later.example/x' },
    { lines: ['go to https://a.b/x. now'], url: 'https://a.b/x.' },
    { lines: ['open\u3000https://wide.example/s\u00a0here'], url: 'https://wide.example/s' },
    { lines: ['\thttps://tab.example/t'], url: 'https://tab.example/t' },
    { lines: ['<b id="pwned">https://a.b/<i>x</i></b>'], url: null },
  ];
  for (const c of cases) {
    const p = await openPage({ setup: signedOut, arg: {} });
    await press(p, 'btn-login');
    await p.settle();
    await lines(p, ...c.lines);
    const s = await signin(p);
    assert.equal(s.output, c.lines.map((l) => l + '\n').join(''), c.lines[0]);
    assert.equal(s.links, c.url === null ? 0 : 1, c.lines[0]);
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#pwned, #login-output *').length), 0);
    if (c.url !== null) {
      // Right after the output box, with the one button.
      assert.equal(await p.page.evaluate(() => document.getElementById('login-output').nextElementSibling.id), 'login-link');
      await p.page.click('#login-link button');
      await p.settle();
      const opened = await p.calls('open_url');
      assert.deepEqual(opened.map((o) => o.args), [{ url: c.url }], c.lines[0]);
      assert.equal(await p.text('#login-link button'), 'Open sign-in page');
    }
    await p.done();
  }
});

test('output: both streams appended as text, the box kept scrolled to its end, a refused link shows nothing', async () => {
  const p = await openPage({ setup: signedOut, arg: {} });
  await p.model(() => { window.__standin.script.open_url = [{ reject: 'That link is not one Ostrand opens.' }]; });
  await press(p, 'btn-login');
  await p.settle();
  await emit(p, 'cli-output', { stream: 'stderr', line: 'warning: slow network' });
  await lines(p, LINK_LINE, ...Array.from({ length: 40 }, (_, i) => `line ${i}`));
  const box = await p.page.evaluate(() => {
    const o = document.getElementById('login-output');
    return { atEnd: o.scrollTop + o.clientHeight >= o.scrollHeight - 1, scrolls: o.scrollHeight > o.clientHeight, first: o.textContent.split('\n')[0] };
  });
  assert.deepEqual(box, { atEnd: true, scrolls: true, first: 'warning: slow network' });
  await p.page.click('#login-link button');
  await p.settle();
  assert.equal((await p.calls('open_url')).length, 1);
  const s = await signin(p);
  assert.equal(s.error, null);
  await p.done();
});

test('a login that exits non-zero keeps its output and says so', async () => {
  for (const code of [1, -1]) {
    const p = await openPage({ setup: signedOut, arg: {} });
    await press(p, 'btn-login');
    await p.settle();
    await lines(p, LINK_LINE, 'The sign-in link expired. Run: ostrand login');
    await emit(p, 'cli-exit', { code });
    await p.settle();
    const s = await signin(p);
    assert.deepEqual(s, {
      button: 'Sign in', disabled: false, output: LINK_LINE + '\nThe sign-in link expired. Run: ostrand login\n', hint: true,
      error: `Sign-in didn't finish (exit code ${code}). Check the output below and try again.`, links: 0, hash: '', view: ['view-signin'],
    });
    // A new attempt starts clean.
    await p.model(() => { window.__standin.script.cli_spawn = [{ value: null }]; });
    await press(p, 'btn-login');
    await p.settle();
    const again = await signin(p);
    assert.deepEqual([again.output, again.error, again.disabled], ['', null, true]);
    await p.done();
  }
});

test('a run that cannot start: its failure, the output hidden, the button ready again', async () => {
  const cases = [
    ['cli-missing', CLI_MISSING],
    ['node-missing', "Node.js wasn't found. Quit and reopen Ostrand to set it up again."],
    ['No such file or directory (os error 2)', 'No such file or directory (os error 2)'],
  ];
  for (const [refusal, text] of cases) {
    const p = await openPage({ setup: signedOut, arg: { spawn: [{ reject: refusal }] } });
    await press(p, 'btn-login');
    await p.settle();
    const s = await signin(p);
    assert.deepEqual([s.button, s.disabled, s.output, s.error, s.links], ['Sign in', false, null, text, 0], refusal);
    await p.done();
  }
});

test('run events while no sign-in runs are left alone', async () => {
  const p = await openPage({ setup: signedOut, arg: {} });
  const before = await signin(p);
  await lines(p, 'Updating… https://a.b/notes');
  await emit(p, 'cli-exit', { code: 0 });
  await emit(p, 'cli-exit', { code: 3 });
  await p.settle();
  assert.deepEqual(await signin(p), before);
  assert.equal(await p.page.evaluate(() => document.getElementById('login-output').textContent), '');
  await p.done();
});

// ---- The mode screen ----

function freshInstall(o) {
  const m = window.__standin;
  m.appMode = null;
  if (o.manager !== undefined) m.script['api GET /api/manager?only=ide'] = [o.manager];
  if (o.json !== undefined) m.cliTable['["ide","--json"]'] = o.json;
  for (const [k, v] of Object.entries(o.cli || {})) m.cliTable[k] = v;
  m.script.app_mode_set = o.modeSet || [{ value: null }];
}

const ideJson = (ides) => ({ code: 0, stdout: JSON.stringify({ ides }), stderr: '' });

const cards = (p) => p.page.evaluate(() => [...document.querySelectorAll('#mode-ides input[name="ide-pick"]')].map((i) => ({
  value: i.value, checked: i.checked,
  title: document.getElementById(i.getAttribute('aria-labelledby')).textContent,
  hint: document.getElementById(i.getAttribute('aria-describedby')).textContent,
})));

const IMPORT = 'Bring your settings and extensions from this computer.';
const FRESH = 'Download VS Code and start clean, with your Ostrand account settings.';

test('the editor choice: editors with a user folder, not the agent\'s own tool, then a fresh VS Code', async () => {
  const A = { name: 'VS Code', userDir: '/home/ana/.config/Code' };
  const cases = [
    { name: 'manager list', arg: { manager: { value: { ide: { ides: [A, { name: 'Ostrand CLI', userDir: '/x' }, { name: 'B' }] } } } },
      want: [{ value: 'VS Code', checked: true, title: 'VS Code', hint: IMPORT }, { value: '', checked: false, title: 'Fresh VS Code', hint: FRESH }],
      asked: ['api GET /api/manager?only=ide'] },
    { name: 'managerInfo fails', arg: { manager: { reject: 'daemon-down' }, json: ideJson([A, { name: 'Cursor', userDir: '/c' }]) },
      want: [{ value: 'VS Code', checked: true, title: 'VS Code', hint: IMPORT }, { value: 'Cursor', checked: false, title: 'Cursor', hint: IMPORT },
        { value: '', checked: false, title: 'Fresh VS Code', hint: FRESH }],
      asked: ['api GET /api/manager?only=ide', 'cli ide --json'] },
    { name: 'ide still being probed', arg: { manager: { value: { ide: null } }, json: ideJson([{ name: 'Codium', userDir: '' }]) },
      want: [{ value: '', checked: true, title: 'Fresh VS Code', hint: FRESH }],
      asked: ['api GET /api/manager?only=ide', 'cli ide --json'] },
    { name: 'no list at all', arg: { manager: { reject: 'daemon-down' }, json: { code: 1, stdout: '', stderr: 'ide probe failed' } },
      want: [{ value: '', checked: true, title: 'Fresh VS Code', hint: FRESH }],
      asked: ['api GET /api/manager?only=ide', 'cli ide --json'] },
    { name: 'odd entries', arg: { manager: { value: { ide: { ides: [null, 'x', { name: '', userDir: '/e' }, { name: 7, userDir: '/n' },
      { name: '<img src=x id=pwned>', userDir: '/h' }] } } } },
      want: [{ value: '<img src=x id=pwned>', checked: true, title: '<img src=x id=pwned>', hint: IMPORT },
        { value: '', checked: false, title: 'Fresh VS Code', hint: FRESH }],
      asked: ['api GET /api/manager?only=ide'] },
  ];
  for (const c of cases) {
    const p = await openPage({ setup: freshInstall, arg: c.arg });
    assert.equal(await p.visible('view-mode'), true, c.name);
    assert.deepEqual(await cards(p), c.want, c.name);
    assert.equal(await p.page.evaluate(() => document.querySelector('#mode-ides legend').textContent), 'Editor setup');
    assert.equal(await p.page.evaluate(() => document.getElementById('pwned')), null);
    // Asked for once per page, whatever the polls do.
    await p.advance(6000);
    const asked = (await p.calls()).map((x) => x.key).filter((k) => k.startsWith('api GET /api/manager?only=ide') || k === 'cli ide --json');
    assert.deepEqual(asked, c.asked, c.name);
    await p.done();
  }
});

test('the mode screen at load: "Desktop app" chosen, the editor choice still being looked for', async () => {
  const p = await openPage({ setup: freshInstall, arg: { manager: { defer: true } } });
  const got = await p.page.evaluate(() => ({
    modes: [...document.querySelectorAll('input[name="mode-pick"]')].map((i) => [i.value, i.checked]),
    ides: document.getElementById('mode-ides').textContent.trim(),
  }));
  assert.deepEqual(got, { modes: [['full', true], ['agent', false]], ides: 'Looking for editors on this computer…' });
  await p.done();
});

test('"Continue": the editor step, then the mode, then the address and the editor', async () => {
  const two = { value: { ide: { ides: [{ name: 'VS Code', userDir: '/c' }] } } };
  const none = { value: { ide: { ides: [] } } };
  const cases = [
    { name: 'agent + fresh', arg: { manager: none }, pick: 'agent', ide: '',
      calls: ['cli ide --download', 'app_mode_set agent'], hash: '#overview', view: 'view-overview', error: null, mode: 'agent' },
    { name: 'full + editor', arg: { manager: two }, pick: 'full', ide: 'VS Code',
      calls: ['cli ide --import VS Code', 'app_mode_set full', 'open_editor'], hash: '#overview', view: 'view-overview', error: null, mode: 'full' },
    { name: 'full + fresh', arg: { manager: two }, pick: 'full', ide: '',
      calls: ['cli ide --download', 'app_mode_set full', 'open_editor'], hash: '#overview', view: 'view-overview', error: null, mode: 'full' },
    { name: 'import fails', arg: { manager: two, cli: { '["ide","--import","VS Code"]': { code: 1, stdout: '', stderr: 'VS Code settings unreadable\n' } } },
      pick: 'full', ide: 'VS Code', calls: ['cli ide --import VS Code'], hash: '', view: 'view-mode', error: 'VS Code settings unreadable', mode: null },
    { name: 'download fails silently', arg: { manager: none, cli: { '["ide","--download"]': { code: 4, stdout: '', stderr: '' } } },
      pick: 'agent', ide: '', calls: ['cli ide --download'], hash: '', view: 'view-mode', error: 'ostrand ide exited with code 4', mode: null },
    { name: 'before the list is filled', arg: { manager: { defer: true } }, pick: 'agent', ide: null,
      calls: ['app_mode_set agent'], hash: '#overview', view: 'view-overview', error: null, mode: 'agent' },
    { name: 'app_mode_set fails', arg: { manager: none, modeSet: [{ reject: 'could not save tray.json: disk full' }] }, pick: 'full', ide: '',
      calls: ['cli ide --download', 'app_mode_set full'], hash: '', view: 'view-mode', error: 'could not save tray.json: disk full', mode: null },
  ];
  for (const c of cases) {
    const p = await openPage({ setup: freshInstall, arg: c.arg });
    await p.page.check(`input[name="mode-pick"][value="${c.pick}"]`);
    if (c.ide !== null) await p.page.check(`input[name="ide-pick"][value="${c.ide}"]`);
    const before = (await p.calls()).length;
    await press(p, 'btn-mode');
    await p.settle();
    const calls = (await p.calls()).slice(before)
      .filter((x) => x.key.startsWith('cli ide') || x.name === 'app_mode_set' || x.name === 'open_editor')
      .map((x) => (x.name === 'app_mode_set' ? 'app_mode_set ' + x.args.mode : x.key));
    assert.deepEqual(calls, c.calls, c.name);
    await p.page.waitForFunction((v) => !document.getElementById(v).hidden, c.view, { timeout: 5000 });
    const got = await p.page.evaluate(() => {
      const e = document.getElementById('mode-error');
      return { hash: location.hash, error: e.hidden ? null : e.textContent, button: document.getElementById('btn-mode').textContent,
        disabled: document.getElementById('btn-mode').disabled };
    });
    assert.deepEqual(got, { hash: c.hash, error: c.error, button: 'Continue', disabled: false }, c.name);
    await p.done();
  }
});

test('"Continue" holds its button while the editor is set up, and runs once however often it is pressed', async () => {
  const p = await openPage({ setup: freshInstall, arg: { manager: { value: { ide: { ides: [] } } } } });
  await p.model(() => { window.__standin.script['cli ide --download'] = [{ defer: true }]; });
  await press(p, 'btn-mode');
  await p.settle();
  const during = await p.page.evaluate(() => {
    const b = document.getElementById('btn-mode');
    return [b.textContent, b.disabled, b.getAttribute('aria-busy')];
  });
  assert.deepEqual(during, ['Setting up your editor…', true, 'true']);
  await p.page.evaluate(() => { document.getElementById('btn-mode').disabled = false; });
  await press(p, 'btn-mode');
  await p.model(() => window.__standin.settle(0, { value: { code: 0, stdout: '', stderr: '' } }));
  await p.settle();
  assert.equal((await p.calls('cli ide --download')).length, 1);
  assert.equal((await p.calls('app_mode_set')).length, 1);
  assert.equal((await p.calls('open_editor')).length, 1);
  await p.done();
});

test('setMode and the settings radios: none checked while the mode is unchosen, the stored mode afterwards', async () => {
  const p = await openPage({
    setup: (s) => {
      const m = window.__standin;
      m.state = s;
      m.appMode = null;
      m.script.app_mode_set = [{ value: null }, { reject: 'cli-missing' }];
    },
    arg: ONLINE, hash: '#settings',
  });
  const radios = () => p.page.evaluate(() => [...document.querySelectorAll('input[name="mode-setting"]')].map((r) => r.checked));
  await p.advance(2000);
  assert.deepEqual(await radios(), [false, false]);

  assert.equal(await p.page.evaluate(() => later.setMode === window.setMode && later.renderMode === window.renderMode), true);
  assert.equal(await p.page.evaluate(() => window.setMode('full', 'appmode-error')), true);
  assert.deepEqual(await radios(), [true, false]);
  assert.deepEqual((await p.calls('app_mode_set')).map((c) => c.args), [{ mode: 'full' }]);

  assert.equal(await p.page.evaluate(() => window.setMode('agent', 'appmode-error')), false);
  assert.deepEqual(await radios(), [true, false]);
  assert.equal(await p.text('#appmode-error'), CLI_MISSING);
  assert.equal(await p.visible('appmode-error'), true);
  await p.done();
});
