// Settings → Account and Diagnostics, and the uninstall dialog, in real Chromium against the
// stand-in bridge: the security number, the checks table, the order of the uninstall runs, every
// state of the dialog's buttons and of Escape, sign-out and unlink, and hostile agent text.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { ONLINE, openPage, startBrowser, stopBrowser } from './rig.mjs';

before(startBrowser);
after(stopBrowser);

const NUMBER = Array.from({ length: 12 }, (_, i) => String(10000 + i * 7331).padStart(5, '0')).join(' ');
const HOSTILE = '<img src=x onerror="window.__pwned=1"><b>bold</b>';

// The page at Settings, on the given tab, with the agent signed in and up unless told otherwise;
// `table` holds run results by argument list, `script` one-off answers by call key.
async function settings({ tab = 'account', state = ONLINE, loggedIn = true, table = {}, script = {} } = {}) {
  return openPage({
    hash: '#settings',
    storage: { settingsTab: tab },
    setup: ({ state, loggedIn, table, script }) => {
      const m = window.__standin;
      m.state = state;
      m.cliStatus = { ...m.cliStatus, loggedIn };
      m.localStatus = { loggedIn, deviceId: loggedIn ? 'dev-local' : null };
      Object.assign(m.cliTable, table);
      Object.assign(m.script, script);
      // Like the agent: once a sign-out, unlink or uninstall run succeeded it stops answering
      // and this computer reads as signed out.
      const gone = () => m.calls.some((c) => c.name === 'cli' && ['logout', 'unlink', 'uninstall'].includes(c.args.args[0])
        && (m.cliTable[JSON.stringify(c.args.args)]?.code ?? 0) === 0 && !c.failed);
      let up = m.state;
      let local = m.localStatus;
      Object.defineProperty(m, 'state', { get: () => (gone() ? null : up), set: (v) => { up = v; } });
      let status = m.cliStatus;
      Object.defineProperty(m, 'cliStatus', { get: () => (gone() ? { ...status, loggedIn: false } : status), set: (v) => { status = v; } });
      Object.defineProperty(m, 'localStatus', { get: () => (gone() ? { loggedIn: false, deviceId: null } : local), set: (v) => { local = v; } });
    },
    arg: { state, loggedIn, table, script },
  });
}

const cliCalls = async (p) => (await p.calls()).filter((c) => c.name === 'cli').map((c) => c.args.args);
const focused = (p) => p.page.evaluate(() => document.activeElement && (document.activeElement.id || document.activeElement.tagName));
const shown = (p, ids) => p.page.evaluate((ids) => Object.fromEntries(ids.map((id) => {
  const e = document.getElementById(id);
  return [id, !!e && e.getClientRects().length > 0];
})), ids);
const noElementFrom = (p) => p.page.evaluate(() => ({ img: document.querySelectorAll('img[src="x"]').length, b: document.querySelectorAll('b').length, pwned: window.__pwned === 1 }));

// ---- Security number ---------------------------------------------------------------------------

test('security number: only twelve five-digit groups show, a problem shows alone', async () => {
  const cases = [
    { name: 'twelve groups', text: NUMBER, groups: 12, panel: true },
    { name: 'eleven groups', text: NUMBER.slice(0, -6), groups: 0, panel: false },
    { name: 'a double blank', text: NUMBER.replace(' ', '  '), groups: 0, panel: false },
    { name: 'a trailing word', text: NUMBER + ' ok', groups: 0, panel: false },
    { name: 'a leading blank (a text at hand is taken as it is)', text: ' ' + NUMBER, groups: 0, panel: false },
    { name: 'six-digit group', text: NUMBER.replace(/^\d{5}/, '123456'), groups: 0, panel: false },
    { name: 'empty', text: '', groups: 0, panel: false },
    { name: 'problem alone', text: '', problem: 'Encryption keys changed on the server.', groups: 0, panel: true },
    { name: 'number and problem', text: NUMBER, problem: 'Key rotation pending.', groups: 12, panel: true },
  ];
  const p = await settings();
  for (const c of cases) {
    const got = await p.page.evaluate(async (c) => {
      S.cliStatus = { ...S.cliStatus, e2eProblem: c.problem };
      await later.loadSecurity(c.text);
      const box = document.getElementById('e2e-fingerprint');
      const seen = (id) => document.getElementById(id).getClientRects().length > 0;
      return {
        groups: box.children.length, texts: [...box.children].map((g) => g.textContent).join(' '),
        label: box.getAttribute('aria-label'), panel: seen('security-panel'), number: seen('e2e-number'),
        problem: seen('e2e-problem') ? document.getElementById('e2e-problem').textContent : null,
      };
    }, c);
    assert.equal(got.groups, c.groups, c.name);
    assert.equal(got.panel, c.panel, c.name + ': panel');
    assert.equal(got.number, c.groups === 12, c.name + ': number block');
    assert.equal(got.label, c.groups === 12 ? 'Security number: ' + c.text : '', c.name + ': label');
    if (c.groups) assert.equal(got.texts, c.text, c.name);
    assert.equal(got.problem, c.problem ?? null, c.name + ': problem');
  }
  await p.done();
});

