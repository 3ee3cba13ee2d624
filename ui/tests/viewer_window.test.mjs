// The viewer window page (session.html) in chromium with a stand-in for the desktop shell:
// its start-up from take_session, the "session" reports to the main window, the tool bar,
// full screen with the window's geometry put back, hold-Esc, Reconnect, downloads and toasts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServers, launchBrowser, waitFor, uiDir } from './fixtures/harness.mjs';

// The first toast of a kind as [text, tooltip], read in one go once it is there: a toast goes
// away by itself, which a loaded machine can reach between two reads.
const toastOf = (page, kind, what) => waitFor(() => page.evaluate((k) => {
  const n = document.querySelector(`.ks-toast.is-${k}`);
  return n ? [n.querySelector('.ks-toast-text').textContent.trim(), n.title] : null;
}, kind), { what });
import { fakeShellScript } from './fixtures/fake-window-shell.mjs';

let srv;
let br;
let host;

before(async () => {
  srv = await startServers();
  br = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  host = await br.context.newPage();
  await host.goto(srv.base + '/test/host.html');
  await host.evaluate(() => window.ready);
});
after(async () => { await br.close(); await srv.close(); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const hostEval = (fn, arg) => host.evaluate(fn, arg);

function bootstrap(session, extra) {
  return Object.assign({
    language: 'en',
    server: srv.base.replace(/^http/, 'ws') + '/ws',
    session: Object.assign({ id: '123456789', password: 'secret', account: false, name: '', view_only: false, fullscreen: false }, session),
    theme: 'system',
    token: null,
  }, extra);
}

// replies: command name -> reply (a value, { once: value } or { error: text }); handlers: the
// same with functions, given as source text because they run in the page.
async function openWindow(boot, replies, { onConnect, handlers, viewport, init } = {}) {
  srv.sig.reset();
  if (onConnect) srv.sig.onConnect = onConnect;
  const page = await br.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  await page.addInitScript(fakeShellScript(), { label: 'session-123456789', replies: Object.assign({ take_session: { once: boot } }, replies) });
  if (handlers) await page.addInitScript(`window.__handlers = {${handlers}};`);
  if (init) await page.addInitScript(init);
  await page.goto(srv.base + '/session.html');
  return page;
}
const shellOf = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__shell)));
const emitted = async (page) => (await shellOf(page)).emits.filter((e) => e.event === 'session').map((e) => e.payload);
async function connected(page) {
  await waitFor(() => page.evaluate(() => window.kestroViewerSession.connectedAt > 0), { what: 'connected', timeout: 20000 })
    .catch(async (e) => { e.message += ': ' + (await page.textContent('#status')); throw e; });
  await waitFor(() => page.evaluate(() => document.getElementById('screen').videoWidth > 0), { what: 'first frame' });
}

test('a window with no waiting session closes itself and reports nothing', async () => {
  const page = await openWindow(null);
  await waitFor(async () => (await shellOf(page)).win.closed, { what: 'closed' });
  assert.deepEqual(await emitted(page), []);
  assert.equal(srv.sig.viewerMessages.length, 0);
  await page.close();
});

