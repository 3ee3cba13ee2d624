// A whole session of the browser viewer page against the test host page in a second tab:
// video, statistics, channels, and everything the viewer sends and receives on them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServers, launchBrowser, waitFor } from './fixtures/harness.mjs';

let srv;
let br;
let host;
let page;

const hostEval = (fn, arg) => host.evaluate(fn, arg);
const hostInput = () => hostEval(() => host.input);
const clearHost = () => hostEval(() => { host.input = []; host.fileText = []; host.fileFrames = []; host.fileChunks = []; });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

before(async () => {
  srv = await startServers();
  br = await launchBrowser({ viewport: { width: 1200, height: 1200 } });
  await br.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: srv.base });
  host = await br.context.newPage();
  await host.goto(srv.base + '/test/host.html');
  await host.evaluate(() => { window.EXTRA_CHANNEL = 'sneaky'; return window.ready; });
  page = await br.context.newPage();
  await page.addInitScript(() => {
    window.__events = [];
    for (const n of ['status', 'connecting', 'connected', 'disconnected', 'stats', 'clip', 'file', 'chat', 'clipfiles']) {
      document.addEventListener('kestro:' + n, (e) => window.__events.push({ n, d: e.detail, at: Date.now() }));
    }
  });
  await page.goto(srv.base + '/connect?id=123-456-789');
  await page.fill('#password', 'secret');
  await page.click('#connectBtn');
  await waitFor(async () => (await page.textContent('#status')).trim() === 'Connected', { what: 'Connected', timeout: 20000 });
  await waitFor(() => page.evaluate(() => document.getElementById('screen').videoWidth > 0), { what: 'first frame' });
  await waitFor(async () => (await hostInput()).some((m) => m.t === 'quality'), { what: 'quality on open' });
});
after(async () => { await br.close(); await srv.close(); });

test('the viewer reaches "Connected" and shows decoding video with statistics', async () => {
  const connect = srv.sig.viewerMessages.find((m) => m.type === 'connect');
  assert.deepEqual(connect, { type: 'connect', device_id: '123456789', password: 'secret', client: 'web' });
  assert.ok(srv.sig.viewerMessages.some((m) => m.type === 'answer' && /m=video/.test(m.sdp)));
  await waitFor(() => page.evaluate(() => {
    const st = window.__events.filter((e) => e.n === 'stats').map((e) => e.d);
    const first = st.findIndex((s) => s.w > 0);
    return first >= 0 && st.length >= first + 3;
  }), { what: 'three ticks with video' });
  const r = await page.evaluate(async () => {
    const report = await kestroViewerSession.pc.getStats();
    let inbound = null;
    report.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s; });
    const stats = window.__events.filter((e) => e.n === 'stats').map((e) => e.d);
    return {
      w: document.getElementById('screen').videoWidth,
      decoded: inbound.framesDecoded,
      codec: report.get(inbound.codecId).mimeType,
      stats,
      target: kestroViewerSession.pc.getReceivers()[0].jitterBufferTarget,
      dc: kestroViewerSession.dc.label, fdc: kestroViewerSession.fdc.label, fdcType: kestroViewerSession.fdc.binaryType,
      placeholderHidden: getComputedStyle(document.getElementById('stagePlaceholder')).display === 'none',
      fsEnabled: !document.getElementById('fullscreenBtn').disabled,
      net: document.getElementById('netStatsText').textContent,
      lit: document.querySelectorAll('#netStats .bars > i.on').length,
      time: document.getElementById('sessionTime').textContent,
      staticLine: document.getElementById('stats').textContent,
      relay: kestroViewerSession.pc.getConfiguration().iceTransportPolicy,
    };
  });
  assert.equal(r.w, 960);
  assert.ok(r.decoded > 0, 'frames decode');
  assert.equal(r.codec, 'video/H264');
  // The byte sample starts with the first report that has the video (under load the first
  // tick can come before the first packet).
  const first = r.stats.findIndex((s) => s.w > 0);
  const ticks = JSON.stringify(r.stats);
  assert.ok(first >= 0 && first + 1 < r.stats.length, ticks);
  assert.equal(r.stats[0].kbps, 0, 'first tick reports 0 kbps');
  assert.ok(r.stats[first + 1].kbps > 0, 'the next tick reports a rate: ' + ticks);
  assert.ok(r.stats.slice(first + 1).filter((s) => s.kbps > 0).length >= r.stats.length - first - 2, 'later ticks report a rate: ' + ticks);
  assert.equal(r.target, 0);
  assert.equal(r.dc, 'input', 'only "input" is the control channel');
  assert.equal(r.fdc, 'files');
  assert.equal(r.fdcType, 'arraybuffer');
  assert.equal(r.placeholderHidden, true);
  assert.equal(r.fsEnabled, true);
  assert.match(r.net, /^\d+ ms · \d+ fps · \d+\.\d Mbit\/s$/);
  // Bars follow the round trip shown beside them (loaded machines see more than 80 ms).
  const shownRtt = Number(r.net.match(/^(\d+) ms/)[1]);
  const barsFor = (ms) => (ms < 80 ? 3 : ms < 200 ? 2 : 1);
  assert.ok([barsFor(shownRtt - 0.5), barsFor(shownRtt + 0.5)].includes(r.lit), `${r.lit} bars for ${r.net}`);
  assert.equal(r.time, 'Connected <1 min');
  assert.match(r.staticLine, /^Drop files/, 'the data-static line is left alone');
  assert.equal(r.relay, 'all');
  const q = (await hostInput()).filter((m) => m.t === 'quality');
  assert.deepEqual(q[0], { t: 'quality', mode: 'auto' });
});

// The video element is laid out as a 1000 x 1000 box so the cases below are exact.
async function squareVideo() {
  return page.evaluate(() => {
    const v = document.getElementById('screen');
    v.style.cssText = 'position:absolute;left:0;top:0;width:1000px;height:1000px;flex:none';
    const r = v.getBoundingClientRect();
    return { left: r.left, top: r.top };
  });
}