test('security number from the command line: trimmed output, a failed run hides it', async () => {
  const p = await settings({ table: { '["e2e","fingerprint"]': { code: 0, stdout: '\n' + NUMBER + '\n', stderr: '' } } });
  // loadSettings hands in no "e2eFingerprint" (the stand-in's answer lacks it), so the run is asked.
  assert.deepEqual((await cliCalls(p)).filter((a) => a[0] === 'e2e'), [['e2e', 'fingerprint']]);
  assert.deepEqual(await shown(p, ['security-panel', 'e2e-number']), { 'security-panel': true, 'e2e-number': true });
  await p.model(() => { window.__standin.cliTable['["e2e","fingerprint"]'] = { code: 1, stdout: '', stderr: 'not set up' }; });
  await p.page.evaluate(() => later.loadSecurity(null));
  assert.deepEqual(await shown(p, ['security-panel', 'e2e-number']), { 'security-panel': false, 'e2e-number': false });
  await p.done();
});

// ---- Diagnostics -------------------------------------------------------------------------------

test('checks: a report after noise and exit 1 fills the table; output without one keeps it', async () => {
  const report = { checks: [
    { name: 'Signed in', ok: true, detail: 'Device d3v1ce' },
    { name: 'Boot service', ok: false, detail: 'Not installed (run: ostrand service install)' },
    { name: 'Editor', ok: true },
  ] };
  const p = await settings({ tab: 'diagnostics' });
  assert.deepEqual(await shown(p, ['doctor-wrap', 'doctor-error']), { 'doctor-wrap': false, 'doctor-error': false });
  await p.model((r) => { window.__standin.cliTable['["doctor","--json"]'] = { code: 1, stdout: 'checking…\n' + JSON.stringify(r), stderr: '' }; }, report);
  await p.page.click('#btn-doctor');
  await p.settle();
  const table = () => p.page.evaluate(() => [...document.querySelectorAll('#doctor-body tr')].map((tr) => [...tr.cells].map((td) => td.textContent + (td.className === 'ok' || td.className === 'bad' ? ':' + td.className : ''))));
  const want = [
    ['Signed in', '✓ Pass:ok', 'Device d3v1ce'],
    ['Boot service', '✗ Fail:bad', 'Not installed (run: ostrand service install)'],
    ['Editor', '✓ Pass:ok', ''],
  ];
  assert.deepEqual(await table(), want);
  assert.deepEqual(await shown(p, ['doctor-wrap', 'doctor-error']), { 'doctor-wrap': true, 'doctor-error': false });
  assert.equal(await p.text('#btn-doctor'), 'Run checks');

  // No "{" at all: the failure shows, the earlier table stays as it was.
  await p.model(() => { window.__standin.cliTable['["doctor","--json"]'] = { code: 2, stdout: 'doctor crashed', stderr: 'boom: no report' }; });
  await p.page.click('#btn-doctor');
  await p.settle();
  assert.equal(await p.text('#doctor-error'), 'boom: no report');
  assert.deepEqual(await table(), want);
  assert.deepEqual(await shown(p, ['doctor-wrap', 'doctor-error']), { 'doctor-wrap': true, 'doctor-error': true });

  // A run that never started shows its page text; a report without checks is an empty table.
  await p.model(() => { window.__standin.script['cli doctor --json'] = [{ reject: 'cli-missing' }]; });
  await p.page.click('#btn-doctor');
  await p.settle();
  assert.match(await p.text('#doctor-error'), /^Setting up Ostrand on this computer/);
  await p.model(() => { window.__standin.cliTable['["doctor","--json"]'] = { code: 0, stdout: '{}', stderr: '' }; });
  await p.page.click('#btn-doctor');
  await p.settle();
  assert.deepEqual(await table(), []);
  assert.deepEqual(await shown(p, ['doctor-error']), { 'doctor-error': false });
  await p.done();
});

