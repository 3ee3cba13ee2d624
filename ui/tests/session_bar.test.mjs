// The session bar (panel.html) and the frame (frame.html) in chromium with a stand-in for
// the desktop shell: the state it shows, the timer, its three commands, the small form and
// the remembered place, kept on its monitor.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServers, launchBrowser, waitFor } from './fixtures/harness.mjs';
import { fakeShellScript } from './fixtures/fake-window-shell.mjs';

let srv;
let br;

before(async () => {
  srv = await startServers();
  br = await launchBrowser({ viewport: { width: 480, height: 34 } });
});
after(async () => { await br.close(); await srv.close(); });

const MONITOR = { name: 'one', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 };

async function openBar(state, { storage, monitor, pos } = {}) {
  const page = await br.context.newPage();
  await page.addInitScript(fakeShellScript(), { label: 'panel', replies: { get_state: state }, monitor: monitor === undefined ? MONITOR : monitor });
  await page.addInitScript(({ storage, pos }) => {
    if (window.top !== window) return;
    if (pos) window.__shell.win.pos = pos;
    window.__shell.win.size = { width: 480, height: 34 };
    if (storage && !sessionStorage.getItem('seeded')) {
      sessionStorage.setItem('seeded', '1');
      localStorage.clear();
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
    }
  }, { storage: storage || {}, pos: pos || null });
  await page.goto(srv.base + '/panel.html');
  return page;
}
const shellOf = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__shell)));
const text = async (page, sel) => (await page.textContent(sel)).trim();
const setState = (page, state) => page.evaluate((s) => { window.__shell.table.get_state = s; window.__shellSend('engine', { type: 'x' }); }, state);

const live = (extra) => Object.assign({ session_from: 'Alice', session_started_ms: Date.now() - 7000, perms: { input: true, files: true, clipboard: true }, language: 'en' }, extra);

test('who, what and the timer follow the state; Pause, Resume, Chat and End send their commands', async () => {
  const page = await openBar(live({ session_from: '', perms: undefined }));
  await waitFor(async () => (await shellOf(page)).calls.some((c) => c.name === 'get_state'), { what: 'state' });
  // Seven seconds ago by the page's own clock.
  await page.evaluate(() => { window.__shell.table.get_state.session_started_ms = Date.now() - 7000; return panelPage.refresh(); });
  // The bar keeps ticking: on a loaded machine a second or more may pass before the test
  // reads it, so the shown time lies between 7 s and what the page's clock says now.
  const shown = await page.evaluate(() => ({
    text: document.getElementById('timer').textContent.trim(),
    now: Math.floor((Date.now() - window.__shell.table.get_state.session_started_ms) / 1000),
  }));
  assert.match(shown.text, /^\d\d:\d\d$/, JSON.stringify(shown));
  const seconds = Number(shown.text.slice(0, 2)) * 60 + Number(shown.text.slice(3));
  assert.ok(seconds >= 7 && seconds <= shown.now, `the timer shows ${shown.text}, ${shown.now} s after the start`);
  assert.equal(await text(page, '#who'), 'Someone');
  assert.equal(await text(page, '#what'), 'is controlling this computer', 'no perms: active');
  // An address and the sentence at the bar's 480 px: the whole text shows (on two lines),
  // nothing is cut, and the buttons keep their place.
  await setState(page, live({ session_from: '127.0.0.1' }));
  await waitFor(async () => (await text(page, '#who')) === '127.0.0.1', { what: 'the address' });
  const fit = await page.evaluate(() => {
    const who = document.querySelector('.who');
    const end = document.getElementById('end').getBoundingClientRect();
    return { cut: who.scrollHeight > who.clientHeight + 1 || who.scrollWidth > who.clientWidth + 1, endInside: end.right <= window.innerWidth && end.bottom <= window.innerHeight };
  });
  assert.deepEqual(fit, { cut: false, endInside: true });
  await setState(page, live({ perms: { input: false, files: true, clipboard: true } }));
  await waitFor(async () => (await text(page, '#pause')) === 'Resume', { what: 'paused' });
  assert.equal(await text(page, '#who'), 'Alice');
  assert.equal(await text(page, '#what'), 'is watching (control paused)');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('dot')).backgroundColor), 'rgb(245, 158, 11)');
  await page.click('#pause');
  await setState(page, live());
  await waitFor(async () => (await text(page, '#pause')) === 'Pause', { what: 'resumed' });
  await page.click('#pause');
  await page.click('#chat');
  await page.click('#end');
  const calls = (await shellOf(page)).calls.filter((c) => c.name !== 'get_state');
  assert.deepEqual(calls.map((c) => [c.name, c.args]), [
    ['set_input_paused', { paused: false }], ['set_input_paused', { paused: true }], ['open_chat', {}], ['end_session', {}],
  ]);
  await page.close();
});

