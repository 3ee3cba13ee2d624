// The main window's tabs (host tab with the request dialog, connect tab, settings panes, help
// card and support-edition page) rendered from state objects, with a fake command bridge
// that records every call (fixtures/tabs.html).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import WebSocket from 'ws';
import { startServers, launchBrowser, waitFor, startKestroServer } from './fixtures/harness.mjs';
import { fakeShellScript } from './fixtures/fake-shell.mjs';

const shots = process.env.KESTRO_SCREENSHOTS || '';

let srv;
let br;
before(async () => { srv = await startServers(); br = await launchBrowser(); });
after(async () => { await br.close(); await srv.close(); });

function baseState(over = {}) {
  return {
    online: true, device_id: '123456789', password: 'k7x2m9', pending: null, in_session: false, session_from: '',
    session_started_ms: 0, rtt_ms: 0, status: 'Ready for connections', server: 'wss://kestro.example/ws', fps: 30,
    bitrate_kbps: 8000, unattended_enabled: false, auto_accept: false, autostart: false, theme: 'system', version: '0.13.0',
    update_status: '', download_dir: '/home/olga/Downloads/Kestro', transfers: [], log: [], chat: [], input_paused: false,
    perms: { input: true, files: true, clipboard: true }, default_perms: { input: true, files: false, clipboard: false },
    host_bar: false, account_email: null, account_token: null, account_link: false, account_trust: false,
    computer_account: null, account_error: null, quick: false, language: 'en', support_code: null, supporter: null,
    support_error: null, service: false, admin_mode: false, elevated: false, can_elevate: true, ...over,
  };
}

// The main window page with the stand-in shell. `fake` offers the recorded calls, replies
// (a value, or a function of the arguments that returns one or throws the error text), native
// events, and a presence query answered from fake.online unless the test uses the viewer
// script's real one against the fake signalling server.
function compatScript() {
  const shell = window.__shell;
  window.fake = {
    get calls() { return shell.calls; },
    set calls(v) { shell.calls.length = 0; },
    replies: Object.assign({}, window.presetReplies || {}),
    online: [],
    presenceCalls: [],
    get windowCalls() { return shell.windowCalls; },
    fire: (event, payload) => window.__fire(event, payload),
    dropHandler: (e) => window.__fire('drop', { paths: e.paths }),
  };
  shell.replies = new Proxy({}, {
    get(target, name) {
      if (!(name in fake.replies)) return undefined;
      return (args) => {
        const r = fake.replies[name];
        try {
          return { value: typeof r === 'function' ? r(args) : r };
        } catch (e) {
          return { error: String(e) };
        }
      };
    },
  });
  if (!window.realPresence) {
    window.KestroViewer = {
      queryPresence(ids) {
        fake.presenceCalls.push(ids.slice());
        return Promise.resolve(ids.filter((id) => fake.online.includes(id)));
      },
    };
  }
  try {
    localStorage.clear();
    localStorage.setItem('welcomed', '1');
  } catch (e) { /* */ }
}

async function tabsPage(init, state = baseState()) {
  const page = await br.context.newPage();
  await page.addInitScript(fakeShellScript);
  // Every toast as it appears: a toast leaves after a few seconds, which a loaded machine can
  // spend before the test looks.
  await page.addInitScript(() => {
    window.__toastsShown = [];
    window.__toastTitlesShown = [];
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n.nodeType === 1 && n.classList.contains('ks-toast')) {
            window.__toastsShown.push(n.className.replace('ks-toast ', '') + ':' + n.textContent.trim());
            window.__toastTitlesShown.push(n.title);
          }
        }
      }
    }).observe(document, { childList: true, subtree: true });
  });
  if (init) await page.addInitScript(init);
  await page.addInitScript(compatScript);
  if (state) await page.addInitScript((s) => { window.__shell.state = s; }, state);
  await page.goto(srv.base + '/app.html');
  await page.evaluate(() => { window.setState = async (s) => { window.__shell.state = s; await KestroApp.refresh(); }; });
  await waitFor(() => page.evaluate((first) => !!document.getElementById('deviceIdBig') && (!first || !!KestroApp.state()), !!state), { what: 'first render' });
  return page;
}
const setState = (page, s) => page.evaluate((st) => window.setState(st), s);
const calls = (page, name) => page.evaluate((n) => fake.calls.filter((c) => !n || c.name === n).map((c) => c.args), name);
const clearCalls = (page) => page.evaluate(() => { fake.calls = []; });
const text = (page, sel) => page.$eval(sel, (el) => el.textContent.replace(/\s+/g, ' ').trim());
const visible = (page, sel) => page.$eval(sel, (el) => !!(el.offsetWidth || el.offsetHeight || el.getClientRects().length) && !el.closest('[hidden]'));
const isOn = (page, sel) => page.$eval(sel, (el) => el.classList.contains('is-on'));
// Every toast shown since the page opened, those gone already included.
const toastsShown = (page) => page.evaluate(() => window.__toastsShown);
// How many toasts have been shown so far, and those shown since the first `from`, each with
// its tooltip: a toast leaves after a few seconds, which a loaded machine can spend between
// the first toast and the last.
const toastCount = (page) => page.evaluate(() => window.__toastsShown.length);
const toastsShownSince = (page, from) =>
  page.evaluate((f) => window.__toastsShown.slice(f).map((t, i) => [t, window.__toastTitlesShown[f + i]]), from);
const showPage = (page, id) => page.evaluate((p) => KestroApp.showTab(p), id);

test('before the first state the identity shows placeholders; copying an empty password copies empty text', async () => {
  const page = await tabsPage(null, null);
  assert.equal(await text(page, '#deviceIdBig'), '··· ··· ···');
  assert.equal(await text(page, '#passwordBig'), '········');
  await setState(page, baseState({ password: '', device_id: '987654321', unattended_enabled: true, auto_accept: true }));
  assert.equal(await text(page, '#deviceIdBig'), '987 654 321');
  assert.equal(await text(page, '#passwordBig'), '········');
  assert.equal(await text(page, '#hostChips'), 'Changes each sessionUnattended onAuto-accept on');
  await page.click('#copyPwBtn');
  await page.click('#copyIdBtn');
  await page.click('#newPwBtn');
  assert.deepEqual(await calls(page, 'copy_text'), [{ text: '' }, { text: '987654321' }]);
  assert.equal((await calls(page, 'regenerate_password')).length, 1);
  await waitFor(async () => (await toastsShown(page)).length >= 3, { what: 'three toasts' });
  assert.deepEqual(await toastsShown(page), ['is-good:Password copied', 'is-good:Device ID copied', 'is-info:New one-time password created']);
  await page.close();
});

test('the session card follows online, connecting and offline', async () => {
  const page = await tabsPage();
  const cases = [
    [{ online: true }, 'Ready for connections', 'Waiting for someone to connect with your ID and password.', 'is-online'],
    [{ online: false, status: 'Connecting to server...' }, 'Connecting to the Kestro server…', '', 'is-connecting'],
    // The engine's reason is technical: a sentence here, the reason in the tooltip.
    [{ online: false, status: 'Offline: connection refused' }, 'Offline', "Can't reach the Kestro server. · Kestro keeps trying to reconnect.", 'is-offline'],
    [{ online: false, status: 'Offline:' }, 'Offline', 'Kestro keeps trying to reconnect.', 'is-offline'],
  ];
  for (const [over, title, sub, tone] of cases) {
    await setState(page, baseState(over));
    assert.equal(await text(page, '#hostStatus'), title);
    assert.equal(await text(page, '#hostSub'), sub);
    assert.match(await page.getAttribute('#hostDot', 'class'), new RegExp(tone));
    assert.equal(await visible(page, '#sessionActions'), false);
  }
  await page.close();
});