// ---- Uninstall ---------------------------------------------------------------------------------

const UNINSTALL_BUTTONS = ['btn-uninstall-no', 'btn-uninstall-yes', 'btn-uninstall-finish'];

test('uninstall: the runs and their order, by sign-in state and the two boxes', async () => {
  const ok = { code: 0, stdout: 'done', stderr: '' };
  const cases = [
    { name: 'signed in, defaults', loggedIn: true, want: [['unlink'], ['uninstall', '--keep-data']], done: true },
    { name: 'VS Code server box', loggedIn: true, vscode: true, want: [['unlink'], ['uninstall', '--yes']], done: true },
    { name: 'unlink box cleared', loggedIn: true, unlink: false, want: [['uninstall', '--keep-data']], done: true },
    { name: 'signed out', loggedIn: false, row: false, want: [['uninstall', '--keep-data']], done: true },
    { name: 'signed in while open (a poll), row never shown', loggedIn: false, row: false, signInWhileOpen: true,
      want: [['uninstall', '--keep-data']], done: true },
    { name: 'unlink fails', loggedIn: true, table: { '["unlink"]': { code: 1, stdout: '', stderr: 'service unreachable' } },
      want: [['unlink']], done: false, error: 'Uninstall stopped — details below. You can try again.', output: 'service unreachable' },
    { name: 'uninstall fails after unlink', loggedIn: true,
      table: { '["unlink"]': { code: 0, stdout: 'Signed out.', stderr: 'still listed' }, '["uninstall","--keep-data"]': { code: 4, stdout: 'Stopping…', stderr: 'permission denied' } },
      want: [['unlink'], ['uninstall', '--keep-data']], done: false,
      error: 'Uninstall stopped — details below. You can try again.', output: 'Signed out.\nstill listed\n\nStopping…\npermission denied' },
    { name: 'uninstall never starts', loggedIn: false, row: false, reject: 'node-missing',
      want: [], done: false, output: "Node.js wasn't found. Quit and reopen Ostrand to set it up again." },
  ];
  for (const c of cases) {
    const p = await settings({
      loggedIn: c.loggedIn, state: c.loggedIn ? ONLINE : null, table: c.table,
      script: c.reject ? { 'cli uninstall --keep-data': [{ reject: c.reject }] } : {},
    });
    const before = (await cliCalls(p)).length;
    await p.page.click('#btn-uninstall');
    assert.equal(await p.page.evaluate(() => document.getElementById('uninstall-dialog').open), true, c.name);
    assert.equal(await focused(p), 'btn-uninstall-no', c.name + ': Cancel focused at open');
    assert.equal((await shown(p, ['uninstall-unlink-row']))['uninstall-unlink-row'], c.row !== false, c.name + ': unlink row');
    assert.deepEqual(await p.page.evaluate(() => [document.getElementById('uninstall-unlink').checked, document.getElementById('uninstall-vscode').checked]), [true, false]);
    if (c.vscode) await p.page.check('#uninstall-vscode');
    if (c.unlink === false) await p.page.uncheck('#uninstall-unlink');
    if (c.signInWhileOpen) {
      await p.model((s) => { const m = window.__standin; m.state = s; m.localStatus = { loggedIn: true, deviceId: 'x' }; m.cliStatus = { ...m.cliStatus, loggedIn: true }; }, ONLINE);
      await p.advance(2100);
      assert.equal(await p.page.evaluate(() => S.loggedIn), true, c.name + ': the poll signed the page in');
    }
    await p.page.click('#btn-uninstall-yes');
    await p.settle();
    const runs = (await cliCalls(p)).slice(before).filter((a) => a[0] === 'unlink' || a[0] === 'uninstall');
    const tried = c.reject ? [['uninstall', '--keep-data']] : c.want;
    assert.deepEqual(runs, tried, c.name + ': runs');
    const buttons = await shown(p, [...UNINSTALL_BUTTONS, 'uninstall-ask', 'uninstall-done', 'uninstall-error', 'uninstall-output']);
    assert.deepEqual([buttons['btn-uninstall-no'], buttons['btn-uninstall-yes'], buttons['btn-uninstall-finish']],
      c.done ? [false, false, true] : [true, true, false], c.name + ': buttons');
    assert.equal(buttons['uninstall-ask'], !c.done, c.name + ': question');
    assert.equal(buttons['uninstall-done'], c.done, c.name + ': done text');
    if (c.done) {
      assert.equal(await focused(p), 'btn-uninstall-finish', c.name + ': Finish focused');
      assert.equal(await p.page.evaluate(() => S.loggedIn), false, c.name + ': signed out');
    } else {
      assert.equal(await p.text('#uninstall-error'), 'Uninstall stopped — details below. You can try again.', c.name);
      assert.equal(await p.text('#uninstall-output'), c.output, c.name + ': output');
      assert.equal(await p.page.evaluate(() => document.getElementById('btn-uninstall-no').disabled), false);
      // The run is over and Cancel is back: Escape closes the dialog, and the focus goes home.
      await p.page.keyboard.press('Escape');
      assert.equal(await p.page.evaluate(() => document.getElementById('uninstall-dialog').open), false, c.name + ': Escape closes');
      assert.equal(await focused(p), 'btn-uninstall', c.name + ': focus back on Uninstall…');
    }
    await p.done();
  }
});