test('fit and fill map a click to the remote picture', async () => {
  const r = await squareVideo();
  await clearHost();
  await page.evaluate(() => kestroViewerSession.setScale('fit'));
  // 960x540 in 1000x1000: the picture is 1000 x 562.5, its top edge 218.75 px down.
  await page.mouse.click(r.left + 500, r.top + 218.75);
  await page.mouse.click(r.left + 500, r.top + 100);
  await page.evaluate(() => kestroViewerSession.setScale('fill'));
  await page.mouse.click(r.left + 500, r.top + 100);
  await waitFor(async () => (await hostInput()).filter((m) => m.t === 'up').length === 2, { what: 'two clicks' });
  const clicks = (await hostInput()).filter((m) => m.t === 'down' || m.t === 'up');
  assert.equal(clicks.length, 4, 'the click on the bars sends nothing');
  assert.deepEqual(clicks.map((m) => [m.t, m.b]), [['down', 0], ['up', 0], ['down', 0], ['up', 0]]);
  assert.ok(Math.abs(clicks[0].y) < 1e-6 && Math.abs(clicks[0].x - 0.5) < 1e-6);
  assert.ok(Math.abs(clicks[2].y - 0.1) < 1e-6);
  assert.equal(await page.evaluate(() => localStorage.getItem('scale')), 'fill');
  assert.equal((await page.textContent('#viewBtn')).trim(), 'Auto · Fill ▾');
  await page.evaluate(() => kestroViewerSession.setScale('fit'));
});

test('twenty moves within one frame send one move with the last position', async () => {
  const r = await squareVideo();
  await clearHost();
  await page.evaluate(({ left, top }) => {
    const v = document.getElementById('screen');
    for (let i = 1; i <= 20; i++) {
      v.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, pointerType: 'mouse', clientX: left + 10 * i, clientY: top + 500 }));
    }
  }, r);
  await waitFor(async () => (await hostInput()).some((m) => m.t === 'move'), { what: 'move' });
  await sleep(150);
  const moves = (await hostInput()).filter((m) => m.t === 'move');
  assert.equal(moves.length, 1);
  assert.ok(Math.abs(moves[0].x - 0.2) < 1e-6 && Math.abs(moves[0].y - 0.5) < 1e-6);
});

test('wheel: a flick is one notch, small deltas add up to one, on either axis', async () => {
  const r = await squareVideo();
  await page.mouse.move(r.left + 500, r.top + 500);
  await clearHost();
  await page.evaluate(() => {
    const v = document.getElementById('screen');
    v.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, deltaY: 2400 }));
    for (let i = 0; i < 10; i++) v.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, deltaY: -6 }));
    v.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, deltaX: 300 }));
    for (let i = 0; i < 10; i++) v.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, deltaX: -6 }));
  });
  await waitFor(async () => (await hostInput()).filter((m) => m.t === 'wheel').length >= 4, { what: 'wheels' });
  await sleep(100);
  const wheels = (await hostInput()).filter((m) => m.t === 'wheel');
  assert.deepEqual(wheels, [{ t: 'wheel', d: -120 }, { t: 'wheel', d: 120 }, { t: 'wheel', h: 120 }, { t: 'wheel', h: -120 }]);
});

test('keys go by code; Shift held on the video is released when a toolbar button is clicked', async () => {
  await page.focus('#screen');
  await clearHost();
  await page.keyboard.down('Shift');
  await page.keyboard.press('KeyA');
  await page.click('#chatBtn');
  await waitFor(async () => (await hostInput()).some((m) => m.t === 'key' && m.code === 'ShiftLeft' && !m.down), { what: 'release' });
  const keys = (await hostInput()).filter((m) => m.t === 'key');
  assert.deepEqual(keys, [
    { t: 'key', code: 'ShiftLeft', down: true }, { t: 'key', code: 'KeyA', down: true },
    { t: 'key', code: 'KeyA', down: false }, { t: 'key', code: 'ShiftLeft', down: false },
  ]);
  await page.keyboard.up('Shift');
  await page.evaluate(() => kestroViewerSession.chatOpen(false));
  // A character without a key the host knows is typed as text; a shortcut is not.
  await page.focus('#screen');
  await clearHost();
  for (const init of [{ key: 'ß', code: '' }, { key: 'ä', code: 'IntlRo' }, { key: 'x', code: '', ctrlKey: true }, { key: 'Dead', code: '' }]) {
    await page.evaluate((i) => {
      const v = document.getElementById('screen');
      v.dispatchEvent(new KeyboardEvent('keydown', { ...i, bubbles: true, cancelable: true }));
      v.dispatchEvent(new KeyboardEvent('keyup', { ...i, bubbles: true, cancelable: true }));
    }, init);
  }
  await page.keyboard.press('KeyB');
  await waitFor(async () => (await hostInput()).some((m) => m.t === 'key' && m.code === 'KeyB' && !m.down), { what: 'KeyB' });
  assert.deepEqual((await hostInput()).filter((m) => m.t === 'text' || m.t === 'key'), [
    { t: 'text', s: 'ß' }, { t: 'text', s: 'ä' }, { t: 'key', code: 'KeyB', down: true }, { t: 'key', code: 'KeyB', down: false },
  ]);
  // Ctrl+Shift+F is the local full-screen shortcut and sends nothing.
  await page.focus('#screen');
  await clearHost();
  await page.keyboard.press('Control+Shift+KeyF');
  await sleep(200);
  assert.deepEqual((await hostInput()).filter((m) => m.t === 'key' && m.code === 'KeyF'), []);
  await page.evaluate(() => kestroViewer.exitFullscreen());
});