test('a session with each permission toggled: switches, Send file, Pause or Resume and the line', async () => {
  const page = await tabsPage();
  const now = Date.UTC(2026, 11, 16, 10, 0, 0);
  await page.clock.setFixedTime(now);
  const started = now - 65_000;
  const cases = [
    { input: true, files: true, clipboard: true },
    { input: false, files: true, clipboard: true },
    { input: true, files: false, clipboard: true },
    { input: true, files: true, clipboard: false },
    { input: false, files: false, clipboard: false },
  ];
  for (const perms of cases) {
    await setState(page, baseState({ in_session: true, session_from: 'Olga', session_started_ms: started, rtt_ms: 23, perms, chat: [] }));
    assert.match(await page.getAttribute('#sessionCard', 'class'), /is-live/);
    assert.equal(await text(page, '#hostStatus'), 'Remote session active');
    assert.deepEqual(await page.evaluate(() => ['permInput', 'permFiles', 'permClipboard'].map((id) => document.getElementById(id).checked)),
      [perms.input, perms.files, perms.clipboard]);
    assert.equal(await page.isDisabled('#sendFileBtn'), !perms.files);
    assert.equal(await text(page, '#pauseBtn'), perms.input ? 'Pause' : 'Resume');
    const sub = await text(page, '#hostSub');
    assert.match(sub, /^Controlled by Olga · 01:05 · 23 ms/);
    assert.equal(sub.endsWith(' · control paused'), !perms.input);
    await clearCalls(page);
    await page.click('#pauseBtn');
    assert.deepEqual(await calls(page, 'set_input_paused'), [{ paused: perms.input }]);
    // Each live switch sends all three.
    for (const [id, key] of [['#permInput', 'input'], ['#permFiles', 'files'], ['#permClipboard', 'clipboard']]) {
      await clearCalls(page);
      await page.click(id);
      const expect = { ...perms, [key]: !perms[key] };
      assert.deepEqual(await calls(page, 'set_permissions'), [expect]);
      await page.click(id); // back, for the next case
    }
  }
  // The chat card shows during a session and after it while lines remain.
  assert.equal(await visible(page, '#hostChatCard'), true);
  assert.equal(await text(page, '#hostChat'), 'No messages yet.');
  await setState(page, baseState({ chat: [{ from: 'me', text: '<b>hi</b>', at_ms: 0 }, { from: 'Olga', text: 'hello', at_ms: 0 }] }));
  assert.equal(await visible(page, '#hostChatCard'), true);
  assert.deepEqual(await page.$$eval('#hostChat .ks-msg', (l) => l.map((m) => m.className + '|' + m.querySelector('span').textContent)),
    ['ks-msg me|<b>hi</b>', 'ks-msg them|hello']);
  await setState(page, baseState());
  assert.equal(await visible(page, '#hostChatCard'), false);
  // Sending trims; empty text sends nothing.
  await setState(page, baseState({ in_session: true, session_from: 'Olga', session_started_ms: started }));
  await clearCalls(page);
  await page.fill('#hostChatInput', '   ');
  await page.press('#hostChatInput', 'Enter');
  await page.fill('#hostChatInput', '  see you  ');
  await page.press('#hostChatInput', 'Enter');
  assert.deepEqual(await calls(page, 'send_chat'), [{ text: 'see you' }]);
  assert.equal(await page.inputValue('#hostChatInput'), '');
  await page.click('#endBtn');
  assert.equal((await calls(page, 'end_session')).length, 1);
  await page.close();
});

test('the request dialog: texts, countdown, answers with the switches, Escape, reset for the next request', async () => {
  const page = await tabsPage();
  // Page time stands still, so the countdown reads exactly.
  const now = Date.UTC(2026, 11, 16, 10, 0, 0);
  await page.clock.setFixedTime(now);
  await setState(page, baseState({ pending: { sid: 's1', from: '111 222 333', since_ms: now - 12_700 } }));
  assert.match(await page.getAttribute('#request', 'class'), /is-on/);
  assert.equal(await text(page, '#reqTitle'), 'Someone wants to connect');
  assert.equal(await text(page, '#reqChip'), 'New device');
  assert.equal(await text(page, '.ks-req-line'), 'From 111 222 333 · password verified');
  assert.match(await page.getAttribute('#requestFrom', 'class'), /ks-mono/);
  assert.equal(await text(page, '#requestCountdown'), 'Denies automatically in 18 s');
  await waitFor(() => page.evaluate(() => document.activeElement && document.activeElement.id === 'denyBtn'), { what: 'Deny focused' });
  // Allow sends the dialog's switches; the dialog stays until the state drops the request.
  await page.click('#reqFiles');
  await page.click('#reqInput');
  await page.click('#allowBtn');
  assert.deepEqual(await calls(page, 'accept_request'), [{ sid: 's1', input: false, files: true, clipboard: false }]);
  assert.match(await page.getAttribute('#request', 'class'), /is-on/);
  // A newer request replaces the sid and keeps the switches.
  await setState(page, baseState({ pending: { sid: 's2', from: 'Ravi (support)', since_ms: now - 45_000 } }));
  assert.equal(await text(page, '#reqTitle'), 'Ravi wants to help you');
  assert.equal(await text(page, '#reqChip'), 'Support');
  assert.equal(await text(page, '.ks-req-line'), 'Through the support link from Ravi');
  assert.doesNotMatch(await page.getAttribute('#requestFrom', 'class'), /ks-mono/);
  await waitFor(async () => (await text(page, '#requestCountdown')) === 'Denies automatically in 0 s', { what: 'countdown at 0' });
  assert.equal(await page.isChecked('#reqFiles'), true);
  await page.keyboard.press('Escape');
  assert.deepEqual(await calls(page, 'reject_request'), [{ sid: 's2' }]);
  // Closing resets the switches for the next request.
  await setState(page, baseState());
  assert.doesNotMatch(await page.getAttribute('#request', 'class'), /is-on/);
  await setState(page, baseState({ pending: { sid: 's3', from: 'Olga (support) desk', since_ms: now } }));
  assert.equal(await text(page, '#reqTitle'), 'Someone wants to connect', 'only a trailing " (support)" marks a support request');
  assert.deepEqual(await page.evaluate(() => ['reqScreen', 'reqInput', 'reqFiles', 'reqClipboard'].map((id) => document.getElementById(id).checked)),
    [true, true, false, false]);
  assert.equal(await page.isDisabled('#reqScreen'), true);
  await page.close();
});