test('uninstall: Cancel and Escape are refused while a step runs and after success', async () => {
  const p = await settings({ script: { 'cli uninstall --keep-data': [{ defer: true }] } });
  await p.page.click('#btn-uninstall');
  await p.page.click('#btn-uninstall-yes');
  await p.settle();
  const state = () => p.page.evaluate(() => ({
    open: document.getElementById('uninstall-dialog').open,
    cancelDisabled: document.getElementById('btn-uninstall-no').disabled,
    yes: document.getElementById('btn-uninstall-yes').textContent,
    boxes: ['uninstall-unlink', 'uninstall-vscode'].map((id) => document.getElementById(id).disabled),
  }));
  assert.deepEqual(await state(), { open: true, cancelDisabled: true, yes: 'Uninstalling…', boxes: [true, true] });
  for (let i = 0; i < 2; i++) await p.page.keyboard.press('Escape');
  await p.page.evaluate(() => document.getElementById('btn-uninstall-no').click());
  assert.deepEqual(await state(), { open: true, cancelDisabled: true, yes: 'Uninstalling…', boxes: [true, true] });

  await p.model(() => window.__standin.settle(0, { value: { code: 0, stdout: 'Removed.', stderr: '' } }));
  await p.settle();
  assert.equal(await focused(p), 'btn-uninstall-finish');
  // Two presses in a row: a browser closes a dialog on the second one unless the key is refused.
  await p.page.keyboard.press('Escape');
  await p.page.keyboard.press('Escape');
  await p.page.keyboard.press('Escape');
  const after = await shown(p, UNINSTALL_BUTTONS);
  assert.equal((await state()).open, true, 'still open after Escapes');
  assert.deepEqual(after, { 'btn-uninstall-no': false, 'btn-uninstall-yes': false, 'btn-uninstall-finish': true });
  assert.equal(await focused(p), 'btn-uninstall-finish');
  assert.equal(await p.text('#uninstall-output'), 'Removed.');
  await p.done();
});