test('Ctrl+Alt+Del is offered without a promise, and the host\'s "not available" answer is said as such', async () => {
  await clearHost();
  await page.click('#keysBtn');
  const item = '#menu-keys [data-sys="cad"]';
  // The menu promises nothing that this system's hosts cannot do.
  assert.equal((await page.textContent(item)).trim(), 'Ctrl+Alt+Del');
  assert.doesNotMatch(await page.textContent('#menu-keys'), /needs Full control/);
  await page.click(item);
  await waitFor(async () => (await hostInput()).some((m) => m.t === 'sys'), { what: 'sys' });
  assert.deepEqual((await hostInput()).filter((m) => m.t === 'sys'), [{ t: 'sys', a: 'cad' }]);
  await hostEval(() => hostSendCtl({ t: 'sys', a: 'cad', ok: false, error: 'not available on this system', unavailable: true }));
  const said = "Ctrl+Alt+Del isn't available: the remote computer's system (Linux with X11) has no such key sequence.";
  await waitFor(async () => (await page.textContent('#status')).trim() === said, { what: 'unavailable status' });
  assert.match(await page.getAttribute('#status', 'class'), /\berr\b/);
  await page.evaluate(() => setLanguage('zh'));
  await hostEval(() => hostSendCtl({ t: 'sys', a: 'cad', ok: false, error: 'not available on this system', unavailable: true }));
  await waitFor(async () => /Ctrl\+Alt\+Del/.test(await page.textContent('#status')) &&
    !/isn't available/.test(await page.textContent('#status')), { what: 'unavailable status in Chinese' });
  await page.evaluate(() => setLanguage('en'));
  await waitFor(async () => (await page.textContent('#status')).trim() === 'Connected', { what: 'Connected again', timeout: 20000 });
});

test('sign out needs a second click within 3 s; the keys menu stays open meanwhile', async () => {
  await clearHost();
  await page.click('#keysBtn');
  const item = '#menu-keys [data-sys="signout"]';
  await page.click(item);
  assert.equal((await page.textContent(item)).trim(), 'Click again to sign out');
  assert.equal(await page.isVisible('#menu-keys'), true);
  await sleep(100);
  assert.deepEqual((await hostInput()).filter((m) => m.t === 'sys'), []);
  await page.click(item);
  await waitFor(async () => (await hostInput()).some((m) => m.t === 'sys'), { what: 'sys' });
  assert.deepEqual((await hostInput()).filter((m) => m.t === 'sys'), [{ t: 'sys', a: 'signout' }]);
  assert.equal(await page.isVisible('#menu-keys'), false);
  // The status follows the host's answer, and the connection state comes back after it.
  assert.equal((await page.textContent('#status')).trim(), 'Connected');
  await hostEval(() => hostSendCtl({ t: 'sys', a: 'signout', ok: true }));
  await waitFor(async () => (await page.textContent('#status')).trim() === 'Signing out of the remote computer. The session will end.', { what: 'sign-out status' });
  await hostEval(() => hostSendCtl({ t: 'sys', a: 'lock', ok: false, error: 'locking the session: no login session shows this display' }));
  await waitFor(async () => (await page.textContent('#status')).trim() ===
    "Couldn't lock the remote computer: locking the session: no login session shows this display", { what: 'lock failure' });
  assert.match(await page.getAttribute('#status', 'class'), /\berr\b/);
  assert.equal(await page.getAttribute('#status', 'title'), "Couldn't lock the remote computer: locking the session: no login session shows this display");
  await waitFor(async () => (await page.textContent('#status')).trim() === 'Connected', { what: 'Connected again', timeout: 20000 });
  assert.equal((await page.textContent(item)).trim(), 'Sign out (closes their apps)');
  // A single click arms it, and 3 s later it is back as it was, sending nothing.
  await page.click('#keysBtn');
  await page.click(item);
  await sleep(3000);
  await waitFor(async () => (await page.textContent(item)).trim() === 'Sign out (closes their apps)', { what: 'label back' });
  assert.equal((await hostInput()).filter((m) => m.t === 'sys').length, 1);
  await page.click('#keysBtn');
  // A combination presses in order and releases in reverse.
  await clearHost();
  await page.click('#keysBtn');
  await page.click('#menu-keys [data-combo="alt-tab"]');
  await waitFor(async () => (await hostInput()).filter((m) => m.t === 'key').length === 4, { what: 'combo' });
  assert.deepEqual((await hostInput()).map((m) => [m.code, m.down]), [['AltLeft', true], ['Tab', true], ['Tab', false], ['AltLeft', false]]);
});

async function paste(text) {
  await page.focus('#screen');
  await page.evaluate((s) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', s);
    document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, text);
}

test('paste sends the text and then Shift+Insert; the clipboard permission gates it', async () => {
  await clearHost();
  await paste('hello from the viewer');
  await waitFor(async () => (await hostInput()).filter((m) => m.t === 'key').length === 4, { what: 'shift+insert' });
  const got = await hostInput();
  assert.deepEqual(got.map((m) => m.t === 'clip' ? ['clip', m.text] : [m.code, m.down]), [
    ['clip', 'hello from the viewer'], ['ShiftLeft', true], ['Insert', true], ['Insert', false], ['ShiftLeft', false],
  ]);
  // The same text is sent again: the remote clipboard may hold something else by now.
  await clearHost();
  await paste('hello from the viewer');
  await waitFor(async () => (await hostInput()).filter((m) => m.t === 'key').length === 4, { what: 'second paste' });
  assert.equal((await hostInput()).filter((m) => m.t === 'clip').length, 1);
  // Ctrl held for Ctrl+V is let go for the chord and pressed again after it.
  await page.focus('#screen');
  await clearHost();
  await page.keyboard.down('Control');
  await paste('with ctrl held');
  await page.keyboard.up('Control');
  await waitFor(async () => (await hostInput()).filter((m) => m.t === 'key').length === 8, { what: 'paste with ctrl' });
  assert.deepEqual((await hostInput()).filter((m) => m.t === 'key').map((m) => [m.code, m.down]), [
    ['ControlLeft', true], ['ControlLeft', false], ['ShiftLeft', true], ['Insert', true], ['Insert', false],
    ['ShiftLeft', false], ['ControlLeft', true], ['ControlLeft', false],
  ]);
  // With the clipboard not allowed, no local text reaches the host.
  await hostEval(() => hostSendCtl({ t: 'perms', input: true, files: true, clipboard: false }));
  await waitFor(() => page.evaluate(() => kestroViewerSession.perms.clipboard === false), { what: 'perms' });
  await clearHost();
  await paste('secret text');
  await waitFor(async () => (await hostInput()).filter((m) => m.t === 'key').length === 4, { what: 'third paste' });
  assert.equal((await hostInput()).filter((m) => m.t === 'clip').length, 0);
  await hostEval(() => hostSendCtl({ t: 'perms', input: true, files: true, clipboard: true }));
  await waitFor(() => page.evaluate(() => kestroViewerSession.perms.clipboard === true), { what: 'perms back' });
  // Pasting into the chat input does neither.
  await clearHost();
  await page.evaluate(() => kestroViewerSession.chatOpen(true));
  await page.focus('#chatInput');
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/plain', 'typed');
    document.getElementById('chatInput').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await sleep(200);
  assert.deepEqual(await hostInput(), []);
  await page.evaluate(() => kestroViewerSession.chatOpen(false));
});

test('a remote clipboard text is written locally and not echoed back', async () => {
  await page.bringToFront();
  await clearHost();
  await hostEval(() => hostSendCtl({ t: 'clip', text: 'from the remote' }));
  await waitFor(() => page.evaluate(() => window.__events.some((e) => e.n === 'clip' && e.d.direction === 'in')), { what: 'clip in' });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'from the remote');
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await sleep(300);
  assert.deepEqual((await hostInput()).filter((m) => m.t === 'clip'), []);
});