test('transfers and activity, newest first; the folder button of a received file', async () => {
  const page = await tabsPage();
  await setState(page, baseState());
  assert.equal(await text(page, '#hostTransfers'), 'Files sent to this computer are saved in /home/olga/Downloads/Kestro.');
  assert.equal(await text(page, '#hostActivity'), 'No activity yet.');
  await setState(page, baseState({
    transfers: [
      { name: 'a.txt', done: 1200, total: 0, incoming: true, state: 'done', detail: '/home/olga/Downloads/Kestro/a.txt', at_ms: 1 },
      { name: 'b.bin', done: 2_500_000, total: 10_000_000, incoming: false, state: 'active', detail: '', at_ms: 2 },
      { name: 'c.zip', done: 10, total: 100, incoming: true, state: 'failed', detail: 'Disk full', at_ms: 3 },
      { name: 'd.iso', done: 10, total: 100, incoming: true, state: 'failed', detail: 'writing d.iso: No space left on device (os error 28)', at_ms: 4 },
    ],
    log: [{ at_ms: 0, message: 'first' }, { at_ms: 0, message: 'second <i>' }],
  }));
  const rows = await page.$$eval('#hostTransfers .ks-transfer', (l) => l.map((r) => ({
    name: r.querySelector('.ks-device-name').textContent,
    detail: r.querySelector('.ks-hint').textContent,
    why: r.querySelector('.ks-hint .err-text')?.title ?? null,
    pct: r.querySelector('[role=progressbar]').getAttribute('aria-valuenow'),
    bar: r.querySelector('.ks-progress > div').className,
    folder: !!r.querySelector('[data-folder]'),
  })));
  assert.deepEqual(rows, [
    // A failure is a sentence; the engine's reason is the tooltip.
    { name: 'd.iso', detail: 'The disk is full.', why: 'writing d.iso: No space left on device (os error 28)', pct: '10', bar: 'is-failed', folder: false },
    { name: 'c.zip', detail: "The file couldn't be transferred.", why: 'Disk full', pct: '10', bar: 'is-failed', folder: false },
    { name: 'b.bin', detail: '25% · 2.5 MB of 10.0 MB', why: null, pct: '25', bar: '', folder: false },
    { name: 'a.txt', detail: 'Received · 1 KB', why: null, pct: '100', bar: 'is-done', folder: true },
  ]);
  await page.click('#hostTransfers [data-folder]');
  await page.click('#openDownloadsBtn');
  assert.deepEqual(await calls(page, 'open_folder'), [{ path: '/home/olga/Downloads/Kestro/a.txt' }, { path: null }]);
  assert.deepEqual(await page.$$eval('#hostActivity .ks-log-row span', (l) => l.map((x) => x.textContent)), ['second <i>', 'first']);
  await page.close();
});

test('activity lines and the offline reason are sentences of the dictionary in every language', async () => {
  const page = await tabsPage();
  const log = [
    { at_ms: 0, message: 'session started (control, files)' },
    { at_ms: 0, message: 'session ended: Ended by remote user' },
    { at_ms: 0, message: 'rejected request from 10.0.0.7: Invalid ID or password' },
    { at_ms: 0, message: 'One-time password rotated' },
  ];
  const offline = 'Offline: connecting to ws://127.0.0.1:8080/ws: Connection refused (os error 111)';
  const failed = 'creating /home/olga/Downloads/Kestro/x.bin: Permission denied (os error 13)';
  const transfers = [{ name: 'x.bin', done: 0, total: 9, incoming: true, state: 'failed', detail: failed, at_ms: 1 }];
  for (const lang of ['en', 'ms', 'zh']) {
    await setState(page, baseState({ log, language: lang }));
    await page.evaluate((l) => { if (window.setLanguage) window.setLanguage(l); }, lang);
    await setState(page, baseState({ log, language: lang }));
    // What the dictionary says for each line, in the page's own dictionary.
    const expected = await page.evaluate((l) => {
      const d = l === 'en' ? {} : window.I18N[l];
      const t = (k, v = {}) => Object.entries(v).reduce((s, [n, x]) => s.replaceAll('{' + n + '}', x), d[k] || k);
      return [
        t('One-time password rotated'),
        t('Refused a request from {name}: {reason}', { name: '10.0.0.7', reason: t('Invalid ID or password') }),
        // The host ended it from its own bar: not "by remote user".
        t('You ended the session.'),
        t('Session started ({perms})', { perms: [t('Control'), t('Files')].join(', ') }),
      ];
    }, lang);
    await waitFor(async () => JSON.stringify(await page.$$eval('#hostActivity .ks-log-row span', (l) => l.map((x) => x.textContent))) === JSON.stringify(expected),
      { what: `the ${lang} activity lines` });
    // Offline: a sentence, the engine's technical reason only in the tooltip.
    await setState(page, baseState({ online: false, status: offline, log, language: lang }));
    const sub = await text(page, '#hostSub');
    assert.doesNotMatch(sub, /os error|refused/i, lang);
    assert.equal(await page.getAttribute('#hostSub', 'title'), 'connecting to ws://127.0.0.1:8080/ws: Connection refused (os error 111)');
    // A failed transfer: the sentence, the engine's reason in the tooltip.
    await setState(page, baseState({ transfers, language: lang }));
    const refused = await page.evaluate((l) => (l === 'en' ? null : window.I18N[l]['Access to that file or folder was refused.']), lang);
    assert.deepEqual(await page.$eval('#hostTransfers .err-text', (el) => [el.textContent, el.title]),
      [refused ?? 'Access to that file or folder was refused.', failed], lang);
  }
  await page.close();
});

test('dropped files are sent only from the host tab, one call per file; errors become toasts', async () => {
  const page = await tabsPage();
  await setState(page, baseState({ in_session: true, session_from: 'Olga', session_started_ms: Date.now() }));
  await page.evaluate(() => {
    fake.replies.send_file_path = (a) => { if (a.path.endsWith('/dir')) throw 'Only files can be sent'; };
    fake.replies.pick_and_send_file = () => { throw 'No session'; };
  });
  await page.evaluate(() => fake.dropHandler({ type: 'drop', paths: ['/tmp/x.txt', '/tmp/dir', '/tmp/y.txt'] }));
  await waitFor(async () => (await calls(page, 'send_file_path')).length === 3, { what: 'three sends' });
  assert.deepEqual((await calls(page, 'send_file_path')).map((a) => a.path), ['/tmp/x.txt', '/tmp/dir', '/tmp/y.txt']);
  await page.click('#sendFileBtn');
  const failures = async () => (await toastsShownSince(page, 0)).filter(([t]) => t.startsWith('is-bad:'));
  await waitFor(async () => (await failures()).length >= 2, { what: 'two failure toasts' });
  // The program's answers as the transfer rows say them; its own words in the tooltip.
  assert.deepEqual(await failures(), [
    ['is-bad:Only files can be sent.', 'Only files can be sent'],
    ["is-bad:The file couldn't be transferred.", 'No session'],
  ]);
  await clearCalls(page);
  await showPage(page, 'connectPage');
  await page.evaluate(() => fake.dropHandler({ type: 'drop', paths: ['/tmp/z.txt'] }));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.deepEqual(await calls(page, 'send_file_path'), []);
  await page.close();
});