test('start-up: theme, title, connect with the account token, "connected", then End reports "ended" and closes', async () => {
  const page = await openWindow(bootstrap({ name: '  Office PC ', view_only: true }, { theme: 'dark', token: 'tok-1' }));
  await connected(page);
  const connect = srv.sig.viewerMessages.find((m) => m.type === 'connect');
  assert.deepEqual(connect, { type: 'connect', device_id: '123456789', password: 'secret', token: 'tok-1', client: 'windows' });
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.equal(await page.textContent('#winTitle'), 'Office PC123 456 789');
  assert.equal(await page.textContent('#winTitle .mono'), '123 456 789');
  assert.equal(await page.textContent('#peerName'), 'Office PC');
  assert.equal(await page.isChecked('#viewOnly'), true, 'view only from the arguments');
  assert.equal(await page.getAttribute('#viewOnlyBtn', 'aria-pressed'), 'true');
  assert.equal(await page.isDisabled('#fullscreenBtn'), false);
  assert.equal((await page.textContent('#viewBtn')).trim(), 'Auto · Fit ▾');
  await waitFor(async () => (await emitted(page)).length === 1, { what: 'connected report' });
  assert.deepEqual(await emitted(page), [{ id: '123456789', kind: 'connected' }]);
  assert.equal((await shellOf(page)).emits[0].target, 'main');
  // The view-only button switches the hidden box and the script follows it.
  await page.click('#viewOnlyBtn');
  assert.equal(await page.isChecked('#viewOnly'), false);
  await page.click('#disconnectBtn');
  await waitFor(async () => (await shellOf(page)).win.closed, { what: 'closed after End' });
  const reports = await emitted(page);
  assert.equal(reports.length, 2);
  assert.equal(reports[1].kind, 'ended');
  assert.ok(reports[1].durationMs > 0);
  assert.equal(reports[1].error, undefined, 'no error for the user\'s own end');
  assert.ok(srv.sig.viewerMessages.some((m) => m.type === 'end'));
  await page.close();
});

test('a refused password reports "failed" with the friendly text and closes the window', async () => {
  const page = await openWindow(bootstrap({ fullscreen: true }), {},
    { onConnect: (sock) => sock.send(JSON.stringify({ type: 'reject', reason: 'Invalid ID or password' })) });
  await waitFor(async () => (await shellOf(page)).win.closed, { what: 'closed' });
  assert.deepEqual(await emitted(page), [{ id: '123456789', kind: 'failed', error: 'Wrong password. Check the password shown in their Kestro window.' }]);
  await page.close();
});

