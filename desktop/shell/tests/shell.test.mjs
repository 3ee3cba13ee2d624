// The real shell (its context, pages and page API) with a few test commands, driven through
// its DevTools endpoint: command promises, raw bytes, events by label, the permission table,
// the served assets and the main window's definition.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { ShellProcess, waitFor } from '../../tests/support/devtools.mjs';

const sourceDir = process.env.KESTRO_SOURCE_DIR;
let shell;
let main;

before(async () => {
  const storage = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-shell-'));
  shell = await ShellProcess.start(process.env.SHELL_TEST_HOST, [], { KESTRO_TEST_STORAGE: storage });
  main = await shell.window('main');
});

after(async () => {
  await shell?.stop();
});

async function openWindow(label, page = 'index.html') {
  const made = await main.settle(`window.kestroShell.invoke('open_window', ${JSON.stringify({ label, page })})`);
  assert.deepEqual(made, { ok: true, value: true }, `open ${label}`);
  return shell.window(label);
}

test('the main window follows its definition', async () => {
  assert.equal(await main.evaluate('document.title'), 'Kestro');
  assert.equal(await main.evaluate('location.href'), 'kestro://app/app.html');
  assert.equal(await main.evaluate('location.origin'), 'kestro://app');
  assert.equal(await main.evaluate('isSecureContext'), true);
  assert.deepEqual(await main.evaluate('kestroShell.window.innerSize()'), { width: 1000, height: 680 });
  assert.equal(await main.evaluate('kestroShell.window.title()'), 'Kestro');
  assert.equal(await main.evaluate('kestroShell.window.isDecorated()'), false);
  // It cannot be made smaller than its minimum.
  await main.evaluate('kestroShell.window.setSize(300, 200)');
  const small = await waitFor('the resize', async () => {
    const size = await main.evaluate('kestroShell.window.innerSize()');
    return size.width !== 1000 ? size : null;
  });
  assert.deepEqual(small, { width: 760, height: 520 });
  await main.evaluate('kestroShell.window.setSize(1000, 680)');
});

test('a command resolves with its reply and rejects with its error text', async () => {
  assert.deepEqual(await main.evaluate(`kestroShell.invoke('echo', { a: 1, b: 'x' })`), {
    args: { a: 1, b: 'x' },
    window: 'main',
  });
  assert.deepEqual(await main.settle(`kestroShell.invoke('fail', { text: 'Nothing to save' })`), {
    ok: false,
    error: 'Nothing to save',
  });
  assert.deepEqual(await main.settle(`kestroShell.invoke('no_such_command', {})`), {
    ok: false,
    error: 'Command no_such_command not found',
  });
  assert.equal(await main.evaluate(`kestroShell.invoke('later', {})`), 'from a task');
  // Raw bytes both ways, with a request header.
  const bytes = await main.evaluate(`kestroShell.invoke('bytes', new Uint8Array([1, 2, 0, 255]), { headers: { 'x-name': 'ab' } })
      .then((b) => (b instanceof ArrayBuffer ? Array.from(new Uint8Array(b)) : 'not an ArrayBuffer'))`);
  assert.deepEqual(bytes, [255, 0, 2, 1, 97, 98]);
  // Many calls at once each get their own answer.
  const many = await main.evaluate(
    `Promise.all(Array.from({ length: 50 }, (_, i) => kestroShell.invoke('echo', { i }).then((r) => r.args.i)))`,
  );
  assert.deepEqual(many, Array.from({ length: 50 }, (_, i) => i));
});

test('events reach the windows they are addressed to', async () => {
  const viewer = await openWindow('session-123456789');
  const panel = await openWindow('panel');
  const listenAll = `(() => { window.got = []; return Promise.all(['ping', 'session'].map((e) =>
      kestroShell.listen(e, (ev) => window.got.push([ev.event, ev.payload])))); })()`;
  for (const page of [main, viewer, panel]) await page.evaluate(listenAll);

  await main.evaluate(`kestroShell.invoke('emit', { event: 'ping', payload: { n: 1 } })`);
  await main.evaluate(`kestroShell.invoke('emit', { target: 'panel', event: 'ping', payload: 2 })`);
  await viewer.evaluate(`kestroShell.emitTo('main', 'session', { id: '123456789', kind: 'connected' })`);

  const settled = (page, n) => waitFor('events', async () => ((await page.evaluate('window.got.length')) >= n ? page.evaluate('window.got') : null));
  assert.deepEqual(await settled(main, 2), [['ping', { n: 1 }], ['session', { id: '123456789', kind: 'connected' }]]);
  assert.deepEqual(await settled(panel, 2), [['ping', { n: 1 }], ['ping', 2]]);
  assert.deepEqual(await settled(viewer, 1), [['ping', { n: 1 }]]);
  // Nothing more arrives afterwards.
  await main.evaluate(`kestroShell.invoke('echo', {})`);
  assert.equal(await viewer.evaluate('window.got.length'), 1);
});