test('the timer: hours only when there are some, nothing before a start, never below zero', async () => {
  const page = await openBar(live({ session_started_ms: 0 }));
  await waitFor(async () => (await shellOf(page)).calls.some((c) => c.name === 'get_state'), { what: 'state' });
  assert.equal(await text(page, '#timer'), '00:00');
  const cases = await page.evaluate(() => [7, 3599, 3600, 43425, -5].map((s) => panelPage.clock(s)));
  assert.deepEqual(cases, ['00:07', '59:59', '1:00:00', '12:03:45', '00:00']);
  await setState(page, live({ session_started_ms: Date.now() + 60000 }));
  await page.evaluate(() => panelPage.refresh().then(() => panelPage.tick()));
  assert.equal(await text(page, '#timer'), '00:00');
  await page.close();
});

test('Pause before any state sends paused false', async () => {
  const page = await openBar({ error: 'not yet' });
  await page.click('#pause');
  const call = (await shellOf(page)).calls.find((c) => c.name === 'set_input_paused');
  assert.deepEqual(call.args, { paused: false });
  await page.close();
});

test('the small form and the place are remembered and kept on the monitor', async () => {
  // A bar moved off the right edge comes back inside; collapsing stores the form.
  const page = await openBar(live(), { storage: { 'kestro-panel-pos': '1800,-40' }, pos: { x: 720, y: 0 } });
  await waitFor(async () => (await shellOf(page)).win.ops.filter((o) => o[0] === 'setPosition').length === 2, { what: 'placed' });
  assert.deepEqual((await shellOf(page)).win.ops.filter((o) => o[0] === 'setPosition'), [['setPosition', 1800, -40], ['setPosition', 1440, 0]]);
  await page.evaluate(() => window.__shellSend('__moved', { x: 1440, y: 0 }));
  assert.equal(await page.evaluate(() => localStorage.getItem('kestro-panel-pos')), '1440,0');
  await page.click('#collapse');
  await waitFor(async () => (await shellOf(page)).win.ops.some((o) => o[0] === 'setSize'), { what: 'collapsed' });
  assert.deepEqual((await shellOf(page)).win.ops.find((o) => o[0] === 'setSize'), ['setSize', 120, 34]);
  assert.equal(await page.evaluate(() => localStorage.getItem('kestro-panel-min')), '1');
  assert.equal(await page.isVisible('#end'), false);
  assert.equal(await page.isVisible('#expand'), true);
  assert.equal(await page.isVisible('#timer'), true);
  await page.close();

  // The next bar opens collapsed at the remembered place.
  const next = await openBar(live(), { storage: { 'kestro-panel-pos': '1440,0', 'kestro-panel-min': '1' } });
  await waitFor(async () => (await shellOf(next)).win.ops.some((o) => o[0] === 'setSize'), { what: 'restored form' });
  assert.equal(await next.evaluate(() => document.body.classList.contains('min')), true);
  const ops = (await shellOf(next)).win.ops.filter((o) => o[0] !== 'close');
  assert.deepEqual(ops.slice(0, 2), [['setPosition', 1440, 0], ['setSize', 120, 34]]);
  await next.click('#expand');
  await waitFor(async () => (await shellOf(next)).win.ops.filter((o) => o[0] === 'setSize').length === 2, { what: 'expanded' });
  assert.deepEqual((await shellOf(next)).win.ops.filter((o) => o[0] === 'setSize')[1], ['setSize', 480, 34]);
  assert.equal(await next.evaluate(() => localStorage.getItem('kestro-panel-min')), '0');
  await next.close();

  // A stored place that is not two numbers is ignored; a bar on a monitor narrower than
  // itself ends at the monitor's right edge.
  const narrow = await openBar(live(), { storage: { 'kestro-panel-pos': 'a,b', 'kestro-panel-min': '0' }, pos: { x: 50, y: 10 },
    monitor: { name: 'n', position: { x: 0, y: 0 }, size: { width: 400, height: 300 }, scaleFactor: 1 } });
  await waitFor(async () => (await shellOf(narrow)).win.ops.some((o) => o[0] === 'setPosition'), { what: 'clamped' });
  assert.deepEqual((await shellOf(narrow)).win.ops.filter((o) => o[0] === 'setPosition'), [['setPosition', -80, 10]]);
  await narrow.close();
});

