// The viewer windows, the session bar and the frame in the real shell with the real
// command dispatcher (windows_test_host), on this test's own Xvfb: the windows are looked
// at from the X side (xwininfo, xprop, the shape extension) and clicked with xdotool over a recording X
// client.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { ShellProcess, waitFor } from './support/devtools.mjs';

const running = [];
// A signalling server that takes connections and never answers: the viewer pages wait on
// it, so their windows stay open while the test looks at them.
const held = [];
const silent = net.createServer((sock) => held.push(sock));
await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
const SERVER = `ws://127.0.0.1:${silent.address().port}/ws`;
after(async () => {
  for (const p of running) await p.stop().catch(() => {});
  for (const sock of held) sock.destroy();
  silent.close();
});

function dataDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-windows-'));
  const settings = {
    server: SERVER, fps: 30, bitrate_kbps: 8000, unattended: null, auto_accept: false,
    theme: 'dark', perms: { input: true, files: true, clipboard: true }, host_bar: false,
    account: { token: 'tok-1', email: 'a@example.com' }, account_link: false, account_trust: true,
    language: 'ms', admin_mode: false,
  };
  fs.writeFileSync(path.join(dir, 'settings.json'), JSON.stringify(settings, null, 2));
  return dir;
}

async function startHost(env = {}) {
  const dir = dataDir();
  const p = await ShellProcess.start(process.env.WINDOWS_TEST_HOST, [], { KESTRO_DATA_DIR: dir, HOME: dir, ...env });
  p.dataDir = dir;
  running.push(p);
  return p;
}