test('permissions off: banner, note, not-allowed pointer, hidden file buttons', async () => {
  await page.evaluate(() => kestroViewerSession.filesOpen(true));
  await hostEval(() => hostSendCtl({ t: 'perms', input: false, files: false, clipboard: false }));
  await waitFor(() => page.evaluate(() => kestroViewerSession.inputPaused), { what: 'paused' });
  const r = await page.evaluate(() => ({
    banner: document.getElementById('pausedBanner').classList.contains('show'),
    note: document.getElementById('permNote').textContent,
    noteHidden: document.getElementById('permNote').hidden,
    fileBtn: document.getElementById('fileBtn').hidden,
    fsFiles: document.getElementById('fsFiles').hidden,
    panel: document.getElementById('filePanel').classList.contains('show'),
    cursor: document.getElementById('screen').style.cursor,
  }));
  assert.deepEqual(r, {
    banner: true, note: 'Disabled by the remote computer: control, file transfer, clipboard', noteHidden: false,
    fileBtn: true, fsFiles: true, panel: false, cursor: 'not-allowed',
  });
  // Files off refuses uploads.
  await page.evaluate(() => kestroViewer.queueFiles([new File(['x'], 'x.txt')]));
  assert.equal((await page.textContent('#status')).trim(), 'File transfer is off for this session');
  await hostEval(() => hostSendCtl({ t: 'perms', input: true, files: true, clipboard: true }));
  await waitFor(() => page.evaluate(() => !kestroViewerSession.inputPaused), { what: 'unpaused' });
  assert.equal(await page.evaluate(() => document.getElementById('permNote').hidden), true);
  assert.equal(await page.evaluate(() => document.getElementById('fileBtn').hidden), false);
});

test('monitors, chat and cursor shapes from the host', async () => {
  await clearHost();
  await hostEval(() => hostSendCtl({ t: 'monitors', current: 0, list: [
    { index: 0, name: '"DP-1"', width: 1920, height: 1080, primary: true },
    { index: 1, name: 'Unknown display', width: 1280, height: 1024, primary: false }] }));
  await waitFor(() => page.evaluate(() => document.querySelectorAll('#monitorBox button').length === 2), { what: 'monitors' });
  const titles = await page.evaluate(() => Array.from(document.querySelectorAll('#monitorBox button')).map((b) => [b.title, b.textContent, b.className]));
  assert.deepEqual(titles, [['DP-1 · 1920×1080 · primary', '1', 'active'], ['Monitor 2 · 1280×1024', '2', '']]);
  await page.click('#monitorBox button:nth-child(2)');
  await waitFor(async () => (await hostInput()).some((m) => m.t === 'monitor'), { what: 'monitor' });
  assert.deepEqual((await hostInput()).filter((m) => m.t === 'monitor'), [{ t: 'monitor', index: 1 }]);
  await hostEval(() => hostSendCtl({ t: 'monitors', current: 0, list: [{ index: 0, name: 'x', width: 1, height: 1, primary: true }] }));
  await waitFor(() => page.evaluate(() => document.getElementById('monitorBox').hidden), { what: 'single monitor hides the box' });

  // Chat lines are text, never markup; closed panel raises the badge.
  await hostEval(() => hostSendCtl({ t: 'chat', text: '<img src=x onerror="window.pwned=1">hi' }));
  await waitFor(() => page.evaluate(() => document.querySelectorAll('#chatList .msg').length === 1), { what: 'chat line' });
  const chat = await page.evaluate(() => ({
    text: document.querySelector('#chatList .msg').textContent,
    imgs: document.querySelectorAll('#chatList img').length,
    badge: document.getElementById('chatBtn').getAttribute('data-unread'),
  }));
  assert.deepEqual(chat, { text: '<img src=x onerror="window.pwned=1">hi', imgs: 0, badge: '1' });
  await page.click('#chatBtn');
  assert.equal(await page.getAttribute('#chatBtn', 'data-unread'), '');
  await page.fill('#chatInput', '  hello there  ');
  await page.press('#chatInput', 'Enter');
  await waitFor(async () => (await hostInput()).some((m) => m.t === 'chat'), { what: 'chat out' });
  assert.deepEqual((await hostInput()).filter((m) => m.t === 'chat'), [{ t: 'chat', text: 'hello there' }]);
  await page.evaluate(() => kestroViewerSession.chatOpen(false));

  // Cursor images larger than 256 px a side are refused.
  const png = await page.evaluate(() => {
    const c = document.createElement('canvas'); c.width = 16; c.height = 16;
    c.getContext('2d').fillRect(0, 0, 16, 16);
    return c.toDataURL('image/png').split(',')[1];
  });
  await hostEval((p) => {
    hostSendCtl({ t: 'cursor_shape', id: 7, png: p, w: 300, h: 16, hx: 0, hy: 0 });
    hostSendCtl({ t: 'cursor_shape', id: 8, png: p + '")', w: 16, h: 16, hx: 0, hy: 0 });
    hostSendCtl({ t: 'cursor_shape', id: 9, png: p, w: 16, h: 16, hx: 2, hy: 3 });
    hostSendCtl({ t: 'cursor', x: 0.5, y: 0.5, visible: true, id: 9 });
  }, png);
  await waitFor(() => page.evaluate(() => kestroViewerSession.cursorShapes.has(9)), { what: 'shape' });
  assert.deepEqual(await page.evaluate(() => [kestroViewerSession.cursorShapes.has(7), kestroViewerSession.cursorShapes.has(8)]), [false, false]);
  // In view only the drawn cursor shows even with the mouse over the video.
  await page.evaluate(() => { const v = document.getElementById('viewOnly'); v.checked = true; v.dispatchEvent(new Event('change')); });
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('rcursor')).display), 'block');
  await page.evaluate(() => { const v = document.getElementById('viewOnly'); v.checked = false; v.dispatchEvent(new Event('change')); });
});

test('channel messages are written from the table: its types only, its members only; the host\'s types are read', async () => {
  const r = await page.evaluate(() => {
    const { channelMessage, hostSends } = window.kestroViewerParts.core;
    const refused = (channel, type) => { try { channelMessage(channel, type, {}); return false; } catch (e) { return true; } };
    return {
      frozen: Object.isFrozen(kestroChannels) && Object.isFrozen(kestroChannels.files.to_host.begin),
      move: JSON.stringify(channelMessage('input', 'move', { x: 0.5, y: 1, z: 3, t: 'key' })),
      begin: JSON.stringify(channelMessage('files', 'begin', { name: 'a', size: 1, dir: null, clip: undefined })),
      end: JSON.stringify(channelMessage('files', 'end')),
      refused: [refused('input', 'perms'), refused('files', 'clip'), refused('input', 'monitors?')],
      sends: [hostSends('input', 'perms'), hostSends('input', 'move'), hostSends('files', 'ls'), hostSends('files', 'get'), hostSends('input', 5)],
    };
  });
  assert.deepEqual(r, {
    frozen: true,
    move: '{"t":"move","x":0.5,"y":1}',
    begin: '{"t":"begin","name":"a","size":1,"dir":null}',
    end: '{"t":"end"}',
    refused: [true, true, false],
    sends: [true, false, true, false, false],
  });
});