test('ended by the other side: "ended" with the reason, Reconnect starts again with the same arguments', async () => {
  const page = await openWindow(bootstrap({ account: true, password: '' }, { token: 'tok-2' }));
  await connected(page);
  await hostEval(() => host.ws.send(JSON.stringify({ type: 'end', reason: 'Ended by remote user' })));
  await waitFor(() => page.isVisible('#reconnectBtn'), { what: 'ended actions' });
  assert.equal((await page.textContent('#status')).trim(), 'The person at that computer ended the session.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'reconnectBtn');
  const reports = await emitted(page);
  assert.equal(reports[1].kind, 'ended');
  assert.equal(reports[1].error, 'The person at that computer ended the session.');
  assert.equal((await shellOf(page)).win.closed, false, 'the window stays open');
  srv.sig.viewerMessages = [];
  await page.click('#reconnectBtn');
  await connected(page);
  assert.equal(await page.isVisible('#endedActions'), false);
  assert.deepEqual(srv.sig.viewerMessages.find((m) => m.type === 'connect'),
    { type: 'connect', device_id: '123456789', password: '', token: 'tok-2', client: 'windows' });
  await page.click('#winClose');
  await waitFor(async () => (await shellOf(page)).win.closed, { what: 'closed' });
  const last = (await emitted(page)).pop();
  assert.equal(last.kind, 'ended');
  assert.equal(last.error, undefined);
  await page.close();
});

test('full screen: entered 300 ms after connecting, the tool bar hides and comes back, hold-Esc leaves and the geometry returns', async () => {
  // The hint shows for 4 s only, which a loaded machine can spend before the test looks: it
  // is recorded as it appears.
  const recordHint = `document.addEventListener('DOMContentLoaded', () => {
    const hint = document.getElementById('fsHint');
    new MutationObserver(() => { if (hint.classList.contains('is-on')) window.__hintShown = true; })
      .observe(hint, { attributes: true, attributeFilter: ['class'] });
  });`;
  const page = await openWindow(bootstrap({ fullscreen: true }), undefined, { init: recordHint });
  await connected(page);
  await waitFor(async () => (await shellOf(page)).win.fullscreen, { what: 'full screen' });
  assert.equal(await page.evaluate(() => document.body.classList.contains('fs')), true);
  await waitFor(() => page.evaluate(() => window.__hintShown === true), { what: 'the full-screen hint shown' });
  assert.equal((await page.textContent('#fullscreenBtn')).trim(), 'Exit full screen');
  assert.equal(await page.isVisible('#titlebar'), false);
  // Auto-hide after 2200 ms with the pointer away from the top edge; the top edge brings it back.
  await page.mouse.move(640, 500);
  await waitFor(() => page.evaluate(() => document.getElementById('toolbar').classList.contains('is-autohide')), { what: 'hidden', timeout: 6000 });
  await page.mouse.move(640, 3);
  await waitFor(() => page.evaluate(() => !document.getElementById('toolbar').classList.contains('is-autohide')), { what: 'shown' });
  await page.mouse.move(640, 500);
  await waitFor(() => page.evaluate(() => document.getElementById('toolbar').classList.contains('is-autohide')), { what: 'hidden again', timeout: 6000 });
  // Pinned: shown at once and kept.
  await page.evaluate(() => document.getElementById('pinBtn').click());
  assert.equal(await page.evaluate(() => document.getElementById('toolbar').classList.contains('is-autohide')), false);
  assert.equal(await page.getAttribute('#pinBtn', 'aria-pressed'), 'true');
  await sleep(2600);
  assert.equal(await page.evaluate(() => document.getElementById('toolbar').classList.contains('is-autohide')), false, 'a pinned bar stays');
  await page.evaluate(() => document.getElementById('pinBtn').click());

  // A short Escape goes to the remote PC and full screen stays.
  await page.focus('#screen');
  await hostEval(() => { host.input = []; });
  await page.keyboard.press('Escape');
  await waitFor(async () => (await hostEval(() => host.input)).filter((m) => m.t === 'key' && m.code === 'Escape').length === 2, { what: 'Escape on the remote' });
  assert.equal((await shellOf(page)).win.fullscreen, true);
  // Held, it leaves full screen; the window gets its size, then its position back.
  await page.keyboard.down('Escape');
  await waitFor(async () => !(await shellOf(page)).win.fullscreen, { what: 'left full screen' });
  await page.keyboard.up('Escape');
  await waitFor(async () => (await shellOf(page)).win.ops.some((o) => o[0] === 'setPosition'), { what: 'restored' });
  const ops = (await shellOf(page)).win.ops.filter((o) => ['setFullscreen', 'setSize', 'setPosition', 'maximize'].includes(o[0]));
  assert.deepEqual(ops, [['setFullscreen', true], ['setFullscreen', false], ['setSize', 1280, 800], ['setPosition', 100, 80]]);
  assert.equal(await page.evaluate(() => document.body.classList.contains('fs')), false);
  assert.equal(await page.isVisible('#titlebar'), true);
  assert.equal((await page.textContent('#fullscreenBtn')).trim(), 'Full screen');

  // A maximised window is maximised again.
  await page.evaluate(() => { window.__shell.win.max = true; window.__shell.win.ops.length = 0; });
  await page.click('#fullscreenBtn');
  await waitFor(async () => (await shellOf(page)).win.fullscreen, { what: 'full screen again' });
  await page.evaluate(() => { window.__shell.win.max = false; });
  await page.keyboard.press('Control+Shift+F');
  await waitFor(async () => (await shellOf(page)).win.ops.some((o) => o[0] === 'maximize'), { what: 'maximised' });
  assert.equal((await shellOf(page)).win.ops.some((o) => o[0] === 'setSize'), false);
  await page.close();
});

test('tool bar: collapse and expand, the grip moves it within the stage, the keys menu sends combinations', async () => {
  const page = await openWindow(bootstrap({}));
  await connected(page);
  await page.click('#collapseBtn');
  assert.equal(await page.isVisible('#keysBtn'), false);
  assert.equal(await page.isVisible('#disconnectBtn'), true);
  assert.equal(await page.isVisible('#tbExpand'), true);
  await page.click('#tbExpand');
  assert.equal(await page.isVisible('#keysBtn'), true);
  assert.equal(await page.isVisible('#tbExpand'), false);
  // The expanded bar is fitted on the next frame: the drag's limit is measured from its width.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const grip = await page.locator('#tbGrip').boundingBox();
  await page.mouse.move(grip.x + 5, grip.y + 10);
  await page.mouse.down();
  await page.mouse.move(grip.x + 5 - 2000, grip.y + 10, { steps: 4 });
  await page.mouse.up();
  // Its texts may have changed its width meanwhile (the fit that follows runs on the next
  // frame), and it slides to its place: read it once it is there.
  await page.evaluate(async () => {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await Promise.all(document.getElementById('toolbar').getAnimations().map((a) => a.finished));
  });
  const bar = await page.locator('#toolbar').boundingBox();
  assert.ok(Math.abs(bar.x - 8) <= 1, 'stopped 8 px from the left edge: ' + bar.x);
  await hostEval(() => { host.input = []; });
  await page.click('#keysBtn');
  assert.equal(await page.isVisible('#menu-keys'), true);
  await page.click('#menu-keys [data-combo="alt-tab"]');
  assert.equal(await page.isVisible('#menu-keys'), false);
  await waitFor(async () => (await hostEval(() => host.input)).filter((m) => m.t === 'key').length === 4, { what: 'Alt+Tab' });
  assert.deepEqual((await hostEval(() => host.input)).filter((m) => m.t === 'key').map((m) => [m.code, m.down]),
    [['AltLeft', true], ['Tab', true], ['Tab', false], ['AltLeft', false]]);
  await page.click('#keysBtn');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#menu-keys'), false);
  await page.close();
});

const DOWNLOAD_REPLIES = { download_begin: { id: '7' }, download_write: null, download_finish: '/home/u/Downloads/Kestro/hello.txt' };

test('downloads: written through the shell as they arrive, with a toast, and a download cut off or replaced fails its row', async () => {
  const page = await openWindow(bootstrap({}), DOWNLOAD_REPLIES);
  await connected(page);
  await waitFor(() => hostEval(() => host.fdc && host.fdc.readyState === 'open'), { what: 'file channel' });
  await hostEval(() => { hostSendFileText({ t: 'begin', name: 'hello.txt', size: 5 }); hostSendFileBytes(5, 65); hostSendFileText({ t: 'end' }); });
  assert.equal((await toastOf(page, 'good', 'saved toast'))[0], 'hello.txt saved to Downloads/Kestro');
  const calls = (await shellOf(page)).calls.filter((c) => c.name.startsWith('download_') || c.name === 'save_download');
  assert.deepEqual(calls, [
    { name: 'download_begin', args: { name: 'hello.txt', size: 5 }, headers: null },
    { name: 'download_write', args: { bytes: 5 }, headers: { 'x-download': '7' } },
    { name: 'download_finish', args: { id: '7' }, headers: null },
  ]);
  await page.click('.ks-toast.is-good .link');
  assert.deepEqual((await shellOf(page)).calls.find((c) => c.name === 'open_folder').args, { path: '/home/u/Downloads/Kestro/hello.txt' });

  // A second "begin" while one is still coming fails the first.
  await hostEval(() => { hostSendFileText({ t: 'begin', name: 'first.bin', size: 100 }); hostSendFileBytes(10); hostSendFileText({ t: 'begin', name: 'second.bin', size: 100 }); hostSendFileBytes(10); });
  await waitFor(() => page.evaluate(() => Array.from(document.querySelectorAll('#transfers .tr')).some((r) => r.classList.contains('failed') && r.textContent.includes('first.bin'))), { what: 'first row failed' });
  assert.deepEqual(await page.evaluate(() => { const r = Array.from(document.querySelectorAll('#transfers .tr')).find((x) => x.textContent.includes('first.bin')); return [r.textContent, r.title]; }),
    ['↓ first.binThe transfer was interrupted.', 'interrupted']);
  // The session's end fails the one under way.
  await hostEval(() => host.ws.send(JSON.stringify({ type: 'end', reason: 'Ended by remote user' })));
  await waitFor(() => page.evaluate(() => Array.from(document.querySelectorAll('#transfers .tr')).some((r) => r.classList.contains('failed') && r.textContent.includes('second.bin'))), { what: 'second row failed' });
  // Said as sentences, the reasons in the tooltips.
  const bad = await page.evaluate(() => Array.from(document.querySelectorAll('.ks-toast.is-bad')).map((n) => [n.querySelector('.ks-toast-text').textContent, n.title]));
  assert.deepEqual(bad, [['first.bin: The transfer was interrupted.', 'interrupted'], ['second.bin: The connection was lost.', 'connection lost']]);
  await page.close();
});

test('a download the program cannot write fails its row loudly, tells the host and is dropped', async () => {
  const page = await openWindow(bootstrap({}), { download_begin: { id: '3' }, download_write: { error: 'No space left on device (os error 28)' } });
  await connected(page);
  await waitFor(() => hostEval(() => host.fdc && host.fdc.readyState === 'open'), { what: 'file channel' });
  await hostEval(() => { window.__cancels = []; host.fdc.addEventListener('message', (e) => { if (typeof e.data === 'string' && e.data.includes('cancel')) window.__cancels.push(JSON.parse(e.data)); }); });
  // Two mebibytes and more: the first piece goes out before the end.
  await hostEval(() => { hostSendFileText({ t: 'begin', name: 'full.bin', size: 3 * 1024 * 1024 }); for (let i = 0; i < 140; i++) hostSendFileBytes(15 * 1024); });
  assert.deepEqual(await toastOf(page, 'bad', 'failure toast'), ['full.bin: The disk is full.', 'No space left on device (os error 28)']);
  assert.deepEqual(await page.evaluate(() => { const r = document.querySelector('#transfers .tr.failed'); return [r.textContent, r.title]; }),
    ['↓ full.binThe disk is full.', 'No space left on device (os error 28)']);
  await waitFor(() => hostEval(() => window.__cancels.length === 1), { what: 'the host told' });
  assert.deepEqual(await hostEval(() => window.__cancels), [{ t: 'cancel', reason: 'No space left on device (os error 28)' }]);
  const calls = (await shellOf(page)).calls.map((c) => c.name).filter((n) => n.startsWith('download_'));
  assert.equal(calls[0], 'download_begin');
  assert.equal(calls.at(-1), 'download_abort');
  assert.ok(!calls.includes('download_finish'));
  await page.close();
});

test('a download saved into another folder names that folder, in the window\'s language', async () => {
  const page = await openWindow(bootstrap({}, { language: 'ms' }), { download_begin: { id: '1' } }, { handlers: `download_finish: () => '/home/u/Muat Turun/Kestro/hello.txt'` });
  await connected(page);
  await waitFor(() => hostEval(() => host.fdc && host.fdc.readyState === 'open'), { what: 'file channel' });
  await hostEval(() => { hostSendFileText({ t: 'begin', name: 'hello.txt', size: 5 }); hostSendFileBytes(5, 65); hostSendFileText({ t: 'end' }); });
  assert.equal((await toastOf(page, 'good', 'saved toast'))[0], 'hello.txt disimpan ke Muat Turun/Kestro');
  await page.close();
});

test('sending a file from the tool bar and by dropping paths on the window', async () => {
  const page = await openWindow(bootstrap({}), { __dialog_open: '/tmp/one.txt' }, {
    handlers: `file_meta: (args) => (args.path === '/tmp/folder' ? Promise.reject('Only files can be sent') : { name: args.path.split('/').pop(), size: 3 }),
      read_chunk: () => new Uint8Array([1, 2, 3]).buffer`,
  });
  await connected(page);
  await waitFor(() => hostEval(() => host.fdc && host.fdc.readyState === 'open'), { what: 'file channel' });
  await hostEval(() => { host.fileText = []; });
  await page.click('#sendFileBtn');
  await waitFor(async () => (await hostEval(() => host.fileText)).some((m) => m.t === 'end'), { what: 'sent' });
  assert.equal((await hostEval(() => host.fileText))[0].name, 'one.txt');
  await hostEval(() => { host.fileText = []; });
  await page.evaluate(() => window.__shellSend('__drag', { type: 'drag-enter', paths: ['/tmp/a.txt'] }));
  assert.equal(await page.evaluate(() => document.getElementById('stage').classList.contains('drop')), true);
  await page.evaluate(() => window.__shellSend('__drag', { type: 'drop', paths: ['/tmp/folder', '/tmp/a.txt'] }));
  assert.equal(await page.evaluate(() => document.getElementById('stage').classList.contains('drop')), false);
  // Which of the dropped paths, and why as a sentence of the dictionary.
  assert.equal((await toastOf(page, 'bad', 'folder refused'))[0], 'folder: Only files can be sent.');
  await waitFor(async () => (await hostEval(() => host.fileText)).some((m) => m.t === 'end'), { what: 'dropped file sent' });
  assert.deepEqual((await hostEval(() => host.fileText)).filter((m) => m.t === 'begin').map((m) => m.name), ['a.txt']);
  await page.close();
});

test('Malay: the page and the touch-mode title are translated', async () => {
  const dict = JSON.parse(fs.readFileSync(path.join(uiDir, 'i18n-dict.js'), 'utf8').replace(/^[^=]*=/, '').trim().replace(/;$/, ''));
  const page = await openWindow(bootstrap({}, { language: 'ms' }));
  await waitFor(() => page.evaluate(() => typeof LANG !== 'undefined' && LANG === 'ms'), { what: 'ms' });
  assert.equal((await page.textContent('#disconnectBtn')).trim(), dict.ms.End);
  assert.equal(await page.getAttribute('#winClose', 'title'), dict.ms['End session and close']);
  assert.equal(await page.getAttribute('#touchBar .tb-mode', 'title'), dict.ms['Your finger moves the cursor. Tap to switch to direct touch.']);
  await page.close();
});

// Screenshots at the viewer window's size, looked at by a person (written to the build folder).
test('screenshots of the viewer window in light and dark', async () => {
  const out = path.join(process.env.KESTRO_BINARY_DIR || '/tmp', 'screenshots');
  fs.mkdirSync(out, { recursive: true });
  for (const theme of ['light', 'dark']) {
    const page = await openWindow(bootstrap({ name: 'Office PC' }, { theme }));
    await connected(page);
    await page.evaluate(() => { window.kestroViewer.setStatus('Connected', 'ok'); });
    await page.screenshot({ path: path.join(out, `session-${theme}.png`) });
    await page.click('#keysBtn');
    await page.screenshot({ path: path.join(out, `session-${theme}-keys.png`) });
    await page.click('#disconnectBtn');
    await page.close();
  }
  const page = await openWindow(bootstrap({ name: 'Office PC' }, { theme: 'dark', language: 'zh' }));
  await connected(page);
  await hostEval(() => host.ws.send(JSON.stringify({ type: 'end', reason: 'Ended by remote user' })));
  await waitFor(() => page.isVisible('#reconnectBtn'), { what: 'ended actions' });
  await page.screenshot({ path: path.join(out, 'session-zh-ended.png') });
  await page.close();
});


// Where the tool bar's controls are: every shown button (and the grip) with its box and
// whether its text is cut, the tools moved into the "more" menu, the bar and the window.
function toolbarLayout(page) {
  return page.evaluate(() => {
    const box = (el) => { const r = el.getBoundingClientRect(); return { x: r.left, y: r.top, right: r.right, bottom: r.bottom }; };
    const bar = document.getElementById('toolbar');
    const shown = (el) => el.getClientRects().length > 0;
    // Cut: a text or icon of the control reaching outside it (its unread counter is meant to).
    const cut = (el) => {
      const outer = el.getBoundingClientRect();
      const parts = [];
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!n.nodeValue.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        parts.push(...range.getClientRects());
      }
      for (const icon of el.querySelectorAll('svg')) parts.push(...icon.getClientRects());
      return parts.some((r) => r.left < outer.left - 0.5 || r.right > outer.right + 0.5 || r.top < outer.top - 0.5 || r.bottom > outer.bottom + 0.5);
    };
    const controls = Array.from(bar.querySelectorAll('button, .ks-grip')).filter(shown)
      .map((el) => Object.assign({ id: el.id || el.title, cut: cut(el) }, box(el)));
    const overflow = Array.from(bar.querySelectorAll('.is-overflow')).map((el) => el.id);
    return { bar: box(bar), controls, overflow, width: innerWidth, height: innerHeight };
  });
}
const TOOLS = ['qualityMeter', 'viewBtn', 'keysBtn', 'fileBtn', 'sendFileBtn', 'chatBtn', 'viewOnlyBtn', 'fullscreenBtn', 'pinBtn', 'collapseBtn', 'disconnectBtn'];
const THREE_MONITORS = [0, 1, 2].map((index) => ({ index, name: 'DP-' + index, width: 1920, height: 1080, primary: index === 0 }));