// Top-level windows with a name, topmost first: {id, name, width, height, x, y}.
function topWindows() {
  const out = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const list = [];
  for (const line of out.split('\n')) {
    const m = line.match(/^\s+(0x[0-9a-f]+) "(.+?)": \(.*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/);
    if (m) list.push({ id: m[1], name: m[2], width: +m[3], height: +m[4], x: +m[5], y: +m[6] });
  }
  return list;
}
const byName = (name) => topWindows().find((w) => w.name === name);
const xprop = (id, ...props) => execFileSync('xprop', ['-id', id, ...props], { encoding: 'utf8' });

// A window's bounding shape as [x, y, width, height] rectangles (libXext through ctypes).
function boundingShape(id) {
  const script = `
import ctypes, json, sys
x = ctypes.CDLL('libX11.so.6'); xe = ctypes.CDLL('libXext.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
d = x.XOpenDisplay(None)
class R(ctypes.Structure): _fields_ = [('x', ctypes.c_short), ('y', ctypes.c_short), ('w', ctypes.c_ushort), ('h', ctypes.c_ushort)]
xe.XShapeGetRectangles.restype = ctypes.POINTER(R)
n = ctypes.c_int(); o = ctypes.c_int()
r = xe.XShapeGetRectangles(ctypes.c_void_p(d), ctypes.c_ulong(int(sys.argv[1], 16)), 0, ctypes.byref(n), ctypes.byref(o))
print(json.dumps([[r[i].x, r[i].y, r[i].w, r[i].h] for i in range(n.value)]))
`;
  return JSON.parse(execFileSync('python3', ['-c', script, id], { encoding: 'utf8' }));
}

const invoke = (page, name, args = {}) => page.settle(`kestroShell.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)})`);

test('viewer windows: one per device, titled, sized, their arguments handed over once', async () => {
  const host = await startHost();
  const main = await host.window('main');
  await main.evaluate(`window.closedIds = []; kestroShell.listen('session-closed', (e) => window.closedIds.push(e.payload)).then(() => true)`);

  for (const id of ['12345678', '12345678a', '١٢٣٤٥٦٧٨٩', '1234567890']) {
    assert.deepEqual(await invoke(main, 'open_session', { args: { id } }), { ok: false, error: 'A device ID has 9 digits.' }, id);
  }
  assert.deepEqual(await invoke(main, 'open_session', { args: { name: 'x' } }), {
    ok: false, error: 'invalid args `args` for command `open_session`: missing field `id`',
  });
  assert.deepEqual(await invoke(main, 'open_sessions'), { ok: true, value: [] });

  // The array form, in field order; blanks only as name: the grouped ID is the title.
  assert.deepEqual(await invoke(main, 'open_session', { args: ['123456789', 'pw-1', false, '  \u3000'] }), { ok: true, value: true });
  const viewer = await host.window('session-123456789');
  const win = await waitFor('the viewer window', () => byName('123 456 789 - Kestro'));
  assert.deepEqual([win.width, win.height], [1280, 800]);
  const hints = xprop(win.id, 'WM_NORMAL_HINTS', '_MOTIF_WM_HINTS');
  assert.match(hints, /minimum size: 640 by 420/);
  // Frameless: Motif hints with no decorations.
  assert.match(hints, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x[0-9a-f]*[2367abef], 0x[0-9a-f]+, 0x0/);

  // Only the window's own label gets its arguments, and only once.
  assert.deepEqual(await invoke(main, 'take_session'), { ok: true, value: null });
  // The viewer page takes its arguments itself as it loads.
  const taken = (page) => page.evaluate(`typeof viewerPage === 'object' && viewerPage.state.ARGS ? JSON.parse(JSON.stringify(viewerPage.state.ARGS)) : null`);
  const bootstrap = await waitFor('the page took its session', () => taken(viewer));
  assert.deepEqual(bootstrap, {
    language: 'ms', server: SERVER, theme: 'dark', token: 'tok-1',
    session: { account: false, fullscreen: false, id: '123456789', name: '  \u3000', password: 'pw-1', view_only: false },
  });
  assert.deepEqual(await invoke(viewer, 'take_session'), { ok: true, value: null });

  // A second open: false, the window comes to the front and keeps its session.
  await main.evaluate(`kestroShell.window.setFocus().then(() => true)`);
  await waitFor('the main window focused', () => main.evaluate('document.hasFocus()'));
  assert.deepEqual(await invoke(main, 'open_session', { args: { id: '123456789', password: 'other' } }), { ok: true, value: false });
  await waitFor('the viewer focused', () => viewer.evaluate('document.hasFocus()'));
  assert.deepEqual(await invoke(viewer, 'take_session'), { ok: true, value: null });
  assert.equal(topWindows().filter((w) => w.name === '123 456 789 - Kestro').length, 1);

  assert.deepEqual(await invoke(main, 'open_session', { args: { id: '987654321', name: ' Office PC ' } }), { ok: true, value: true });
  await waitFor('the titled window', () => byName('Office PC - Kestro'));
  assert.deepEqual((await invoke(main, 'open_sessions')).value.sort(), ['123456789', '987654321']);

  // Closed by its own page, while the main window is hidden: main still hears of it.
  await main.evaluate(`kestroShell.window.hide().then(() => true)`);
  await viewer.evaluateEndingPage(`setTimeout(() => kestroShell.window.close(), 50); true`);
  await waitFor('session-closed', () => main.evaluate(`window.closedIds.length === 1`));
  assert.deepEqual(await main.evaluate('window.closedIds'), ['123456789']);
  assert.deepEqual(await invoke(main, 'open_sessions'), { ok: true, value: ['987654321'] });
  assert.equal(byName('123 456 789 - Kestro'), undefined);

  // A new window for the same device gets the new arguments.
  assert.deepEqual(await invoke(main, 'open_session', { args: { id: '123456789', password: 'pw-2', account: true } }), { ok: true, value: true });
  const again = await host.window('session-123456789');
  await waitFor('the new viewer page', async () => (await taken(again))?.session?.password === 'pw-2', 20000);
  assert.deepEqual(await invoke(again, 'take_session'), { ok: true, value: null });
});

test('closing the main window hides it; in the support edition it ends the program', async () => {
  const normal = await startHost();
  const main = await normal.window('main');
  await main.evaluateEndingPage(`setTimeout(() => kestroShell.window.close(), 50); true`);
  await waitFor('the main window hidden', async () => (await main.evaluate(`kestroShell.window.isVisible()`)) === false);
  assert.equal(normal.exited, null);

  const support = await startHost({ KESTRO_SUPPORT_EDITION: '1' });
  const supportMain = await support.window('main');
  await supportMain.evaluateEndingPage(`setTimeout(() => kestroShell.window.close(), 50); true`);
  assert.deepEqual(await support.exit(), { code: 0, signal: null });
});

test('the session bar sits at the top centre above the rest, the frame covers the monitor and lets clicks through', async () => {
  const host = await startHost();
  const main = await host.window('main');
  const screen = execFileSync('xwininfo', ['-root'], { encoding: 'utf8' });
  const width = +screen.match(/Width: (\d+)/)[1];
  const height = +screen.match(/Height: (\d+)/)[1];

  // On with no session: nothing yet.
  assert.deepEqual(await invoke(main, 'set_host_bar', { enabled: true }), { ok: true, value: null });
  assert.equal(JSON.parse(fs.readFileSync(path.join(host.dataDir, 'settings.json'), 'utf8')).host_bar, true);
  assert.equal((await invoke(main, 'get_state')).value.host_bar, true);
  assert.equal(byName('Kestro session'), undefined);

  // A recording client over the whole screen, below the windows to come.
  const recorder = spawn(process.env.X_RECORDER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const recorded = [];
  readline.createInterface({ input: recorder.stdout }).on('line', (l) => recorded.push(JSON.parse(l)));
  try {
    await waitFor('the recorder', () => recorded.find((e) => e.type === 'ready'));
    assert.deepEqual(await invoke(main, 'test_session', { running: true }), { ok: true, value: null });
    const panel = await waitFor('the session bar', () => byName('Kestro session'));
    const frame = await waitFor('the frame', () => byName('Kestro session frame'));
    assert.deepEqual([panel.x, panel.y, panel.width, panel.height], [Math.round((width - 480) / 2), 0, 480, 34]);
    assert.deepEqual([frame.x, frame.y, frame.width, frame.height], [0, 0, width, height]);
    // Topmost: the bar, then the frame, then the recorder and the program's other windows.
    const order = topWindows().map((w) => w.name);
    assert.ok(order.indexOf('Kestro session') < order.indexOf('Kestro session frame'), order.join(' | '));
    assert.ok(order.indexOf('Kestro session frame') < order.indexOf('Kestro'), order.join(' | '));
    for (const w of [panel, frame]) {
      const states = xprop(w.id, '_NET_WM_STATE');
      for (const s of ['_NET_WM_STATE_ABOVE', '_NET_WM_STATE_SKIP_TASKBAR']) assert.match(states, new RegExp(s), w.name);
    }

    // Clicks at the middle and on the border go through the frame; one on the bar does not.
    const click = (x, y) => execFileSync('xdotool', ['mousemove', String(x), String(y), 'click', '1']);
    const presses = () => recorded.filter((e) => e.type === 'button' && e.press);
    click(width / 2, height / 2);
    await waitFor('the click at the middle', () => presses().find((e) => e.x === width / 2 && e.y === height / 2));
    click(1, height / 2);
    await waitFor('the click on the border', () => presses().find((e) => e.x === 1 && e.y === height / 2));
    click(width / 2, 17);
    click(width / 2, height / 2 + 10);
    await waitFor('the last click', () => presses().find((e) => e.y === height / 2 + 10));
    assert.equal(presses().filter((e) => e.y === 17).length, 0);
    // Without a compositor the frame is cut down to its 3-pixel border.
    assert.deepEqual(boundingShape(frame.id), [
      [0, 0, width, 3], [0, 3, 3, height - 6], [width - 3, 3, 3, height - 6], [0, height - 3, width, 3],
    ]);

    // The bar's page shrinks its window to the small form and back, though the user cannot
    // resize it.
    const bar = await host.window('panel');
    await bar.evaluate(`document.getElementById('collapse').click(); true`);
    await waitFor('the small bar', () => byName('Kestro session')?.width === 120);
    await bar.evaluate(`document.getElementById('expand').click(); true`);
    await waitFor('the full bar', () => byName('Kestro session')?.width === 480);
    assert.match(xprop(panel.id, 'WM_NORMAL_HINTS'), /minimum size: 480 by 34/);

    // Opening again changes nothing; off removes both at once, on brings them back.
    await invoke(main, 'test_session', { running: true });
    assert.equal(topWindows().filter((w) => w.name.startsWith('Kestro session')).length, 2);
    assert.deepEqual(await invoke(main, 'set_host_bar', { enabled: false }), { ok: true, value: null });
    assert.equal(topWindows().filter((w) => w.name.startsWith('Kestro session')).length, 0);
    assert.equal((await invoke(main, 'get_state')).value.host_bar, false);
    assert.deepEqual(await invoke(main, 'set_host_bar', { enabled: true }), { ok: true, value: null });
    assert.equal(topWindows().filter((w) => w.name.startsWith('Kestro session')).length, 2);
    // The session's end closes them.
    await invoke(main, 'test_session', { running: false });
    assert.equal(topWindows().filter((w) => w.name.startsWith('Kestro session')).length, 0);
  } finally {
    recorder.kill();
  }
});