test('the permission table decides per window label and page', async () => {
  const viewer = await shell.window('session-123456789');
  const frame = await openWindow('frame');
  const sessions = await openWindow('sessions');
  // A page from elsewhere, in a window whose label the table covers.
  const server = http.createServer((req, res) => res.end('<!doctype html><title>elsewhere</title><p>not one of ours</p>'));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const remote = await openWindow('session-111111111', `http://127.0.0.1:${server.address().port}/page.html`);
  server.close();
  assert.equal(await remote.evaluate('location.protocol'), 'http:');

  // A viewer window may use the clipboard and open the file dialog.
  assert.deepEqual(await viewer.settle(`kestroShell.services.clipboard.writeText('kestro clip ✓')`), { ok: true, value: null });
  assert.deepEqual(await viewer.settle(`kestroShell.services.clipboard.readText()`), { ok: true, value: 'kestro clip ✓' });
  // The dialog stays open (its promise pending) while a later call is answered.
  const dialog = await viewer.evaluate(`(async () => {
    let state = 'pending';
    kestroShell.services.dialog.open({ title: 'Pick a file' }).then(() => (state = 'resolved'), (e) => (state = 'rejected: ' + e));
    await kestroShell.window.isMaximized();
    return state;
  })()`);
  assert.equal(dialog, 'pending');

  const refused = [
    `kestroShell.services.clipboard.readText()`,
    `kestroShell.services.clipboard.writeText('x')`,
    `kestroShell.services.dialog.open({})`,
    `kestroShell.window.minimize()`,
    `kestroShell.window.outerSize()`,
    `kestroShell.listen('engine', () => {})`,
    `kestroShell.emitTo('main', 'session', {})`,
  ];
  for (const [name, page] of [['frame', frame], ['sessions', sessions], ['remote', remote]]) {
    for (const call of refused) {
      const outcome = await page.settle(call);
      assert.equal(outcome.ok, false, `${name}: ${call}`);
      assert.match(outcome.error, /not allowed/, `${name}: ${call}`);
    }
  }
  // The program's own commands answer every window of ours, but no page from elsewhere.
  assert.deepEqual((await frame.settle(`kestroShell.invoke('echo', {})`)).value, { args: {}, window: 'frame' });
  assert.equal((await remote.settle(`kestroShell.invoke('echo', {})`)).ok, false);
  // A refused write ran nothing.
  assert.deepEqual(await viewer.settle(`kestroShell.services.clipboard.readText()`), { ok: true, value: 'kestro clip ✓' });
  // The session bar may move and size itself.
  const panel = await shell.window('panel');
  assert.deepEqual(await panel.settle(`kestroShell.window.setSize(300, 60)`), { ok: true, value: null });
  assert.equal((await panel.settle(`kestroShell.window.outerPosition()`)).ok, true);
});

test('the pages are served byte for byte with their content types and no CSP', async () => {
  const files = fs
    .readdirSync(path.join(sourceDir, 'ui'))
    .filter((f) => fs.statSync(path.join(sourceDir, 'ui', f)).isFile() && f !== 'CMakeLists.txt' && !f.startsWith('.'));
  assert.ok(files.includes('viewer.js'));
  const types = { html: 'text/html', js: 'text/javascript', css: 'text/css', svg: 'image/svg+xml' };
  for (const file of files) {
    const served = await main.evaluate(`new Promise((resolve, reject) => {
        const xhr = new XMLHttpRequest();
        xhr.open('GET', '/${file}');
        xhr.responseType = 'arraybuffer';
        xhr.onload = () => resolve({ status: xhr.status, type: xhr.getResponseHeader('content-type'),
          csp: xhr.getResponseHeader('content-security-policy'), bytes: Array.from(new Uint8Array(xhr.response)) });
        xhr.onerror = () => reject(new Error('cannot load /${file}'));
        xhr.send();
      })`);
    assert.equal(served.status, 200, file);
    assert.equal(served.csp, null, file);
    const ext = file.split('.').pop();
    if (types[ext]) assert.ok(served.type.startsWith(types[ext]), `${file}: ${served.type}`);
    assert.ok(Buffer.from(served.bytes).equals(fs.readFileSync(path.join(sourceDir, 'ui', file))), file);
  }
  const missing = await main.settle(`new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open('GET', '/no-such-page.html');
      xhr.onload = () => resolve(xhr.status);
      xhr.onerror = () => reject(new Error('not found'));
      xhr.send();
    })`);
  assert.notEqual(missing.value, 200);
});