function assertBarFits(layout, what) {
  const { bar, controls } = layout;
  assert.ok(bar.x >= 0 && bar.right <= layout.width, `${what}: the bar ${bar.x}..${bar.right} lies within ${layout.width}`);
  for (const c of controls) {
    assert.ok(c.x >= bar.x - 0.5 && c.right <= bar.right + 0.5 && c.y >= bar.y - 0.5 && c.bottom <= bar.bottom + 0.5,
      `${what}: ${c.id} lies within the bar`);
    assert.equal(c.cut, false, `${what}: the text of ${c.id} is whole`);
  }
  for (let i = 0; i < controls.length; i++) {
    for (let j = i + 1; j < controls.length; j++) {
      const a = controls[i];
      const b = controls[j];
      const w = Math.min(a.right, b.right) - Math.max(a.x, b.x);
      const h = Math.min(a.bottom, b.bottom) - Math.max(a.y, b.y);
      assert.ok(w <= 0.5 || h <= 0.5, `${what}: ${a.id} and ${b.id} do not overlap`);
    }
  }
}

test('at the 640 px minimum every tool bar control stays reachable and none overlaps or is cut, in en, ms and zh', async () => {
  for (const language of ['en', 'ms', 'zh']) {
    const page = await openWindow(bootstrap({ name: 'Accounts office PC upstairs' }, { language, theme: 'dark' }), {},
      { viewport: { width: 640, height: 420 } });
    await connected(page);
    await hostEval((list) => hostSendCtl({ t: 'monitors', list, current: 0 }), THREE_MONITORS);
    await waitFor(() => page.evaluate(() => document.querySelectorAll('#monitorBox button').length === 3), { what: 'monitor buttons' });
    await waitFor(() => page.evaluate((l) => LANG === l, language), { what: language });
    let layout;
    await waitFor(async () => { layout = await toolbarLayout(page); return layout.overflow.length > 0; }, { what: 'tools moved into the menu' });
    assertBarFits(layout, language + ' 640');
    const onBar = new Set(layout.controls.map((c) => c.id));
    for (const id of TOOLS) assert.ok(onBar.has(id) || layout.overflow.includes(id), `${language}: ${id} on the bar or in the menu`);
    for (const id of layout.overflow) assert.equal(onBar.has(id), false, id + ' not on the bar as well');
    assert.ok(onBar.has('moreBtn') && onBar.has('disconnectBtn') && onBar.has('keysBtn') && onBar.has('viewBtn'));

    // The menu holds exactly the moved tools, inside the window, and its entries act as they do.
    await page.click('#moreBtn');
    const entries = await page.evaluate(() => Array.from(document.querySelectorAll('#menu-more [data-for]'))
      .filter((e) => e.getClientRects().length > 0).map((e) => { const r = e.getBoundingClientRect(); return { id: e.dataset.for, right: r.right, bottom: r.bottom, text: e.textContent }; }));
    assert.deepEqual(entries.map((e) => e.id).sort(), layout.overflow.slice().sort());
    for (const e of entries) assert.ok(e.right <= 640 && e.bottom <= 420, `${language}: ${e.id} in the window`);
    if (language !== 'en') for (const e of entries) assert.notEqual(e.text, { fileBtn: 'Files', chatBtn: 'Chat', viewOnlyBtn: 'View only', pinBtn: 'Keep visible in full screen', sendFileBtn: 'Send a file', fullscreenBtn: 'Full screen' }[e.id], e.id + ' translated');
    const entry = layout.overflow.includes('viewOnlyBtn') ? 'viewOnlyBtn' : layout.overflow[0];
    const before = await page.getAttribute('#' + entry, 'aria-pressed');
    await page.click(`#menu-more [data-for="${entry}"]`);
    assert.equal(await page.isVisible('#menu-more'), false, 'an entry closes the menu');
    if (entry === 'viewOnlyBtn') assert.notEqual(await page.getAttribute('#viewOnlyBtn', 'aria-pressed'), before);
    await page.click('#moreBtn');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#menu-more'), false, 'Escape closes the menu');

    // The keys menu stays in the low window, scrolling to its last entry.
    await page.click('#keysBtn');
    const keys = await page.evaluate(() => { const r = document.getElementById('menu-keys').getBoundingClientRect(); return { right: r.right, bottom: r.bottom }; });
    assert.ok(keys.right <= 640 && keys.bottom <= 420, `${language}: the keys menu in the window ${JSON.stringify(keys)}`);
    await page.locator('#menu-keys [data-sys="signout"]').scrollIntoViewIfNeeded();
    assert.ok(await page.evaluate(() => { const r = document.querySelector('#menu-keys [data-sys="signout"]').getBoundingClientRect(); return r.bottom <= innerHeight; }));
    await page.keyboard.press('Escape');

    // With Chat in the menu too, its unread count shows on the menu's button.
    await page.setViewportSize({ width: 460, height: 420 });
    await waitFor(async () => (await toolbarLayout(page)).overflow.includes('chatBtn'), { what: 'Chat in the menu' });
    await hostEval(() => hostSendCtl({ t: 'chat', text: 'hello' }));
    await waitFor(async () => (await page.getAttribute('#moreBtn', 'data-unread')) === '1', { what: 'unread on the menu button' });

    // Wider again, the tools come back to the bar.
    await page.setViewportSize({ width: 1280, height: 800 });
    await waitFor(async () => (await toolbarLayout(page)).overflow.length === 0, { what: 'all tools back on the bar' });
    layout = await toolbarLayout(page);
    assertBarFits(layout, language + ' 1280');
    assert.equal(layout.controls.some((c) => c.id === 'moreBtn'), false, 'no menu button when everything fits');
    assert.equal(await page.getAttribute('#chatBtn', 'data-unread'), '1');
    assert.equal(await page.getAttribute('#moreBtn', 'data-unread'), '');
    await page.close();
  }
});