test('connect: the ID field, the password dialog, remembering a password after "connected"', async () => {
  const page = await tabsPage();
  await page.evaluate(() => { fake.replies.open_session = true; });
  await showPage(page, 'connectPage');
  await page.fill('#deviceId', 'a1 2b3-45x6 7 8 9');
  assert.equal(await page.inputValue('#deviceId'), '123 456 789');
  await page.fill('#deviceId', '12345');
  await page.click('#connectGo');
  assert.equal(await text(page, '#connectError'), 'Enter all 9 digits of the device ID.');
  assert.match(await page.getAttribute('#deviceId', 'class'), /is-invalid/);
  await page.click('#optViewOnly');
  await page.fill('#deviceId', '555666777');
  await page.press('#deviceId', 'Enter');
  assert.equal(await isOn(page, '#passwordDialog'), true);
  assert.equal(await text(page, '#pwTitle'), 'Password for 555 666 777');
  await page.click('#pwConnect');
  assert.equal(await text(page, '#pwError'), 'Enter the password.');
  await page.click('#pwEye');
  assert.equal(await page.getAttribute('#password', 'type'), 'text');
  assert.equal(await page.getAttribute('#pwEye', 'aria-label'), 'Hide password');
  await page.fill('#password', '  s3cret  ');
  await page.click('#pwRemember');
  await page.press('#password', 'Enter');
  await waitFor(async () => (await calls(page, 'open_session')).length === 1, { what: 'open_session' });
  assert.deepEqual(await calls(page, 'open_session'), [{ args: { id: '555666777', password: 's3cret', account: false, name: '', view_only: true, fullscreen: false } }]);
  assert.equal(await isOn(page, '#passwordDialog'), false);
  assert.deepEqual(await calls(page, 'save_password'), [], 'nothing saved before the connection is reported');
  await page.evaluate(() => fake.fire('session', { id: '555666777', kind: 'connected' }));
  await waitFor(async () => (await calls(page, 'save_password')).length === 1, { what: 'save_password' });
  assert.deepEqual(await calls(page, 'save_password'), [{ id: '555666777', password: 's3cret' }]);
  await waitFor(async () => (await toastsShown(page)).includes('is-good:Password saved. Next time this device connects straight away.'), { what: 'toast' });
  // "ended" of a connected session adds one recent entry; "session-closed" afterwards adds none.
  await page.evaluate(() => fake.fire('session', { id: '555666777', kind: 'ended', durationMs: 185_000 }));
  await page.evaluate(() => fake.fire('session-closed', '555666777'));
  const recent = await page.evaluate(() => JSON.parse(localStorage.getItem('recent')));
  assert.equal(recent.length, 1);
  assert.equal(recent[0].id, '555666777');
  assert.equal(recent[0].dur, '3 min');
  // Connecting to an ID whose window is open brings it forward: no password is asked.
  await page.evaluate(() => KestroTabs.connect.openSession('555666777', 'x'));
  await clearCalls(page);
  await page.evaluate(() => { fake.replies.open_session = false; });
  await page.evaluate(() => KestroTabs.connect.startConnect('555666777'));
  assert.deepEqual((await calls(page, 'open_session')).map((a) => a.args.password), ['']);
  assert.equal(await isOn(page, '#passwordDialog'), false);
  await page.close();
});

test('connect: a saved password is used, and forgotten when the remote computer refuses it', async () => {
  const p2 = await tabsPage(() => {
    window.presetReplies = { saved_password_ids: ['444555666'], get_saved_password: 'kept-pass', open_session: true };
  });
  await waitFor(() => p2.evaluate(() => fake.calls.some((c) => c.name === 'saved_password_ids')), { what: 'saved ids asked' });
  await p2.evaluate(() => KestroTabs.connect.startConnect('444555666'));
  await waitFor(async () => (await calls(p2, 'open_session')).length === 1, { what: 'open_session' });
  assert.deepEqual(await calls(p2, 'get_saved_password'), [{ id: '444555666' }]);
  assert.equal((await calls(p2, 'open_session'))[0].args.password, 'kept-pass');
  assert.equal(await isOn(p2, '#passwordDialog'), false);
  await p2.evaluate(() => fake.fire('session', { id: '444555666', kind: 'failed', error: 'Too many wrong passwords, so that computer is blocking attempts for a minute. It now shows a new password.' }));
  await waitFor(async () => (await calls(p2, 'forget_password')).length === 1, { what: 'forget_password' });
  assert.deepEqual(await calls(p2, 'forget_password'), [{ id: '444555666' }]);
  assert.equal(await isOn(p2, '#passwordDialog'), true);
  assert.equal(await text(p2, '#pwError'), "The saved password didn't work, so it was removed. Enter the current one.");
  assert.deepEqual(await p2.evaluate(() => fake.windowCalls), ['show', 'unminimize', 'setFocus']);
  // A typed password that is refused touches no saved one; the error goes to the connect form.
  await p2.keyboard.press('Escape');
  await p2.evaluate(() => KestroTabs.connect.openSession('444555666', 'typed'));
  await p2.evaluate(() => fake.fire('session', { id: '444555666', kind: 'failed', error: 'Wrong password' }));
  assert.equal((await calls(p2, 'forget_password')).length, 1);
  assert.equal(await p2.inputValue('#deviceId'), '444 555 666');
  assert.equal(await visible(p2, '#connectError'), true);
  // A technical reason is not shown as it is: the general sentence, the reason in the tooltip.
  const raw = 'cannot open the session: Connection refused (os error 111)';
  await p2.evaluate((error) => fake.fire('session', { id: '444555666', kind: 'failed', error }), raw);
  await waitFor(async () => (await text(p2, '#connectError')) === 'Something went wrong. Try again.', { what: 'the general sentence' });
  assert.equal(await p2.getAttribute('#connectError', 'title'), raw);
  await p2.evaluate(() => fake.fire('session', { id: '444555666', kind: 'failed', error: 'Connection lost' }));
  await waitFor(async () => (await text(p2, '#connectError')) === 'The connection to that computer was lost.', { what: 'the known sentence' });
  await p2.close();
});

test('saved devices: the list of 50, name and group limits, groups, search by name, group and digits', async () => {
  const page = await tabsPage();
  await showPage(page, 'connectPage');
  // The 51st device pushes out the oldest.
  const devices = Array.from({ length: 50 }, (_, i) => ({ id: String(100000000 + i), name: 'PC ' + i, group: i % 2 ? 'Office' : '' }));
  await page.evaluate((d) => { localStorage.setItem('devices', JSON.stringify(d)); }, devices);
  await page.click('#addDeviceBtn');
  assert.equal(await text(page, '#devTitle'), 'Add a device');
  await page.fill('#devId', '9998887776');
  assert.equal(await page.inputValue('#devId'), '999 888 777');
  await page.fill('#devName', 'N'.repeat(80));
  await page.fill('#devGroup', 'G'.repeat(50));
  assert.equal((await page.inputValue('#devName')).length, 60);
  assert.equal((await page.inputValue('#devGroup')).length, 40);
  await page.press('#devName', 'Enter');
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('devices')));
  assert.equal(stored.length, 50);
  assert.equal(stored[0].id, '999888777');
  assert.equal(stored[0].name.length, 60);
  assert.ok(!stored.some((d) => d.id === '100000049'), 'the oldest one went');
  // A short ID is refused.
  await page.click('#addDeviceBtn');
  await page.fill('#devId', '12');
  await page.press('#devId', 'Enter');
  assert.equal(await text(page, '#devError'), 'A device ID has 9 digits.');
  await page.keyboard.press('Escape');
  assert.equal(await isOn(page, '#deviceDialog'), false);
  // Groups: sorted chips with "All"; a chip filters.
  await page.evaluate(() => {
    localStorage.setItem('devices', JSON.stringify([
      { id: '312000000', name: 'Kitchen', group: 'Family' }, { id: '900000001', name: 'Desk 12', group: 'Office' },
      { id: '900000002', name: 'Laptop', group: 'office2' }, { id: '700000003', name: 'Media', group: '' },
    ]));
    KestroTabs.connect.renderDevices();
  });
  assert.deepEqual(await page.$$eval('#groupChips .ks-chip', (l) => l.map((c) => c.textContent + (c.classList.contains('is-on') ? '*' : ''))),
    ['All*', 'Family', 'Office', 'office2']);
  const names = () => page.$$eval('#devices .ks-device .ks-device-name', (l) => l.map((n) => n.textContent));
  await page.click('#groupChips [data-group="Office"]');
  assert.deepEqual(await names(), ['Desk 12']);
  await page.click('#groupChips [data-group=""]');
  const cases = [
    ['', ['Kitchen', 'Desk 12', 'Laptop', 'Media']],
    ['office', ['Desk 12', 'Laptop']],
    ['1 2', ['Kitchen']],
    ['12', ['Kitchen', 'Desk 12']],
    ['MEDIA', ['Media']],
    ['zzz', []],
  ];
  for (const [query, want] of cases) {
    await page.fill('#deviceSearch', query);
    assert.deepEqual(await names(), want, 'search ' + JSON.stringify(query));
  }
  assert.equal(await text(page, '#devices'), 'No saved device matches your search.');
  await page.fill('#deviceSearch', '');
  // Forgetting removes the thumbnail and the saved password.
  await page.evaluate(() => localStorage.setItem('thumb:700000003', 'data:image/jpeg;base64,AAAA'));
  await page.click('#devices [data-id="700000003"] [data-act="forget"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('thumb:700000003')), null);
  assert.deepEqual(await names(), ['Kitchen', 'Desk 12', 'Laptop']);
  await page.evaluate(() => { localStorage.removeItem('devices'); KestroTabs.connect.renderDevices(); });
  assert.equal(await text(page, '#devices'), 'No saved devices yetChoose Add device and enter its 9-digit ID, or save one from Recent after you connect.');
  await page.close();
});