// Each row's text, then " | " and its tooltip (a failed row's technical reason).
async function fileRowText() {
  return page.evaluate(() => Array.from(document.querySelectorAll('#transfers .tr')).map((r) => r.textContent + ' | ' + r.title));
}

test('a 2 MiB upload arrives identical in 15 KiB frames', async () => {
  await clearHost();
  const digest = await page.evaluate(async () => {
    const bytes = new Uint8Array(2 * 1024 * 1024);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 2654435761) >>> 24;
    const d = await crypto.subtle.digest('SHA-256', bytes);
    kestroViewer.queueFiles([new File([bytes], 'big.bin')]);
    return Array.from(new Uint8Array(d)).map((x) => x.toString(16).padStart(2, '0')).join('');
  });
  await waitFor(async () => (await hostEval(() => host.fileText)).some((m) => m.t === 'end'), { what: 'upload end', timeout: 30000 });
  const r = await hostEval(async () => ({ text: host.fileText, frames: host.fileFrames, digest: await hostDigest() }));
  assert.deepEqual(r.text, [{ t: 'begin', name: 'big.bin', size: 2097152, dir: null, clip: null }, { t: 'end' }]);
  assert.equal(r.frames.length, 137);
  assert.ok(r.frames.slice(0, 136).every((n) => n === 15360));
  assert.equal(r.frames[136], 8192);
  assert.equal(r.digest, digest);
  await waitFor(() => page.evaluate(() => window.__events.some((e) => e.n === 'file' && e.d.direction === 'out' && e.d.ok)), { what: 'file event' });
});

test('the viewer window path reader reads each block once and cuts chunks at block ends', async () => {
  await clearHost();
  const reads = await page.evaluate(async () => {
    const size = 2 * 1024 * 1024;
    const reads = [];
    window.kestroShell = {
      invoke(cmd, args) {
        reads.push([cmd, args.offset, args.len]);
        const n = Math.max(0, Math.min(args.len, size - args.offset));
        const b = new Uint8Array(n);
        for (let i = 0; i < n; i++) b[i] = (args.offset + i) & 255;
        return Promise.resolve(b.buffer);
      },
    };
    kestroViewer.queueFiles([kestroViewer.pathFile('/tmp/two.bin', 'two.bin', size)]);
    window.__reads = reads;
    return reads;
  });
  assert.ok(Array.isArray(reads));
  await waitFor(async () => (await hostEval(() => host.fileText)).some((m) => m.t === 'end'), { what: 'path upload end', timeout: 30000 });
  const frames = await hostEval(() => host.fileFrames);
  const block = await page.evaluate(() => window.kestroViewerParts.files.PATH_BLOCK);
  const blocks = 2097152 / block;
  const cut = block % 15360;
  assert.ok(Number.isInteger(blocks) && blocks > 1 && cut > 0);
  assert.equal(frames.length, blocks * Math.ceil(block / 15360));
  assert.equal(frames.filter((n) => n === cut).length, blocks);
  assert.equal(frames.reduce((a, b) => a + b, 0), 2097152);
  const ok = await hostEval(() => {
    let o = 0;
    for (const c of host.fileChunks) { const b = new Uint8Array(c); for (let i = 0; i < b.length; i++) if (b[i] !== ((o + i) & 255)) return false; o += b.length; }
    return true;
  });
  assert.equal(ok, true);
  assert.deepEqual((await page.evaluate(() => window.__reads)).map((r) => r[1]), Array.from({ length: blocks }, (_, i) => i * block));
});

test('incoming files: delivered, cancelled by the host, or cut off past their announced size', async () => {
  await clearHost();
  const download = page.waitForEvent('download');
  await hostEval(() => { hostSendFileText({ t: 'begin', name: 'hello.txt', size: 5 }); hostSendFileBytes(5, 65); hostSendFileText({ t: 'end' }); });
  const d = await download;
  assert.equal(d.suggestedFilename(), 'hello.txt');
  await waitFor(() => page.evaluate(() => window.__events.some((e) => e.n === 'file' && e.d.direction === 'in')), { what: 'in event' });
  assert.deepEqual(await page.evaluate(() => window.__events.find((e) => e.n === 'file' && e.d.direction === 'in').d),
    { name: 'hello.txt', direction: 'in', ok: true, path: 'Browser downloads' });
  assert.equal((await page.textContent('#stats')).trim(), 'hello.txt received (check your browser downloads)');

  await hostEval(() => { hostSendFileText({ t: 'begin', name: 'part.bin', size: 100 }); hostSendFileBytes(10); hostSendFileText({ t: 'cancel' }); });
  await waitFor(async () => (await fileRowText()).some((t) => t.includes('part.bin') && t.endsWith('The transfer was cancelled. | cancelled')), { what: 'cancelled row' });

  await hostEval(() => { hostSendFileText({ t: 'begin', name: 'liar.bin', size: 10 }); hostSendFileBytes(8); hostSendFileBytes(8); hostSendFileText({ t: 'end' }); });
  await waitFor(async () => (await hostEval(() => host.fileText)).some((m) => m.t === 'cancel'), { what: 'viewer cancel' });
  assert.deepEqual((await hostEval(() => host.fileText)).filter((m) => m.t === 'cancel'), [{ t: 'cancel', reason: 'larger than announced' }]);
  await waitFor(async () => (await fileRowText()).some((t) => t.includes('liar.bin') && t.endsWith('The file was larger than announced. | larger than announced')), { what: 'cut off row' });
  const bad = await page.evaluate(() => window.__events.filter((e) => e.n === 'file' && !e.d.ok).map((e) => e.d.error));
  assert.deepEqual(bad, ['cancelled', 'larger than announced']);
});