test('uninstall: Finish calls remove_app; a refusal brings Close and its text; reopening resets', async () => {
  const refusal = "This copy of the app wasn't installed by the Ostrand installer — delete it yourself.";
  const p = await settings({ script: { remove_app: [{ defer: true }] } });
  await p.page.click('#btn-uninstall');
  await p.page.check('#uninstall-vscode');
  await p.page.click('#btn-uninstall-yes');
  await p.settle();
  await p.page.click('#btn-uninstall-finish');
  await p.settle();
  assert.equal(await p.text('#btn-uninstall-finish'), 'Removing the app…');
  await p.page.keyboard.press('Escape');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.evaluate(() => document.getElementById('uninstall-dialog').open), true, 'no Escape while removing');
  await p.model((t) => window.__standin.settle(0, { reject: t }), refusal);
  await p.settle();
  assert.deepEqual((await p.calls('remove_app')).length, 1);
  assert.equal(await p.text('#uninstall-error'), refusal);
  assert.equal(await p.text('#btn-uninstall-no'), 'Close');
  assert.deepEqual(await shown(p, UNINSTALL_BUTTONS), { 'btn-uninstall-no': true, 'btn-uninstall-yes': false, 'btn-uninstall-finish': true });
  assert.equal(await p.text('#btn-uninstall-finish'), 'Finish');
  assert.equal(await focused(p), 'btn-uninstall-no');

  // Close works by Escape now; reopening starts from the question with fresh choices.
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.evaluate(() => document.getElementById('uninstall-dialog').open), false);
  await p.page.click('#btn-uninstall');
  const fresh = await p.page.evaluate(() => ({
    cancel: document.getElementById('btn-uninstall-no').textContent,
    vscode: document.getElementById('uninstall-vscode').checked,
    error: document.getElementById('uninstall-error').hidden,
    output: document.getElementById('uninstall-output').hidden,
  }));
  assert.deepEqual(fresh, { cancel: 'Cancel', vscode: false, error: true, output: true });
  assert.deepEqual(await shown(p, [...UNINSTALL_BUTTONS, 'uninstall-ask', 'uninstall-done', 'uninstall-unlink-row']), {
    'btn-uninstall-no': true, 'btn-uninstall-yes': true, 'btn-uninstall-finish': false,
    'uninstall-ask': true, 'uninstall-done': false, 'uninstall-unlink-row': false,
  });
  await p.page.click('#btn-uninstall-no');
  assert.equal(await p.page.evaluate(() => document.getElementById('uninstall-dialog').open), false);
  assert.equal(await focused(p), 'btn-uninstall');
  await p.done();
});

// ---- Sign out and unlink -----------------------------------------------------------------------

test('confirmation rows: the trigger hides, Cancel takes the focus and gives it back', async () => {
  const p = await settings();
  for (const [name, trigger] of [['signout', 'Sign out'], ['unlink', 'Unlink this computer']]) {
    await p.page.click(`#btn-${name}`);
    assert.deepEqual(await shown(p, [`btn-${name}`, `${name}-confirm`]), { [`btn-${name}`]: false, [`${name}-confirm`]: true }, name);
    assert.equal(await focused(p), `btn-${name}-no`, name);
    // Never two buttons with the same text at once.
    const texts = await p.page.evaluate(() => [...document.querySelectorAll('#tab-account button')].filter((b) => b.getClientRects().length).map((b) => b.textContent));
    assert.equal(new Set(texts).size, texts.length, name + ': ' + texts.join(', '));
    await p.page.click(`#btn-${name}-no`);
    assert.deepEqual(await shown(p, [`btn-${name}`, `${name}-confirm`]), { [`btn-${name}`]: true, [`${name}-confirm`]: false }, name);
    assert.equal(await focused(p), `btn-${name}`, name);
    assert.equal(await p.text(`#btn-${name}`), trigger);
  }
  assert.equal(await p.page.evaluate(() => document.getElementById('unlink-confirm').getAttribute('aria-labelledby')), 'unlink-question');
  await p.done();
});