test('presence for 150 IDs goes out in two queries and decides each row', async () => {
  const page = await tabsPage();
  await showPage(page, 'connectPage');
  const devices = Array.from({ length: 50 }, (_, i) => ({ id: String(200000000 + i), name: 'D' + i, group: '' }));
  const recent = Array.from({ length: 12 }, (_, i) => ({ id: String(300000000 + i), name: '', dur: '2 min', when: 'Dec 1, 10:00' }));
  // With an account, its computers count too: 50 + 12 + 88 = 150, one repeated ID left out.
  const computers = Array.from({ length: 88 }, (_, i) => ({ device_id: String(400000000 + i) })).concat([{ device_id: '200000000' }]);
  await page.evaluate(([d, r, c]) => {
    localStorage.setItem('devices', JSON.stringify(d));
    localStorage.setItem('recent', JSON.stringify(r));
    window.KestroTabs.account = { signedIn: () => true, contacts: () => d.map((x) => ({ device_id: x.id, name: x.name, group: x.group })), computers: () => c };
    fake.online = ['200000001', '300000002', '400000087'];
    fake.presenceCalls = [];
  }, [devices, recent, computers]);
  await page.evaluate(() => KestroTabs.connect.refreshPresence());
  const sizes = await page.evaluate(() => fake.presenceCalls.map((c) => c.length));
  assert.deepEqual(sizes, [100, 50]);
  const all = await page.evaluate(() => fake.presenceCalls.flat());
  assert.equal(new Set(all).size, 150);
  assert.deepEqual(await page.evaluate(() => Array.from(KestroTabs.connect.presence()).sort()), ['200000001', '300000002', '400000087']);
  const status = (id) => page.$eval('#devices [data-id="' + id + '"], #recent [data-id="' + id + '"]', (r) => r.querySelector('.ks-status').textContent + '|' + r.querySelector('button').textContent + '|' + r.querySelector('button').disabled);
  assert.equal(await status('200000001'), 'Online|Connect|false');
  assert.equal(await status('200000002'), 'Offline|Offline|true');
  assert.equal(await status('300000002'), 'Online|Connect|false');
  // No answer at all: every row offline.
  await page.evaluate(() => { KestroViewer.queryPresence = () => Promise.reject(new Error('gone')); });
  await page.evaluate(() => KestroTabs.connect.refreshPresence());
  assert.equal(await status('200000001'), 'Offline|Offline|true');
  await page.close();
});

test('presence through the viewer script: 150 IDs in two queries to the signalling server, none above 100', async () => {
  const wsUrl = srv.base.replace(/^http/, 'ws') + '/ws';
  const online = new Set(['500000007', '500000120']);
  srv.sig.presenceQueries = [];
  srv.sig.onPresence = (sock, msg) => {
    // The server refuses a query above its limit.
    if (msg.ids.length > 100) { sock.send(JSON.stringify({ type: 'error', message: 'too many ids' })); return; }
    sock.send(JSON.stringify({ type: 'presence', online: msg.ids.filter((id) => online.has(id)) }));
  };
  const devices = Array.from({ length: 50 }, (_, i) => ({ id: String(500000000 + i), name: 'D' + i, group: '' }));
  const computers = Array.from({ length: 100 }, (_, i) => ({ device_id: String(500000050 + i) }));
  const page = await tabsPage(() => { window.realPresence = true; }, baseState({ server: wsUrl }));
  await page.evaluate(([d, c]) => {
    localStorage.setItem('devices', JSON.stringify(d));
    window.KestroTabs.account = { signedIn: () => true, contacts: () => d.map((x) => ({ device_id: x.id, name: x.name, group: '' })), computers: () => c };
  }, [devices, computers]);
  await page.evaluate(() => KestroTabs.connect.refreshPresence());
  assert.deepEqual(srv.sig.presenceQueries.map((q) => q.ids.length).sort((a, b) => b - a), [100, 50]);
  assert.deepEqual(await page.evaluate(() => Array.from(KestroTabs.connect.presence()).sort()), ['500000007', '500000120']);
  await showPage(page, 'connectPage');
  assert.equal(await page.$eval('#devices [data-id="500000007"] .ks-status', (e) => e.textContent), 'Online');
  srv.sig.onPresence = (sock, msg) => sock.send(JSON.stringify({ type: 'presence', online: msg.ids.slice(0, 1) }));
  await page.close();
});

test('presence against the real kestro-server: 150 IDs, two hosts online, one in each query', async () => {
  const server = await startKestroServer();
  const sockets = [];
  try {
    const register = async (id) => {
      const ws = new WebSocket(server.wsUrl);
      sockets.push(ws);
      const seen = [];
      ws.on('message', (d) => seen.push(JSON.parse(String(d))));
      await new Promise((r, j) => { ws.once('open', r); ws.once('error', j); });
      ws.send(JSON.stringify({ type: 'register', device_id: id, device_key: id.slice(-1).repeat(64), name: 'Host ' + id, version: '0.13.0' }));
      await waitFor(() => seen.some((m) => m.type === 'registered'), { what: 'registered ' + id });
    };
    const ids = Array.from({ length: 150 }, (_, i) => String(610000000 + i));
    await register(ids[5]);
    await register(ids[140]);
    const page = await tabsPage(() => { window.realPresence = true; }, baseState({ server: server.wsUrl }));
    await page.evaluate((list) => {
      const d = list.slice(0, 50).map((id) => ({ id, name: 'D' + id, group: '' }));
      localStorage.setItem('devices', JSON.stringify(d));
      window.KestroTabs.account = { signedIn: () => true, contacts: () => d.map((x) => ({ device_id: x.id, name: x.name, group: '' })), computers: () => list.slice(50).map((id) => ({ device_id: id })) };
    }, ids);
    await page.evaluate(() => KestroTabs.connect.refreshPresence());
    assert.deepEqual(await page.evaluate(() => Array.from(KestroTabs.connect.presence()).sort()), [ids[5], ids[140]]);
    await page.close();
  } finally {
    for (const ws of sockets) ws.terminate();
    await server.close();
  }
});