test('remote file browser: refused listing, host separators, up and upload rules', async () => {
  await clearHost();
  await page.evaluate(() => { kestroViewerSession.curDir = ''; document.getElementById('fileList').replaceChildren(); kestroViewerSession.filesOpen(true); });
  await waitFor(async () => (await hostEval(() => host.fileText)).some((m) => m.t === 'ls'), { what: 'ls' });
  assert.deepEqual((await hostEval(() => host.fileText))[0], { t: 'ls', path: '' });
  assert.equal((await page.textContent('#fileList')).trim(), 'Loading…');
  await hostEval(() => hostSendFileText({ t: 'cancel', reason: 'File transfer is not allowed in this session' }));
  await waitFor(async () => (await page.textContent('#fileList')).trim() === 'File transfer is not allowed in this session', { what: 'refusal shown' });
  assert.equal(await page.isDisabled('#fileUp'), true);

  // A Linux host: slashes.
  await clearHost();
  await hostEval(() => hostSendFileText({ t: 'ls', path: '/home/ann/', parent: '/home', entries: [
    { n: 'docs', d: true, s: 0, m: null }, { n: 'notes <b>.txt', d: false, s: 1234567, m: 1 }] }));
  await waitFor(() => page.evaluate(() => document.querySelectorAll('#fileList .frow').length === 2), { what: 'rows' });
  assert.equal((await page.textContent('#filePath')).trim(), '/home/ann/');
  // The path keeps its reading order in the right-to-left line that cuts long paths at the start.
  assert.deepEqual(await page.evaluate(() => {
    const bdi = document.querySelector('#filePath > bdi');
    return bdi && [bdi.dir, bdi.textContent, document.getElementById('filePath').title];
  }), ['ltr', '/home/ann/', '/home/ann/']);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#fileList b').length), 0);
  assert.equal((await page.textContent('#fileList .frow:nth-child(2) .fsize')).trim(), '1.2 MB');
  await page.hover('#fileList .frow:nth-child(2)');
  await page.click('#fileList .frow:nth-child(2) .get');
  // The status note goes back to "Connected" after a few seconds: read before the next clicks.
  await waitFor(async () => (await page.textContent('#status')).trim() === 'Downloading notes <b>.txt',
    { what: 'the download in the status', timeout: 5000 });
  await page.click('#fileList .frow:nth-child(1)');
  await page.click('#fileUp');
  await waitFor(async () => (await hostEval(() => host.fileText)).length === 3, { what: 'three requests' });
  assert.deepEqual(await hostEval(() => host.fileText), [
    { t: 'get', path: '/home/ann/notes <b>.txt' }, { t: 'ls', path: '/home/ann/docs' }, { t: 'ls', path: '/home' }]);
  // The note passes; the connection state is not hidden for the length of the download.
  await waitFor(async () => (await page.textContent('#status')).trim() === 'Connected', { what: 'Connected again', timeout: 20000 });
  // A get the host cannot serve is answered by a cancel, which ends the download with its reason.
  await hostEval(() => hostSendFileText({ t: 'cancel', reason: 'opening /home/ann/notes <b>.txt: Is a directory (os error 21)' }));
  await waitFor(async () => (await page.textContent('#status')).trim().startsWith('notes <b>.txt: '), { what: 'failed get shown' });
  assert.equal((await page.textContent('#status')).trim(), 'notes <b>.txt: That is a folder, not a file.');

  // A Windows host: backslashes; upload goes to the current folder.
  await clearHost();
  await hostEval(() => hostSendFileText({ t: 'ls', path: 'C:\\Users', parent: 'C:\\', entries: [{ n: 'ann', d: true, s: 0, m: null }] }));
  await waitFor(() => page.evaluate(() => kestroViewerSession.curDir === 'C:\\Users'), { what: 'windows listing' });
  await page.click('#fileList .frow:nth-child(1)');
  await page.setInputFiles('#fileInput', { name: 'up.txt', mimeType: 'text/plain', buffer: Buffer.from('abc') });
  // After the upload the folder is listed again, so the new file shows.
  await waitFor(async () => (await hostEval(() => host.fileText)).filter((m) => m.t === 'ls').length === 2, { what: 'listing after the upload' });
  const sent = await hostEval(() => host.fileText);
  assert.deepEqual(sent[0], { t: 'ls', path: 'C:\\Users\\ann' });
  assert.deepEqual(sent[1], { t: 'begin', name: 'up.txt', size: 3, dir: 'C:\\Users', clip: null });
  assert.deepEqual(sent.slice(-2), [{ t: 'end' }, { t: 'ls', path: 'C:\\Users' }]);

  // At the top level "Up" is off and uploads need a folder.
  await hostEval(() => hostSendFileText({ t: 'ls', path: '', parent: null, entries: [{ n: 'C:\\', d: true, s: 0, m: null }] }));
  await waitFor(() => page.evaluate(() => kestroViewerSession.curDir === '' && document.getElementById('fileUp').disabled), { what: 'top level' });
  assert.equal((await page.textContent('#filePath')).trim(), 'This computer');
  await clearHost();
  await page.setInputFiles('#fileInput', { name: 'no.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
  assert.equal((await page.textContent('#status')).trim(), 'Open a folder first');
  await sleep(100);
  assert.deepEqual(await hostEval(() => host.fileText), []);
  await page.evaluate(() => kestroViewerSession.filesOpen(false));
});

test('in Malay a failed transfer and a refused listing are sentences of the dictionary, the reason in the tooltip', async () => {
  await clearHost();
  await page.evaluate(() => setLanguage('ms'));
  try {
    const full = 'writing /home/ann/Downloads/Kestro/big.iso: No space left on device (os error 28)';
    await hostEval((reason) => { hostSendFileText({ t: 'begin', name: 'big.iso', size: 100 }); hostSendFileBytes(10); hostSendFileText({ t: 'cancel', reason }); }, full);
    let rows = [];
    await waitFor(async () => (rows = await fileRowText()).includes('↓ big.isoCakera penuh. | ' + full), { what: 'the Malay failure' })
      .catch((e) => { e.message += '; rows: ' + JSON.stringify(rows); throw e; });
    assert.equal(await page.evaluate(() => window.I18N.ms['The disk is full.']), 'Cakera penuh.');

    await page.evaluate(() => { kestroViewerSession.curDir = ''; document.getElementById('fileList').replaceChildren(); kestroViewerSession.filesOpen(true); });
    await waitFor(async () => (await hostEval(() => host.fileText)).some((m) => m.t === 'ls'), { what: 'ls' });
    await hostEval(() => hostSendFileText({ t: 'cancel', reason: 'File transfer is not allowed in this session' }));
    const refusal = () => page.$eval('#fileList .empty', (el) => [el.textContent, el.title]).catch(() => null);
    let seen = null;
    await waitFor(async () => (seen = await refusal())?.[0] === 'Pemindahan fail tidak dibenarkan dalam sesi ini', { what: 'the Malay refusal' })
      .catch((e) => { e.message += '; shown: ' + JSON.stringify(seen); throw e; });
    assert.deepEqual(await refusal(), ['Pemindahan fail tidak dibenarkan dalam sesi ini', 'File transfer is not allowed in this session']);
  } finally {
    await page.evaluate(() => { kestroViewerSession.filesOpen(false); setLanguage('en'); });
  }
});

test('remote file browser: a long listing in parts is shown whole, in order', async () => {
  await clearHost();
  await page.evaluate(() => { kestroViewerSession.curDir = ''; document.getElementById('fileList').replaceChildren(); kestroViewerSession.filesOpen(true); });
  await waitFor(async () => (await hostEval(() => host.fileText)).some((m) => m.t === 'ls'), { what: 'ls' });
  await hostEval(() => {
    const all = [];
    for (let i = 0; i < 5000; i++) all.push({ n: 'f' + String(i).padStart(4, '0'), d: false, s: i, m: 1 });
    const cuts = [0, 1800, 3600, 5000];
    for (let k = 0; k < 3; k++) {
      hostSendFileText({ t: 'ls', path: '/big', parent: '/', part: k + 1, parts: 3, entries: all.slice(cuts[k], cuts[k + 1]) });
    }
  });
  await waitFor(() => page.evaluate(() => document.querySelectorAll('#fileList .frow').length === 5000), { what: '5,000 rows' });
  assert.deepEqual(await page.evaluate(() => {
    const names = [...document.querySelectorAll('#fileList .fname')].map((e) => e.textContent);
    return [names[0], names[1799], names[1800], names[4999], kestroViewerSession.curDir];
  }), ['f0000', 'f1799', 'f1800', 'f4999', '/big']);
  await page.evaluate(() => kestroViewerSession.filesOpen(false));
});

test('chat and files open together side by side; the full-screen handle leaves the bar usable', async () => {
  const box = (id) => page.evaluate((i) => { const r = document.getElementById(i).getBoundingClientRect(); return { l: r.left, r: r.right, t: r.top, b: r.bottom }; }, id);
  await page.evaluate(() => { kestroViewerSession.filesOpen(true); kestroViewerSession.chatOpen(true); });
  const chat = await box('chatPanel');
  const files = await box('filePanel');
  assert.ok(chat.r <= files.l || chat.b <= files.t, `chat ${JSON.stringify(chat)} is clear of files ${JSON.stringify(files)}`);
  await page.evaluate(() => { kestroViewerSession.filesOpen(false); kestroViewerSession.chatOpen(false); });
  await page.evaluate(() => kestroViewer.enterFullscreen());
  await waitFor(() => page.evaluate(() => document.body.classList.contains('fs')), { what: 'full screen' });
  await page.evaluate(() => kestroViewerSession.showBar(5000));
  await waitFor(() => page.evaluate(() => {
    const chatBtn = document.getElementById('fsChat');
    const r = chatBtn.getBoundingClientRect();
    return r.top >= 0 && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === chatBtn;
  }), { what: 'the bar\'s Chat button uncovered' });
  await page.click('#fsChat');
  assert.equal(await page.evaluate(() => document.getElementById('chatPanel').classList.contains('show')), true);
  await page.evaluate(() => { kestroViewerSession.chatOpen(false); return kestroViewer.exitFullscreen(); });
});

test('the page asks no host but its own for anything, fonts included', async () => {
  const other = await br.context.newPage();
  const asked = [];
  other.on('request', (r) => asked.push(r.url()));
  await other.goto(srv.base + '/connect');
  await other.waitForLoadState('networkidle');
  await other.close();
  assert.ok(asked.length > 3, asked.join(' '));
  assert.deepEqual(asked.filter((u) => !u.startsWith(srv.base + '/') && !u.startsWith('data:')), []);
});

test('touch: two-finger scroll and pinch zoom', async () => {
  const r = await squareVideo();
  const cdp = await br.context.newCDPSession(page);
  await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
  // One frame between steps, so the browser does not merge them into one big move.
  const touch = async (type, pts) => {
    await cdp.send('Input.dispatchTouchEvent', { type, touchPoints: pts.map(([x, y], id) => ({ x: r.left + x, y: r.top + y, id })) });
    await sleep(30);
  };
  await clearHost();
  await touch('touchStart', [[400, 400], [500, 400]]);
  for (let dy = 10; dy <= 100; dy += 10) await touch('touchMove', [[400, 400 + dy], [500, 400 + dy]]);
  await touch('touchEnd', []);
  await waitFor(async () => (await hostInput()).filter((m) => m.t === 'wheel').length >= 3, { what: 'touch wheel' });
  await sleep(100);
  assert.deepEqual((await hostInput()).filter((m) => m.t === 'wheel'), [{ t: 'wheel', d: 120 }, { t: 'wheel', d: 120 }, { t: 'wheel', d: 120 }]);
  assert.equal(await page.evaluate(() => document.body.classList.contains('touch-ui')), true);

  await touch('touchStart', [[450, 500], [550, 500]]);
  for (let s = 10; s <= 50; s += 10) await touch('touchMove', [[450 - s, 500], [550 + s, 500]]);
  // Moves reach the page with its next frame, which a loaded machine can give later than 30 ms.
  const zoomIs = (z) => waitFor(() => page.evaluate((v) => Math.abs(kestroViewerSession.touchState.zoom - v) < 1e-6, z), { what: `zoom ${z}` }).catch(() => {});
  await zoomIs(2);
  const zoom = await page.evaluate(() => [kestroViewerSession.touchState.zoom, document.getElementById('screen').style.transform]);
  assert.ok(Math.abs(zoom[0] - 2) < 1e-6, 'distance doubled, zoom doubled');
  assert.match(zoom[1], /scale\(2\)/);
  await touch('touchEnd', []);
  // Pinching back below 1.05 returns to 1 at the end of the gesture.
  await touch('touchStart', [[400, 500], [600, 500]]);
  await touch('touchMove', [[450, 500], [550, 500]]);
  await touch('touchMove', [[401, 500], [499, 500]]);
  await touch('touchEnd', []);
  await zoomIs(1);
  assert.deepEqual(await page.evaluate(() => [kestroViewerSession.touchState.zoom, document.getElementById('screen').style.transform]), [1, '']);
  await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: false });
  await cdp.detach();
});