test('sign out and unlink: success lands on the sign-in screen and stays; failure keeps the row', async () => {
  const cases = [
    { name: 'sign out', open: 'signout', yes: 'btn-signout-yes', busy: 'Signing out…', args: ['logout'],
      result: { code: 0, stdout: 'Signed out.', stderr: '' }, ok: true, error: null },
    { name: 'unlink with a warning', open: 'unlink', yes: 'btn-unlink-yes', busy: 'Removing…', args: ['unlink'],
      result: { code: 0, stdout: 'Signed out.', stderr: '  Warning: still listed in your devices.\n' }, ok: true, error: 'Warning: still listed in your devices.' },
    { name: 'unlink without a warning', open: 'unlink', yes: 'btn-unlink-yes', busy: 'Removing…', args: ['unlink'],
      result: { code: 0, stdout: 'Signed out.', stderr: '' }, ok: true, error: null },
    { name: 'sign out fails', open: 'signout', yes: 'btn-signout-yes', busy: 'Signing out…', args: ['logout'],
      result: { code: 1, stdout: '', stderr: 'could not reach the keychain' }, ok: false, error: 'could not reach the keychain' },
    { name: 'unlink never starts', open: 'unlink', yes: 'btn-unlink-yes', busy: 'Removing…', args: ['unlink'],
      reject: 'cli-missing', ok: false, error: 'Setting up Ostrand on this computer (needs an internet connection the first time)… Try again in a moment.' },
  ];
  for (const c of cases) {
    const key = 'cli ' + c.args.join(' ');
    // The table tells this suite's agent whether the run took effect; the script answers the call.
    const p = await settings({
      table: { [JSON.stringify(c.args)]: c.result || { code: 1, stdout: '', stderr: '' } },
      script: { [key]: [c.reject ? { reject: c.reject } : { defer: true }] },
    });
    await p.page.evaluate(() => { document.getElementById('account-error').textContent = 'old'; document.getElementById('account-error').hidden = false; });
    await p.page.click(`#btn-${c.open}`);
    await p.page.click(`#${c.yes}`);
    await p.settle();
    if (!c.reject) {
      assert.equal(await p.text(`#${c.yes}`), c.busy, c.name);
      await p.model((r) => window.__standin.settle(0, { value: r }), c.result);
      await p.settle();
    }
    const after = await p.page.evaluate(() => ({
      hash: location.hash, loggedIn: S.loggedIn,
      signin: document.getElementById('view-signin').hidden === false,
      settings: document.getElementById('view-settings').hidden === false,
    }));
    const error = await p.page.evaluate(() => { const e = document.getElementById('account-error'); return e.hidden ? null : e.textContent; });
    assert.equal(error, c.error, c.name + ': account-error');
    const calls = await p.calls();
    const at = calls.findIndex((x) => x.key === key);
    assert.ok(at >= 0 && calls.slice(at + 1).some((x) => x.key === 'api GET /api/state'), c.name + ': a poll after the run');
    if (c.ok) {
      assert.deepEqual(after, { hash: '#overview', loggedIn: false, signin: true, settings: false }, c.name);
      // Later polls keep the sign-in screen: the agent no longer answers for this computer.
      await p.advance(2100);
      await p.advance(2100);
      assert.equal(await p.visible('view-signin'), true, c.name + ': still signing in after polls');
      assert.deepEqual(await shown(p, [`${c.open}-confirm`]), { [`${c.open}-confirm`]: false });
    } else {
      assert.deepEqual(after, { hash: '#settings', loggedIn: true, signin: false, settings: true }, c.name);
      assert.deepEqual(await shown(p, [`${c.open}-confirm`, `btn-${c.open}`]), { [`${c.open}-confirm`]: true, [`btn-${c.open}`]: false }, c.name);
      assert.equal(await p.page.evaluate((id) => document.getElementById(id).disabled, c.yes), false);
    }
    await p.done();
  }
});

// ---- Hostile text ------------------------------------------------------------------------------

test('agent text goes in as text: a check detail, the encryption problem, a failed run', async () => {
  const p = await settings({
    table: {
      '["doctor","--json"]': { code: 1, stdout: JSON.stringify({ checks: [{ name: HOSTILE, ok: false, detail: HOSTILE }] }), stderr: '' },
      '["uninstall","--keep-data"]': { code: 3, stdout: HOSTILE, stderr: HOSTILE },
      '["logout"]': { code: 1, stdout: '', stderr: HOSTILE },
    },
  });
  await p.page.evaluate(async (t) => {
    S.cliStatus = { ...S.cliStatus, e2eProblem: t };
    await later.loadSecurity('');
  }, HOSTILE);
  assert.equal(await p.text('#e2e-problem'), HOSTILE);
  await p.page.click('#btn-signout');
  await p.page.click('#btn-signout-yes');
  await p.settle();
  assert.equal(await p.text('#account-error'), HOSTILE);
  await p.page.click('#btn-uninstall');
  await p.page.uncheck('#uninstall-unlink');
  await p.page.click('#btn-uninstall-yes');
  await p.settle();
  assert.equal(await p.text('#uninstall-output'), HOSTILE + '\n' + HOSTILE);
  await p.page.click('#btn-uninstall-no');
  await p.page.click('#tabbtn-diagnostics');
  await p.page.click('#btn-doctor');
  await p.settle();
  assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll('#doctor-body td')].map((td) => td.textContent)), [HOSTILE, '✗ Fail', HOSTILE]);
  assert.deepEqual(await noElementFrom(p), { img: 0, b: 0, pwned: false });
  await p.done();
});