// Each settings control: what it sends, then what the next state makes of it.
test('settings: every control calls its command and then shows what the next state says', async () => {
  const page = await tabsPage();
  await setState(page, baseState());
  await showPage(page, 'settingsPage');
  const paneOf = { setAutostart: 'paneGeneral', setService: 'paneGeneral', setAutoAccept: 'paneSecurity', setHostBar: 'paneSecurity', defInput: 'paneSecurity', defFiles: 'paneSecurity', defClipboard: 'paneSecurity' };
  const cases = [
    ['setAutostart', 'set_autostart', { enabled: true }, { autostart: true }],
    ['setAutoAccept', 'set_auto_accept', { enabled: true }, { auto_accept: true }],
    ['setHostBar', 'set_host_bar', { enabled: true }, { host_bar: true }],
    ['defInput', 'set_default_permissions', { input: false, files: false, clipboard: false }, { default_perms: { input: false, files: false, clipboard: false } }],
    ['defFiles', 'set_default_permissions', { input: true, files: true, clipboard: false }, { default_perms: { input: true, files: true, clipboard: false } }],
    ['defClipboard', 'set_default_permissions', { input: true, files: false, clipboard: true }, { default_perms: { input: true, files: false, clipboard: true } }],
    ['setService', 'set_full_control', { enabled: true }, { service: true }],
  ];
  for (const [id, command, args, next] of cases) {
    await setState(page, baseState());
    await page.click('#settingsNav [data-pane="' + paneOf[id] + '"]');
    await clearCalls(page);
    await page.click('#' + id);
    await waitFor(async () => (await calls(page, command)).length === 1, { what: command });
    assert.deepEqual(await calls(page, command), [args], id);
    // The native side stored something else: the switch shows the state, not the click.
    await setState(page, baseState());
    const key = Object.keys(args).find((k) => k === 'enabled') ? 'enabled' : id === 'defInput' ? 'input' : id === 'defFiles' ? 'files' : 'clipboard';
    const before = key === 'enabled' ? false : baseState().default_perms[key];
    assert.equal(await page.isChecked('#' + id), before, id + ' follows the state');
    await setState(page, baseState(next));
    assert.equal(await page.isChecked('#' + id), key === 'enabled' ? true : next.default_perms[key], id + ' shows the next state');
  }
  // Errors: a bad toast; Full control also turns its switch back, translated.
  await setState(page, baseState());
  await page.click('#settingsNav [data-pane="paneGeneral"]');
  await page.evaluate(() => {
    document.getElementById('toasts').innerHTML = '';
    fake.replies.set_autostart = () => { throw 'autostart refused'; };
    fake.replies.set_full_control = () => { throw "This user account isn't an administrator, so Kestro can't install its service."; };
  });
  let mark = await toastCount(page);
  await page.click('#setAutostart');
  await page.click('#setService');
  await waitFor(async () => (await toastsShownSince(page, mark)).length >= 3, { what: 'toasts' });
  // The texts read as this program says them on Linux.
  // The program's own text of a failure is no sentence of the dictionary: it is said as not
  // saved, and kept for the tooltip.
  assert.deepEqual(await toastsShownSince(page, mark), [["is-bad:Kestro couldn't save this on this computer.", 'autostart refused'],
    ["is-info:Approve the system prompt. Kestro restarts when it's done.", ''],
    ["is-bad:This user account isn't an administrator, so Kestro can't install its service.", '']]);
  assert.equal(await page.isChecked('#setService'), false);
  // A failed installer's reason comes on the answer's second line: the sentence is shown, the
  // reason is its tooltip.
  await page.evaluate(() => {
    document.getElementById('toasts').innerHTML = '';
    fake.replies.set_full_control = () => { throw "The Kestro service couldn't be installed. Details are in kestro.log.\n/opt/kestro: Not a directory"; };
  });
  mark = await toastCount(page);
  await page.click('#setService');
  await waitFor(async () => (await toastsShownSince(page, mark)).length >= 2, { what: 'toasts' });
  assert.deepEqual((await toastsShownSince(page, mark))[1],
    ["is-bad:The Kestro service couldn't be installed. Details are in kestro.log.", '/opt/kestro: Not a directory']);
  assert.equal(await page.isChecked('#setService'), false);
  // Theme: applied at once; Language: set_language with the resolved language, then a refresh.
  await clearCalls(page);
  await page.click('#themeSeg [data-theme-choice="dark"]');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.deepEqual(await calls(page, 'set_theme'), [{ theme: 'dark' }]);
  // The native side stores the preference, so the next state carries it.
  await page.evaluate(() => { fake.replies.set_language = (a) => { window.__shell.state.language = a.language; }; });
  await page.click('#langSeg [data-lang-choice="ms"]');
  await waitFor(async () => (await calls(page, 'get_state')).length === 1, { what: 'refresh after language' });
  assert.deepEqual(await calls(page, 'set_language'), [{ language: 'ms', resolved: 'ms' }]);
  assert.equal(await text(page, '#settingsNav [data-pane="paneGeneral"]'), 'Umum');
  await page.click('#langSeg [data-lang-choice="en"]');
  await page.close();
});

test('settings: rows by edition and service, unattended password meter and messages, Display and Network', async () => {
  const page = await tabsPage();
  await showPage(page, 'settingsPage');
  const rows = [
    [{}, true, true],
    [{ quick: true }, false, false],
    [{ service: true }, true, false],
  ];
  for (const [over, serviceRow, adminRow] of rows) {
    await setState(page, baseState(over));
    await showPage(page, 'settingsPage'); // the support edition's first state brings up its own page
    assert.equal(await visible(page, '#serviceRow'), serviceRow, JSON.stringify(over));
    assert.equal(await visible(page, '#adminRow'), adminRow, JSON.stringify(over));
  }
  await setState(page, baseState({ service: true }));
  assert.equal(await page.isChecked('#setService'), true);
  assert.equal(await visible(page, '#serviceOn'), true);
  await setState(page, baseState({ admin_mode: true, elevated: false }));
  assert.equal(await text(page, '#adminState'), "On, but Kestro isn't running with admin access yet. Quit and reopen Kestro.");
  // Unattended access.
  await page.click('#settingsNav [data-pane="paneUnattended"]');
  const meter = async (value) => {
    await page.fill('#unattendedPw', value);
    return page.evaluate(() => ({ text: document.getElementById('meterText').textContent, width: document.getElementById('meterBar').style.width, score: document.getElementById('meterBar').dataset.score }));
  };
  assert.deepEqual(await meter(''), { text: 'Use 12 or more characters with a mix of letters, numbers and symbols.', width: '0px', score: '0' });
  assert.deepEqual(await meter('abcdefg'), { text: 'Too short. Use at least 8 characters.', width: '12%', score: '0' });
  assert.deepEqual(await meter('abcdefgh'), { text: 'Fair. Longer is stronger.', width: '16.6667%', score: '1' });
  assert.deepEqual(await meter('Abcdefgh1234!xyz'), { text: 'Strong', width: '100%', score: '6' });
  await page.evaluate(() => { fake.replies.set_unattended = (a) => { if (a.password !== null && a.password.trim().length < 8) throw 'Use at least 8 characters'; }; });
  await meter('short 7');
  await page.click('#unattendedSave');
  await waitFor(async () => (await text(page, '#unattendedMsg')) === 'Use at least 8 characters', { what: 'refusal' });
  assert.equal(await page.getAttribute('#unattendedMsg', 'class'), 'err-text');
  assert.equal(await page.inputValue('#unattendedPw'), 'short 7');
  await meter(' a long password ');
  await clearCalls(page);
  await page.click('#unattendedSave');
  await waitFor(async () => (await text(page, '#unattendedMsg')) === 'Unattended access is on.', { what: 'saved' });
  assert.deepEqual(await calls(page, 'set_unattended'), [{ password: ' a long password ' }]);
  assert.equal(await page.inputValue('#unattendedPw'), '');
  await page.click('#unattendedOff');
  await waitFor(async () => (await text(page, '#unattendedMsg')) === 'Unattended access is off.', { what: 'off' });
  assert.deepEqual((await calls(page, 'set_unattended'))[1], { password: null });
  await setState(page, baseState({ unattended_enabled: true }));
  assert.equal(await visible(page, '#unattendedBadge'), true);
  // Display and Network: filled once, never overwritten; empty fields go as 0.
  await page.click('#settingsNav [data-pane="paneNetwork"]');
  assert.equal(await page.inputValue('#setServer'), 'wss://kestro.example/ws');
  await page.fill('#setServer', 'wss://typed.example/ws');
  await setState(page, baseState({ server: 'wss://other/ws', fps: 5 }));
  assert.equal(await page.inputValue('#setServer'), 'wss://typed.example/ws');
  await page.click('#settingsNav [data-pane="paneDisplay"]');
  await page.fill('#setFps', '');
  await page.click('#settingsNav [data-pane="paneNetwork"]');
  await clearCalls(page);
  await page.click('#networkSave');
  await waitFor(async () => (await text(page, '#networkMsg')) === 'Saved. Restart Kestro to apply.', { what: 'saved' });
  assert.deepEqual(await calls(page, 'save_settings'), [{ server: 'wss://typed.example/ws', fps: 0, bitrateKbps: 8000 }]);
  assert.equal(await text(page, '#displayMsg'), 'Saved. Restart Kestro to apply.');
  await page.evaluate(() => { fake.replies.save_settings = () => { throw 'disk full'; }; });
  await page.click('#networkSave');
  await waitFor(async () => (await text(page, '#displayMsg')) === "Kestro couldn't save this on this computer.", { what: 'error' });
  for (const id of ['#displayMsg', '#networkMsg']) {
    assert.equal(await text(page, id), "Kestro couldn't save this on this computer.", id);
    assert.equal(await page.getAttribute(id, 'title'), 'disk full', id);
    assert.equal(await page.getAttribute(id, 'class'), 'err-text', id);
  }
  // About.
  await setState(page, baseState({ update_status: 'Checking for updates…' }));
  await page.click('#settingsNav [data-pane="paneAbout"]');
  assert.equal(await text(page, '#paneAbout .ks-about-head .ks-hint'), 'Version 0.13.0 · Checking for updates…');
  // Never checked yet is not "Up to date"; a failed check says so in words, the updater's
  // own text only in the tooltip.
  await setState(page, baseState());
  assert.equal(await text(page, '#aboutUpdate'), 'Not checked yet');
  await setState(page, baseState({ update_status: 'Up to date' }));
  assert.equal(await text(page, '#aboutUpdate'), 'Up to date');
  await setState(page, baseState({ update_status: 'Update check failed: Could not resolve host: updates.example' }));
  assert.equal(await text(page, '#aboutUpdate'), "Couldn't check for updates. The update server can't be reached right now.");
  assert.equal(await page.getAttribute('#aboutUpdate', 'title'), 'Could not resolve host: updates.example');
  await setState(page, baseState({ update_status: 'Downloading update 0.14.0…' }));
  assert.equal(await text(page, '#aboutUpdate'), 'Downloading update 0.14.0…');
  assert.equal(await page.getAttribute('#aboutUpdate', 'title'), null);
  // "Check now" waits for the check's answer with the button off.
  await clearCalls(page);
  await page.evaluate(() => { fake.replies.check_for_updates = () => new Promise((resolve) => { window.__answerCheck = () => resolve(false); }); });
  await page.click('#checkUpdates');
  assert.equal(await page.isDisabled('#checkUpdates'), true);
  await page.evaluate(() => window.__answerCheck());
  await waitFor(async () => !(await page.isDisabled('#checkUpdates')), { what: 'the button back' });
  await page.click('#aboutOpenFolder');
  assert.deepEqual(await page.evaluate(() => fake.calls.map((c) => c.name)), ['check_for_updates', 'open_folder']);
  await page.close();
});