test('touch keyboard: latched Ctrl makes a key, autocorrect becomes Backspaces and text', async () => {
  await clearHost();
  const bar = await page.evaluate(() => Array.from(document.querySelectorAll('#touchBar button')).map((b) => b.textContent));
  assert.deepEqual(bar, ['⌄', 'Keyboard', 'Trackpad', 'Esc', 'Tab', 'Ctrl', 'Alt', 'Super', 'Shift', '←', '↑', '↓', '→', 'Del', 'Home', 'End']);
  const type = (value) => page.evaluate((v) => {
    const kb = document.getElementById('touchKb');
    kb.value = '\u200b\u200b\u200b\u200b' + v;
    kb.dispatchEvent(new Event('input'));
  }, value);
  await page.evaluate(() => { kestroViewerSession.kbReset(); document.querySelector('#touchBar [data-mod="ControlLeft"]').click(); });
  assert.equal(await page.getAttribute('#touchBar [data-mod="ControlLeft"]', 'aria-pressed'), 'true');
  await type('c');
  await page.evaluate(() => { kestroViewerSession.kbReset(); document.querySelector('#touchBar [data-mod="ControlLeft"]').click(); });
  await type('é');
  assert.deepEqual(await page.evaluate(() => kestroViewerSession.touchState.latched), ['ControlLeft'], 'a non-ASCII letter leaves Ctrl latched');
  await page.evaluate(() => { kestroViewerSession.touchState.latched = []; kestroViewerSession.renderLatches(); kestroViewerSession.kbReset(); });
  await type('teh');
  await type('the');
  await waitFor(async () => (await hostInput()).length >= 11, { what: 'keyboard input' });
  await sleep(100);
  const got = (await hostInput()).map((m) => (m.t === 'key' ? m.code + (m.down ? '+' : '-') : m.t + ':' + m.s));
  assert.deepEqual(got, ['ControlLeft+', 'KeyC+', 'KeyC-', 'ControlLeft-', 'text:é', 'text:teh', 'Backspace+', 'Backspace-', 'Backspace+', 'Backspace-', 'text:he']);
  await page.evaluate(() => kestroViewerSession.kbReset());
});