test('Malay: the bar\'s texts are translated, the timer is not', async () => {
  const page = await openBar(live({ language: 'ms' }));
  await waitFor(async () => (await text(page, '#who')) === 'Alice' && (await text(page, '#chat')) === 'Sembang', { what: 'ms' });
  assert.equal(await text(page, '#what'), 'sedang mengawal komputer ini');
  assert.deepEqual([await text(page, '#pause'), await text(page, '#end')], ['Jeda', 'Tamat']);
  await setState(page, live({ language: 'ms', session_from: '' }));
  await waitFor(async () => (await text(page, '#who')) === 'Seseorang', { what: 'someone' });
  await page.close();
});

test('the frame is a 3 px border that lets every click through', async () => {
  const page = await br.context.newPage();
  await page.setViewportSize({ width: 400, height: 300 });
  await page.goto(srv.base + '/frame.html');
  const r = await page.evaluate(() => {
    const f = document.querySelector('.frame');
    const cs = getComputedStyle(f);
    return { border: cs.borderTopWidth + ' ' + cs.borderTopStyle + ' ' + cs.borderTopColor, events: cs.pointerEvents, rect: f.getBoundingClientRect().toJSON(),
      scripts: document.scripts.length, sheets: document.querySelectorAll('link[rel=stylesheet]').length, bg: getComputedStyle(document.body).backgroundColor };
  });
  assert.equal(r.border, '3px solid rgb(79, 70, 229)');
  assert.equal(r.events, 'none');
  assert.deepEqual([r.rect.x, r.rect.y, r.rect.width, r.rect.height], [0, 0, 400, 300]);
  assert.deepEqual([r.scripts, r.sheets, r.bg], [0, 0, 'rgba(0, 0, 0, 0)']);
  await page.close();
});

test('screenshots of the session bar in light and dark, expanded and small', async () => {
  const out = path.join(process.env.KESTRO_BINARY_DIR || '/tmp', 'screenshots');
  fs.mkdirSync(out, { recursive: true });
  for (const scheme of ['light', 'dark']) {
    const page = await openBar(live({ session_from: 'Alice Tan (support)', perms: { input: scheme === 'light', files: true, clipboard: true } }),
      { storage: { 'kestro-panel-min': '0' } });
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
    await waitFor(async () => (await text(page, '#who')) === 'Alice Tan (support)', { what: 'state' });
    await page.screenshot({ path: path.join(out, `panel-${scheme}.png`) });
    await page.click('#collapse');
    await page.setViewportSize({ width: 120, height: 34 });
    await page.screenshot({ path: path.join(out, `panel-${scheme}-small.png`) });
    await page.close();
  }
  const zh = await openBar(live({ language: 'zh' }), { storage: { 'kestro-panel-min': '0' } });
  await waitFor(async () => (await text(zh, '#chat')) !== 'Chat', { what: 'zh' });
  await zh.screenshot({ path: path.join(out, 'panel-zh.png') });
  await zh.close();
});