// A command's failure in the page's language: the program's sentence (its reason on further
// lines) as the dictionary says it, its own technical English as a sentence, kept for the tooltip.
test('a command\'s failure reads as a sentence of the dictionary in Malay, the program\'s text as its detail', async () => {
  const page = await tabsPage();
  await setState(page, baseState());
  await page.evaluate(() => setLanguage('ms'));
  const cases = [
    ["The Kestro service couldn't be installed. Details are in kestro.log.\n/opt/kestro: Not a directory", undefined,
      'Perkhidmatan Kestro tidak dapat dipasang. Butiran ada dalam kestro.log.', '/opt/kestro: Not a directory'],
    ['Use at least 8 characters', undefined, 'Gunakan sekurang-kurangnya 8 aksara', ''],
    // The program's text of a refused elevation, in its Linux wording.
    ["The system didn't give Kestro admin access.", undefined, 'Sistem tidak memberikan akses pentadbir kepada Kestro.', ''],
    ['cannot write /home/u/.config/kestro/settings.json: Is a directory (os error 21)', "Kestro couldn't save this on this computer.",
      'Kestro tidak dapat menyimpan ini pada komputer ini.', 'cannot write /home/u/.config/kestro/settings.json: Is a directory (os error 21)'],
    ['the program\'s own path is not known', undefined, 'Sesuatu tidak kena. Cuba lagi.', 'the program\'s own path is not known'],
    ['the program\'s own path is not known', "The Kestro service couldn't be removed.", 'Perkhidmatan Kestro tidak dapat dibuang.', 'the program\'s own path is not known'],
  ];
  for (const [raw, fallback, text, detail] of cases) {
    assert.deepEqual(await page.evaluate(([r, f]) => KestroApp.errorText(r, f), [raw, fallback]), { text, detail }, raw);
    assert.deepEqual(await page.evaluate(([r, f]) => KestroApp.errorText(new Error(r), f), [raw, fallback]), { text, detail }, 'thrown: ' + raw);
  }
  // The folder button: the program's own failure is the folder's sentence; when no file
  // manager opens it, the sentence says where the folder is.
  const folderToast = async (error) => {
    await page.evaluate((e) => { document.getElementById('toasts').innerHTML = ''; fake.replies.open_folder = () => { throw e; }; }, error);
    const mark = await toastCount(page);
    await page.click('#aboutOpenFolder');
    await waitFor(async () => (await toastsShownSince(page, mark)).length >= 1, { what: 'the folder toast' });
    return (await toastsShownSince(page, mark))[0];
  };
  await showPage(page, 'settingsPage');
  await page.click('#settingsNav [data-pane="paneAbout"]');
  assert.deepEqual(await folderToast('xdg-open ended with 4'), ['is-bad:Folder itu tidak dapat dibuka.', 'xdg-open ended with 4']);
  assert.deepEqual(await folderToast('No file manager could open the folder. It is here:\n/root/Downloads/Kestro'),
    ['is-bad:Tiada pengurus fail yang dapat membuka folder itu. Ia berada di sini: /root/Downloads/Kestro', '']);
  // A support error that is no sentence of the dictionary.
  await setState(page, baseState({ support_code: 'abc', support_error: 'socket closed' }));
  assert.equal(await text(page, '#helpError'), 'Sesuatu tidak kena. Cuba lagi.');
  assert.equal(await page.getAttribute('#helpError', 'title'), 'socket closed');
  await page.close();
});