// Screenshots at the viewer window's size, looked at by a person (written to the build folder).
test('screenshots of the viewer window at its least and its first size, light and dark, in en, ms and zh', async () => {
  const out = path.join(process.env.KESTRO_BINARY_DIR || '/tmp', 'screenshots');
  fs.mkdirSync(out, { recursive: true });
  for (const [width, height] of [[640, 420], [1280, 800]]) {
    for (const language of ['en', 'ms', 'zh']) {
      for (const theme of ['light', 'dark']) {
        const page = await openWindow(bootstrap({ name: 'Office PC' }, { theme, language }), {}, { viewport: { width, height } });
        await connected(page);
        await hostEval((list) => hostSendCtl({ t: 'monitors', list, current: 0 }), THREE_MONITORS.slice(0, 2));
        await waitFor(() => page.evaluate((l) => LANG === l && document.querySelectorAll('#monitorBox button').length === 2, language), { what: 'ready' });
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        assertBarFits(await toolbarLayout(page), `${language} ${theme} ${width}`);
        const name = `session-${width}x${height}-${language}-${theme}`;
        await page.screenshot({ path: path.join(out, name + '.png') });
        if (width === 640 && theme === 'dark') {
          if (await page.isVisible('#moreBtn')) {
            await page.click('#moreBtn');
            await page.screenshot({ path: path.join(out, name + '-more.png') });
            await page.keyboard.press('Escape');
          }
          await page.click('#keysBtn');
          await page.screenshot({ path: path.join(out, name + '-keys.png') });
        }
        await page.close();
      }
    }
  }
});