test('direct touch: a tap clicks under the finger and a quick second tap reuses its point', async () => {
  const r = await squareVideo();
  const cdp = await br.context.newCDPSession(page);
  await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
  const tap = async (x, y) => {
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: r.left + x, y: r.top + y, id: 0 }] });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await sleep(20);
  };
  await page.evaluate(() => document.querySelector('#touchBar .tb-mode').click());
  assert.equal(await page.evaluate(() => [kestroViewerSession.touchState.mode, localStorage.getItem('kestro-touch-mode')].join()), 'direct,direct');
  // The mode goes back to trackpad whatever happens here: the next test starts in it.
  try {
    await clearHost();
    // x 0.25, y 0.5 of the picture, then within 24 px and 400 ms: the same point again. Each
    // event carries the time a finger would give it (50 ms taps, 100 ms apart): stamped when
    // the browser dispatched it, a loaded machine made the first tap longer than a tap.
    const t0 = Date.now() / 1000;
    const touchAt = (x, y, t) => ({ type: 'touchStart', touchPoints: [{ x: r.left + x, y: r.top + y, id: 0 }], timestamp: t0 + t });
    const lift = (t) => ({ type: 'touchEnd', touchPoints: [], timestamp: t0 + t });
    await Promise.all([touchAt(250, 500, 0), lift(0.05), touchAt(260, 505, 0.15), lift(0.2)].map((e) => cdp.send('Input.dispatchTouchEvent', e)));
    await sleep(20);
    await tap(500, 100);          // on the letterbox bar: nothing
    await waitFor(async () => (await hostInput()).filter((m) => m.t === 'up').length >= 2, { what: 'two taps' })
      .catch(async (err) => { throw new Error(`${err.message}; the host got ${JSON.stringify(await hostInput())}`); });
    await sleep(200);
    const clicks = (await hostInput()).filter((m) => m.t === 'down' || m.t === 'up');
    assert.equal(clicks.length, 4);
    for (const c of clicks) {
      assert.equal(c.b, 0);
      assert.ok(Math.abs(c.x - 0.25) < 1e-6 && Math.abs(c.y - 0.5) < 1e-6, JSON.stringify(c));
    }
    assert.ok((await hostInput()).some((m) => m.t === 'move' && Math.abs(m.x - 0.25) < 1e-6), 'the cursor follows');
  } finally {
    await page.evaluate(() => document.querySelector('#touchBar .tb-mode').click());
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: false });
    await cdp.detach();
  }
});

test('trackpad touch: holding 450 ms presses the left button, moving drags, lifting releases', async () => {
  const r = await squareVideo();
  const cdp = await br.context.newCDPSession(page);
  await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
  const at = (x, y) => [{ x: r.left + x, y: r.top + y, id: 0 }];
  assert.equal(await page.evaluate(() => kestroViewerSession.touchState.mode), 'trackpad');
  await clearHost();
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at(300, 500) });
  await waitFor(async () => (await hostInput()).some((m) => m.t === 'down'), { what: 'long press' });
  for (let i = 1; i <= 5; i++) {
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: at(300 + 10 * i, 500) });
    await sleep(30);
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await waitFor(async () => (await hostInput()).some((m) => m.t === 'up'), { what: 'release' });
  const got = (await hostInput()).map((m) => m.t + (m.b !== undefined ? m.b : ''));
  assert.equal(got[0], 'down0');
  assert.equal(got[got.length - 1], 'up0');
  assert.ok(got.includes('move'), 'the held finger drags');
  const moves = (await hostInput()).filter((m) => m.t === 'move');
  assert.ok(moves[moves.length - 1].x > moves[0].x - 1e-9, 'moving right moves the cursor right');
  await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: false });
  await cdp.detach();
});

test('closing the signalling socket from the server ends the session; a thumbnail remains', async () => {
  await page.evaluate(() => { window.__events = []; });
  // An upload still running when the session ends fails with "connection lost".
  await page.evaluate(() => kestroViewer.queueFiles([new File([new Uint8Array(64 * 1024 * 1024)], 'huge.bin')]));
  await waitFor(async () => (await hostEval(() => host.fileFrames.length)) > 5, { what: 'upload under way' });
  srv.sig.closeViewer();
  await waitFor(() => page.evaluate(() => window.__events.some((e) => e.n === 'disconnected')), { what: 'disconnected' });
  const r = await page.evaluate(() => ({
    status: document.getElementById('status').textContent,
    ended: window.__events.filter((e) => e.n === 'disconnected').map((e) => e.d),
    pc: kestroViewerSession.pc, dc: kestroViewerSession.dc, fdc: kestroViewerSession.fdc, ws: kestroViewerSession.ws,
    live: document.body.classList.contains('live'),
    thumb: kestroViewer.loadThumb('123456789'),
    stats: document.getElementById('stats').textContent,
    video: document.getElementById('screen').srcObject,
  }));
  assert.equal(r.status, 'Lost the connection to the Kestro server.');
  assert.equal(r.ended.length, 1);
  assert.equal(r.ended[0].deviceId, '123456789');
  assert.ok(r.ended[0].durationMs > 0);
  assert.deepEqual([r.pc, r.dc, r.fdc, r.ws, r.video], [null, null, null, null, null]);
  assert.equal(r.live, false);
  assert.match(r.thumb, /^data:image\/jpeg;base64,/);
  assert.match(r.stats, /^Drop files/);
  await waitFor(async () => (await fileRowText()).some((t) => t.includes('huge.bin') && t.endsWith('The connection was lost. | connection lost')), { what: 'upload failed' });
});