test('help card and support-edition page follow the join', async () => {
  const page = await tabsPage();
  const help = [
    [{}, true, '', ''],
    [{ support_code: 'abc' }, false, 'Joining…', ''],
    [{ support_code: 'abc', supporter: 'Ravi' }, false, "Waiting for Ravi to connect. You'll be asked to allow it.", ''],
    [{ support_code: 'abc', supporter: 'Ravi', in_session: true }, false, 'Ravi is connected.', ''],
    [{ support_code: 'abc', support_error: 'That support code isn\'t valid or has expired. Ask for a new link.' }, true, '', "That support code isn't valid or has expired. Ask for a new link."],
  ];
  for (const [over, form, status, error] of help) {
    await setState(page, baseState(over));
    assert.equal(await visible(page, '#helpForm'), form, JSON.stringify(over));
    if (!form) assert.equal(await text(page, '#helpStatus'), status);
    assert.equal(error ? await text(page, '#helpError') : '', error);
  }
  await setState(page, baseState());
  await page.fill('#helpCode', 'https://kestro.example/s/7hk2mxqa');
  await page.click('#helpJoin');
  await setState(page, baseState({ support_code: '7hk2mxqa' }));
  await page.click('#helpLeave');
  await waitFor(async () => (await calls(page, 'join_support')).length === 2, { what: 'two joins' });
  assert.deepEqual(await calls(page, 'join_support'), [{ code: 'https://kestro.example/s/7hk2mxqa', note: null }, { code: null, note: null }]);

  // The support edition.
  const quick = [
    [{ online: false, supporter: 'Ravi', in_session: true }, 'Connecting to Kestro…'],
    [{}, 'Get help'],
    [{ support_code: 'abc' }, 'Joining…'],
    [{ support_code: 'abc', supporter: 'Ravi' }, 'Waiting for Ravi'],
    [{ support_code: 'abc', in_session: true, session_from: 'Ravi Desk' }, 'Ravi Desk is connected'],
    [{ support_code: 'abc', supporter: 'Ravi', in_session: true }, 'Ravi is connected'],
  ];
  for (const [over, title] of quick) {
    await setState(page, baseState({ quick: true, ...over }));
    assert.equal(await text(page, '#quickTitle'), title, JSON.stringify(over));
  }
  assert.equal(await page.evaluate(() => document.body.classList.contains('quick')), true);
  assert.equal(await page.evaluate(() => document.querySelector('.page.is-on').id), 'quickPage');
  assert.equal(await visible(page, '#quickEnd'), true);
  assert.equal(await visible(page, '#quickOther'), false);
  assert.equal(await text(page, '#quickText'), 'They can see your screen. End the session at any time.');
  assert.equal(await text(page, '#quickId'), '123 456 789');
  // Later renders do not force the page again.
  await showPage(page, 'hostPage');
  await setState(page, baseState({ quick: true }));
  assert.equal(await page.evaluate(() => document.querySelector('.page.is-on').id), 'hostPage');
  assert.equal(await visible(page, '#helpCard'), false);
  await showPage(page, 'quickPage');
  await setState(page, baseState({ quick: true, support_code: 'abc', supporter: 'Ravi' }));
  assert.equal(await visible(page, '#quickOther'), true);
  assert.equal(await visible(page, '#quickForm'), false);
  assert.equal(await text(page, '#quickText'), "They'll connect shortly. When Kestro asks, choose Allow.");
  await clearCalls(page);
  await page.click('#quickOther');
  await setState(page, baseState({ quick: true }));
  await page.fill('#quickCode', '7hk2mxqa');
  await page.fill('#quickNote', 'Olga');
  await page.click('#quickJoin');
  await waitFor(async () => (await calls(page, 'join_support')).length === 2, { what: 'joins' });
  assert.deepEqual(await calls(page, 'join_support'), [{ code: null, note: null }, { code: '7hk2mxqa', note: 'Olga' }]);
  // Closing: at once outside a session; during one only after the question.
  await page.click('#quickClose');
  assert.equal((await calls(page, 'quit_app')).length, 1);
  await setState(page, baseState({ quick: true, in_session: true, session_from: 'Ravi' }));
  page.once('dialog', (d) => d.dismiss());
  await page.click('#quickClose');
  assert.equal((await calls(page, 'quit_app')).length, 1);
  page.once('dialog', (d) => { assert.equal(d.message(), 'End the session and close FastAssist?'); d.accept(); });
  await page.click('#quickClose');
  assert.equal((await calls(page, 'quit_app')).length, 2);
  await page.click('#quickEnd');
  assert.equal((await calls(page, 'end_session')).length, 1);
  await page.close();
});

// Every tab in light and dark, in English, Malay and Chinese. The texts a tab shows all have
// dictionary entries: no English word of the tab's own texts is left in Malay or Chinese.
test('screenshots of every tab in light and dark, en, ms and zh', async () => {
  const page = await tabsPage();
  await page.setViewportSize({ width: 1000, height: 1100 });
  const busy = baseState({
    in_session: true, session_from: 'Olga (laptop)', session_started_ms: Date.now() - 125_000, rtt_ms: 31, unattended_enabled: true,
    chat: [{ from: 'Olga', text: 'Hi, can you see the printer dialog?', at_ms: Date.now() }, { from: 'me', text: 'Yes, one moment.', at_ms: Date.now() }],
    transfers: [{ name: 'report.pdf', done: 512000, total: 2048000, incoming: true, state: 'active', detail: '', at_ms: 1 },
      { name: 'photo.jpg', done: 90000, total: 90000, incoming: true, state: 'done', detail: '/home/olga/Downloads/Kestro/photo.jpg', at_ms: 2 }],
    log: [{ at_ms: Date.now(), message: 'Session started with Olga (laptop)' }],
  });
  await page.evaluate(() => {
    localStorage.setItem('devices', JSON.stringify([{ id: '312000000', name: 'Kitchen PC', group: 'Family' }, { id: '900000001', name: 'Office desk', group: 'Office' }]));
    localStorage.setItem('recent', JSON.stringify([{ id: '555666777', name: '', dur: '12 min', when: 'Dec 14, 09:12' }]));
    fake.online = ['312000000'];
    KestroTabs.connect.renderDevices(); KestroTabs.connect.renderRecent();
  });
  const views = [
    ['host', 'hostPage', busy],
    ['request', 'hostPage', baseState({ pending: { sid: 's', from: '111 222 333', since_ms: Date.now() } })],
    ['connect', 'connectPage', baseState()],
    ['settings', 'settingsPage', baseState()],
    ['quick', 'quickPage', baseState({ quick: true, support_code: 'abc', supporter: 'Ravi' })],
    ['password', 'connectPage', baseState(), () => KestroTabs.connect.askPassword('555666777', 'Wrong password. Check the password shown in their Kestro window.')],
    ['security', 'settingsPage', baseState(), () => KestroApp.showPane('paneSecurity')],
    ['unattended', 'settingsPage', baseState({ unattended_enabled: true }), () => {
      KestroApp.showPane('paneUnattended');
      const f = document.getElementById('unattendedPw');
      f.value = 'Abcdefgh12';
      f.dispatchEvent(new Event('input'));
    }],
  ];
  const english = /\b(Connect|Saved devices|Recent|General|Security|Theme|Allow|Deny|Chat|Activity|File transfers|Get help|Join)\b/;
  for (const lang of ['en', 'ms', 'zh']) {
    for (const theme of ['light', 'dark']) {
      for (const [name, pageId, state, prep] of views) {
        await setState(page, { ...state, theme, language: lang });
        await page.evaluate((l) => { if (window.setLanguage) window.setLanguage(l); }, lang);
        await showPage(page, pageId);
        if (name === 'connect') await page.evaluate(() => KestroTabs.connect.refreshPresence());
        if (prep) await page.evaluate(prep);
        if (lang !== 'en') {
          const shown = await page.evaluate((id) => {
            const dlg = document.querySelector('.ks-overlay.is-on');
            return (dlg || document.getElementById(id)).innerText;
          }, pageId);
          assert.doesNotMatch(shown, english, name + ' in ' + lang + ' keeps no English heading');
        }
        if (shots) {
          fs.mkdirSync(shots, { recursive: true });
          await page.screenshot({ path: path.join(shots, 'tab-' + name + '-' + lang + '-' + theme + '.png'), fullPage: true, animations: 'disabled' });
        }
        await page.evaluate(() => { for (const id of ['passwordDialog', 'deviceDialog']) KestroApp.closeDialog(id); KestroApp.showPane('paneGeneral'); });
      }
    }
  }
  await page.close();
});
