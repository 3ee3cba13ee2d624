// The browser viewer page as build/kestro-server serves it, against the real host agent
// (build/kestro --host) on its own Xvfb display: the page connects with the host's device ID
// and one-time password, decodes the screen, and its clicks and keys arrive in a recording X
// client on the host's display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, waitFor } from './fixtures/harness.mjs';
import { startRealHost } from '../../tests/e2e/real_host.mjs';

let host;
let br;
let page;

before(async () => {
  host = await startRealHost({ screen: '1280x720x24' });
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
  if (!pc) return 0;
  const report = await pc.getStats();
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
    return { w: v.videoWidth, h: v.videoHeight, dc: dc && dc.label, fdc: fdc && fdc.label };
  });
  assert.deepEqual(r, { w: host.screen.width, h: host.screen.height, dc: 'input', fdc: 'files' });
  await step('channels', () => waitFor(() => page.evaluate(() => dc.readyState === 'open' && fdc.readyState === 'open'),
    { what: 'both channels open' }));
  assert.ok(host.events.some((e) => e.type === 'session_started'), 'the agent reported the session');
});

// Where a fraction of the picture is on the page (fit: the picture is centred in the video box).
async function pagePoint(fx, fy) {
  return page.evaluate(([x, y]) => {
    const v = document.getElementById('screen');
    const r = v.getBoundingClientRect();
    const k = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
    const w = v.videoWidth * k;
    const h = v.videoHeight * k;
    return { x: r.left + (r.width - w) / 2 + x * w, y: r.top + (r.height - h) / 2 + y * h };
  }, [fx, fy]);
}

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

test('the user ends the session', async () => {
  await page.click('#disconnectBtn');
  assert.equal((await page.textContent('#status')).trim(), 'Disconnected');
  await step('session end', () => waitFor(() => host.events.some((e) => e.type === 'session_ended'),
    { what: 'the agent to report the end' }));
});
