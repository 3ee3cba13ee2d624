// The browser viewer page as build/kestro-server serves it, against the real host agent
// (build/kestro --host) on its own Xvfb display: the page connects with the host's device ID
// and one-time password, decodes the screen, and its clicks and keys arrive in a recording X
// client on the host's display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, waitFor } from './fixtures/harness.mjs';
import { pagePoint as pagePointOn, startRealHost } from '../../tests/e2e/real_host.mjs';

let host;
let br;
let page;

before(async () => {
  // No system bus for the agent: the lock test must never reach a session manager that
  // could lock the desktop of whoever runs the tests.
  host = await startRealHost({ screen: '1280x720x24', env: { DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/kestro-test-bus' } });
  br = await launchBrowser({ viewport: { width: 1280, height: 900 } });
});
after(async () => {
  if (br) await br.close();
  if (host) await host.close();
});

// On failure the host side's story goes with the message.
async function step(what, fn) {
  try {
    return await fn();
  } catch (e) {
    e.message += '\n--- ' + what + '; host side:\n' + host.logText() + '\n--- host.log:\n' + host.hostLog();
    throw e;
  }
}

const decodedFrames = () => page.evaluate(async () => {
  if (!kestroViewerSession.pc) return 0;
  const report = await kestroViewerSession.pc.getStats();
  let decoded = 0;
  report.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') decoded = s.framesDecoded; });
  return decoded;
});

test('the page connects to the real host with its one-time password and decodes the screen', async () => {
  page = await br.context.newPage();
  await page.goto(host.base + '/connect?id=' + host.deviceId);
  await page.fill('#password', host.password());
  await page.click('#connectBtn');
  await step('Connected', () => waitFor(async () => (await page.textContent('#status')).trim() === 'Connected',
    { what: 'Connected', timeout: 60000 }));
  await step('60 frames', () => waitFor(async () => (await decodedFrames()) >= 60, { what: '60 decoded frames', timeout: 60000 }));
  const r = await page.evaluate(() => {
    const v = document.getElementById('screen');
    return { w: v.videoWidth, h: v.videoHeight, dc: kestroViewerSession.dc && kestroViewerSession.dc.label, fdc: kestroViewerSession.fdc && kestroViewerSession.fdc.label };
  });
  assert.deepEqual(r, { w: host.screen.width, h: host.screen.height, dc: 'input', fdc: 'files' });
  await step('channels', () => waitFor(() => page.evaluate(() => kestroViewerSession.dc.readyState === 'open' && kestroViewerSession.fdc.readyState === 'open'),
    { what: 'both channels open' }));
  assert.ok(host.events.some((e) => e.type === 'session_started'), 'the agent reported the session');
});

const pagePoint = (fx, fy) => pagePointOn(page, fx, fy);

test('a click on the video is a button press at the mapped place in the recording client', async () => {
  const cases = [
    { fx: 0.25, fy: 0.75, button: 'left', x: 1 },
    { fx: 0.6, fy: 0.3, button: 'right', x: 3 },
  ];
  for (const c of cases) {
    const from = host.recorded.length;
    const p = await pagePoint(c.fx, c.fy);
    await page.mouse.click(p.x, p.y, { button: c.button });
    const buttons = await step('click ' + c.button, () => waitFor(() => {
      const got = host.recorded.slice(from).filter((e) => e.type === 'button');
      return got.length >= 2 && got;
    }, { what: 'the press and release of ' + c.button }));
    const want = { x: Math.round((host.screen.width - 1) * c.fx), y: Math.round((host.screen.height - 1) * c.fy) };
    assert.deepEqual(buttons.map((b) => [b.press, b.button]), [[true, c.x], [false, c.x]]);
    for (const b of buttons) {
      // A page pixel is a little more than a screen pixel here: allow the rounding of one.
      assert.ok(Math.abs(b.x - want.x) <= 2 && Math.abs(b.y - want.y) <= 2,
        `${c.button} at ${b.x},${b.y}, expected about ${want.x},${want.y}`);
    }
  }
});

// Keys by code, as a person types them on a US keyboard (Shift held for capitals and "!").
function keyStrokes(text) {
  const strokes = [];
  for (const ch of text) {
    if (/[a-z]/.test(ch)) strokes.push({ code: 'Key' + ch.toUpperCase() });
    else if (/[A-Z]/.test(ch)) strokes.push({ code: 'Key' + ch, shift: true });
    else if (/[0-9]/.test(ch)) strokes.push({ code: 'Digit' + ch });
    else if (ch === ' ') strokes.push({ code: 'Space' });
    else if (ch === '!') strokes.push({ code: 'Digit1', shift: true });
    else if (ch === '.') strokes.push({ code: 'Period' });
    else throw new Error('no stroke for ' + ch);
  }
  return strokes;
}

test('typed text arrives as the right key events and characters', async () => {
  const text = 'Kestro 42 says hi!';
  const p = await pagePoint(0.5, 0.5);
  await page.mouse.click(p.x, p.y);
  await page.waitForFunction(() => document.activeElement === document.getElementById('screen'));
  await waitFor(() => host.recorded.filter((e) => e.type === 'button').length >= 6, { what: 'the focusing click' });
  const from = host.recorded.length;
  const strokes = keyStrokes(text);
  for (const s of strokes) {
    if (s.shift) await page.keyboard.down('Shift');
    await page.keyboard.press(s.code);
    if (s.shift) await page.keyboard.up('Shift');
  }
  const keys = await step('typing', () => waitFor(() => {
    const got = host.recorded.slice(from).filter((e) => e.type === 'key');
    const releases = got.filter((e) => !e.press).length;
    return releases >= strokes.length + strokes.filter((s) => s.shift).length && got;
  }, { what: 'every key release' }));
  assert.equal(keys.filter((e) => e.press).map((e) => e.text).join(''), text);
  // Every key that went down came up again, and nothing is left held.
  const down = new Map();
  for (const e of keys) down.set(e.keycode, (down.get(e.keycode) || 0) + (e.press ? 1 : -1));
  assert.deepEqual([...down.values()].filter((n) => n !== 0), []);
  // Shift (X keycode 50 on this keymap) went down around each capital.
  const shiftPresses = keys.filter((e) => e.press && e.keycode === 50).length;
  assert.equal(shiftPresses, strokes.filter((s) => s.shift).length);
});

test('a file dropped on the page lands identical in the host\'s download folder', async () => {
  const bytes = crypto.randomBytes(2 * 1024 * 1024 + 777);
  const name = 'dropped report.bin';
  await page.evaluate(([b64, fileName]) => {
    window.__files = [];
    document.addEventListener('kestro:file', (e) => window.__files.push(e.detail));
    const raw = atob(b64);
    const data = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) data[i] = raw.charCodeAt(i);
    const dt = new DataTransfer();
    dt.items.add(new File([data], fileName));
    document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, [bytes.toString('base64'), name]);
  const sent = await step('upload', () => waitFor(() => page.evaluate(() => window.__files.find((f) => f.direction === 'out')),
    { what: 'the page to finish sending', timeout: 60000 }));
  assert.deepEqual(sent, { name, direction: 'out', ok: true });
  // The agent reports the file once it is whole; the desktop program shows that.
  const received = await step('received', () => waitFor(() => host.events.find((e) => e.type === 'file' && e.event && e.event.type === 'received'),
    { what: 'the agent to report the file', timeout: 30000 }));
  const landed = path.join(host.downloads, name);
  assert.deepEqual(received.event, { type: 'received', name, path: landed, size: bytes.length });
  assert.ok(fs.readFileSync(landed).equals(bytes), 'the landed file has the sent bytes');
});

test('a host file is listed by the remote file browser and fetched identical; "Upload here…" fills the browsed folder', async () => {
  const shared = path.join(host.dirs.home, 'shared');
  fs.mkdirSync(shared, { recursive: true });
  const bytes = crypto.randomBytes(1536 * 1024 + 321);
  fs.writeFileSync(path.join(shared, 'from host.bin'), bytes);
  fs.writeFileSync(path.join(shared, 'small.txt'), 'hello');

  await page.click('#fileBtn');
  // From the top ("This computer" lists "/") down to the shared folder, row by row, as a user does.
  const parts = ['/', ...path.relative('/', shared).split('/')];
  for (const part of parts) {
    const row = page.locator('#fileList .frow.dir', { has: page.locator('.fname', { hasText: new RegExp('^' + part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$') }) });
    await step('folder ' + part, () => row.first().waitFor({ timeout: 30000 }));
    await row.first().click();
  }
  await step('listing', () => waitFor(async () => (await page.textContent('#filePath')).trim() === shared, { what: 'the shared folder open' }));
  const fileRow = page.locator('#fileList .frow', { has: page.locator('.fname', { hasText: /^from host\.bin$/ }) });
  await fileRow.waitFor({ timeout: 30000 });
  assert.equal((await fileRow.locator('.fsize').textContent()).trim().length > 0, true);
  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: 60000 }),
    // The row's download button shows while the pointer is over the row.
    fileRow.hover().then(() => fileRow.locator('button.get').click()),
  ]);
  assert.equal(download.suggestedFilename(), 'from host.bin');
  const saved = path.join(host.dirs.root, 'fetched.bin');
  await download.saveAs(saved);
  assert.ok(fs.readFileSync(saved).equals(bytes), 'the fetched file has the host file\'s bytes');
  await step('sent event', () => waitFor(() => host.events.find((e) => e.type === 'file' && e.event && e.event.type === 'sent' &&
    e.event.name === 'from host.bin' && e.event.size === bytes.length), { what: 'the agent to report the file sent' }));

  // "Upload here…" puts a file into the folder being browsed.
  const here = crypto.randomBytes(200 * 1024 + 5);
  await page.setInputFiles('#fileInput', { name: 'uploaded here.bin', mimeType: 'application/octet-stream', buffer: here });
  const target = path.join(shared, 'uploaded here.bin');
  await step('upload here', () => waitFor(() => host.events.find((e) => e.type === 'file' && e.event && e.event.type === 'received' &&
    e.event.path === target), { what: 'the file received in the browsed folder', timeout: 30000 }));
  assert.ok(fs.readFileSync(target).equals(here), 'the uploaded file has the sent bytes');
});

test('a key held longer than the autorepeat delay is one press; a character without a known key is typed', async () => {
  const p = await pagePoint(0.5, 0.5);
  await page.mouse.click(p.x, p.y);
  await page.waitForFunction(() => document.activeElement === document.getElementById('screen'));
  const from = host.recorded.length;
  // The release comes late, as it does on a loaded machine (the server's repeat starts at 660 ms).
  await page.keyboard.down('KeyQ');
  await new Promise((r) => setTimeout(r, 1500));
  await page.keyboard.up('KeyQ');
  // A key that no physical key of the host gives (a German layout's "ß"): typed as the character.
  await page.evaluate(() => {
    const v = document.getElementById('screen');
    v.dispatchEvent(new KeyboardEvent('keydown', { key: 'ß', code: '', bubbles: true, cancelable: true }));
    v.dispatchEvent(new KeyboardEvent('keyup', { key: 'ß', code: '', bubbles: true, cancelable: true }));
  });
  const keys = await step('held key', () => waitFor(() => {
    const got = host.recorded.slice(from).filter((e) => e.type === 'key');
    return got.some((e) => e.press && e.text === 'ß') && got;
  }, { what: 'the typed ß' }));
  const q = keys.find((e) => e.press && e.text === 'q');
  assert.ok(q, JSON.stringify(keys));
  assert.deepEqual(keys.filter((e) => e.keycode === q.keycode).map((e) => e.press), [true, false]);
});

test('both wheels reach the recording client', async () => {
  const p = await pagePoint(0.5, 0.5);
  await page.mouse.move(p.x, p.y);
  const from = host.recorded.length;
  await page.mouse.wheel(0, 120);
  await page.mouse.wheel(120, 0);
  await page.mouse.wheel(-120, 0);
  const presses = await step('wheel', () => waitFor(() => {
    const got = host.recorded.slice(from).filter((e) => e.type === 'button' && e.press).map((e) => e.button);
    return got.length >= 3 && got;
  }, { what: 'three wheel notches' }));
  assert.deepEqual(presses, [5, 7, 6]);
});

test('a lock that the host cannot do is reported as such', async () => {
  await page.click('#keysBtn');
  await page.click('#menu-keys [data-sys="lock"]');
  await step('lock', () => waitFor(async () => /^Couldn't lock the remote computer: locking the session: connecting to the system bus: /.test((await page.textContent('#status')).trim()),
    { what: 'the lock failure' }));
  assert.match(await page.getAttribute('#status', 'class'), /\berr\b/);
});

test('a paste puts the text on the host\'s clipboard and primary selection, then presses Shift+Insert', async () => {
  const p = await pagePoint(0.5, 0.5);
  await page.mouse.click(p.x, p.y);
  const from = host.recorded.length;
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/plain', 'pasted from the viewer');
    document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  const keys = await step('paste', () => waitFor(() => {
    const got = host.recorded.slice(from).filter((e) => e.type === 'key');
    return got.length >= 4 && got;
  }, { what: 'Shift+Insert' }));
  // X keycodes of this keymap: Shift_L 50, Insert 118.
  assert.deepEqual(keys.map((e) => [e.keycode, e.press]), [[50, true], [118, true], [118, false], [50, false]]);
  const { execFileSync } = await import('node:child_process');
  for (const selection of ['primary', 'clipboard']) {
    const got = execFileSync('xclip', ['-display', host.display, '-o', '-selection', selection], { encoding: 'utf8', timeout: 10000 });
    assert.equal(got, 'pasted from the viewer', selection);
  }
});

// The host takes text messages whole up to 64 KiB and says so in its offer: a longer
// clipboard text goes in parts both ways and arrives whole.
test('clipboard texts up to 512 KiB reach the other side whole, in both directions', async () => {
  const { execFileSync, spawn } = await import('node:child_process');
  assert.equal(await page.evaluate(() => kestroViewerSession.pc.sctp.maxMessageSize), 65536);
  // Lines of text (with a three-byte character, quotes and newlines) up to about n bytes.
  const textOf = (n, seed) => {
    const lines = [];
    for (let i = 0, bytes = 0; bytes < n - 64; i += 1) {
      const line = seed + ' ' + i + ' \u20ac "q"\n';
      lines.push(line);
      bytes += Buffer.byteLength(line);
    }
    return lines.join('');
  };
  // Viewer to host: a paste of about 500 KB (more than 512 KiB would be refused).
  const sent = textOf(500000, 'viewer');
  await page.evaluate((t) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', t);
    document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, sent);
  const digest = (t) => crypto.createHash('sha256').update(t).digest('hex');
  assert.ok(Buffer.byteLength(sent) > 262144 && Buffer.byteLength(sent) <= 524288, String(Buffer.byteLength(sent)));
  await step('viewer text on the host', () => waitFor(() => {
    const got = execFileSync('xclip', ['-display', host.display, '-o', '-selection', 'clipboard'], { encoding: 'utf8', timeout: 10000 });
    return digest(got) === digest(sent);
  }, { what: 'the ' + Buffer.byteLength(sent) + '-byte text on the host clipboard' }));
  assert.doesNotMatch((await page.textContent('#status')).trim(), /too long/);

  // Host to viewer: 400 KB copied on the host.
  await page.evaluate(() => { window.kestroClipboardWrite = (t) => { window.receivedClip = t; }; });
  const copied = textOf(400000, 'host');
  const owner = spawn('xclip', ['-display', host.display, '-quiet', '-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  owner.stdin.end(copied);
  try {
    await step('host text in the viewer', () => waitFor(async () => {
      const got = await page.evaluate(() => window.receivedClip || '');
      return got.length === copied.length && digest(got) === digest(copied);
    }, { what: 'the ' + Buffer.byteLength(copied) + '-byte host text in the viewer' }));
  } finally {
    owner.kill();
    await page.evaluate(() => { delete window.kestroClipboardWrite; });
  }
});

test('the user ends the session', async () => {
  await page.click('#disconnectBtn');
  assert.equal((await page.textContent('#status')).trim(), 'Disconnected');
  await step('session end', () => waitFor(() => host.events.some((e) => e.type === 'session_ended'),
    { what: 'the agent to report the end' }));
});
