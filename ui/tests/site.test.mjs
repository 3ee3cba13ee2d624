// The web site's pages as the real kestro-server serves them: the landing page at "/" with its
// quick connect and the version from the update feed, the support page filled from its template
// at "/s/<code>", and the privacy policy at "/privacy".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, startKestroServer, waitFor, uiDir, accountApi, codeFromMail } from './fixtures/harness.mjs';

const shots = process.env.KESTRO_SCREENSHOTS || '';

let br;
let server;
let base;
let downloads;

before(async () => {
  downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-ui-downloads-'));
  fs.writeFileSync(path.join(downloads, 'latest.json'), JSON.stringify({
    version: '0.13.0', platforms: { 'linux-x86_64': { url: '/downloads/kestro-0.13.0-linux-x86_64.tar.gz', signature: 'c2ln' } },
  }));
  fs.writeFileSync(path.join(downloads, 'kestro-0.13.0-linux-x86_64.tar.gz'), 'build');
  server = await startKestroServer(['--downloads', downloads]);
  base = server.base;
  br = await launchBrowser();
});
after(async () => {
  if (br) await br.close();
  if (server) await server.close();
  fs.rmSync(downloads, { recursive: true, force: true });
});

async function shot(page, name, fullPage = false) {
  if (!shots) return;
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, name + '.png'), fullPage });
}

// Nothing but the page's own host is asked for anything.
function watchRequests(page) {
  const hosts = new Set();
  page.on('request', (r) => hosts.add(new URL(r.url()).host));
  return hosts;
}

test('the landing page: served at "/", quick connect, version from the feed, header on scroll', async () => {
  const page = await br.context.newPage();
  const hosts = watchRequests(page);
  const res = await page.goto(base + '/');
  assert.equal(res.status(), 200);
  assert.equal(await page.title(), 'Kestro: fast, secure remote desktop');
  assert.equal(await page.getAttribute('link[rel="canonical"]', 'href'), base + '/');
  assert.equal(await page.getAttribute('meta[property="og:image"]', 'content'), base + '/assets/og-image.svg');
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('js')), true);
  assert.equal(await page.evaluate(() => document.body.firstChild.nodeType === Node.COMMENT_NODE && document.body.firstChild.data), 'ANNOUNCE');
  await waitFor(async () => (await page.textContent('#verline')) === 'Version 0.13.0 · 64-bit', { what: 'version line' });
  assert.equal(await page.textContent('#yr'), String(new Date().getFullYear()));

  assert.equal(await page.evaluate(() => document.getElementById('hdr').classList.contains('scrolled')), false);
  await page.evaluate(() => window.scrollTo(0, 9));
  await waitFor(() => page.evaluate(() => document.getElementById('hdr').classList.contains('scrolled')), { what: 'scrolled' });
  await page.evaluate(() => window.scrollTo(0, 0));
  await waitFor(() => page.evaluate(() => !document.getElementById('hdr').classList.contains('scrolled')), { what: 'back at the top' });
  await shot(page, 'landing-top');

  // Digits in groups of three; more than nine are cut.
  for (const [typed, shown] of [['205-118-374', '205 118 374'], ['1234', '123 4'], ['12', '12'], ['123456789012', '123 456 789']]) {
    await page.fill('#idInput', '');
    await page.type('#idInput', typed);
    assert.equal(await page.inputValue('#idInput'), shown, typed);
  }
  await page.fill('#idInput', '');
  await page.type('#idInput', '205-118-374');
  await Promise.all([page.waitForURL(base + '/connect?id=205118374'), page.press('#idInput', 'Enter')]);
  assert.equal(await page.inputValue('#deviceId'), '205 118 374');
  await page.goto(base + '/');
  await page.type('#idInput', '1234');
  await Promise.all([page.waitForURL(base + '/connect'), page.click('#connectForm button')]);
  assert.deepEqual([...hosts], [new URL(base).host]);
  await page.close();
});

test('the landing page: the mobile menu, and everything revealed at once without a viewport watcher', async () => {
  const page = await br.context.newPage();
  await page.setViewportSize({ width: 600, height: 900 });
  await page.goto(base + '/');
  assert.equal(await page.isVisible('#menuBtn'), true);
  await page.click('#menuBtn');
  assert.equal(await page.getAttribute('#menuBtn', 'aria-expanded'), 'true');
  assert.equal(await page.getAttribute('#menuBtn', 'aria-label'), 'Close menu');
  await waitFor(() => page.evaluate(() => getComputedStyle(document.getElementById('mnav')).opacity === '1'), { what: 'menu shown' });
  await shot(page, 'landing-mobile-menu');
  await page.setViewportSize({ width: 1200, height: 900 });
  await waitFor(() => page.evaluate(() => !document.getElementById('hdr').classList.contains('open')), { what: 'menu closed on widening' });
  await page.close();

  const plain = await br.context.newPage();
  await plain.addInitScript(() => { Object.defineProperty(window, 'IntersectionObserver', { value: undefined }); });
  await plain.goto(base + '/');
  // Without the viewport watcher every element is revealed at once and the steps are drawn.
  await waitFor(() => plain.evaluate(() => document.getElementById('steps').classList.contains('drawn')), { what: 'steps drawn' });
  await waitFor(() => plain.evaluate(() => getComputedStyle(document.querySelector('#faq .head')).opacity === '1'), { what: 'revealed' });
  await waitFor(() => plain.evaluate(() => document.querySelector('[data-count="60"]').textContent === '60'), { what: 'count-up done' });
  assert.equal(await plain.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
  await shot(plain, 'landing-full', true);
  if (shots) {
    for (const part of ['stats', 'demo', 'android', 'security', 'faq']) await plain.locator('#' + part).screenshot({ path: path.join(shots, 'landing-' + part + '.png') });
  }
  await plain.close();
});

// What a page shows and links to: no other platform's program is claimed, every picture is
// there and every link of the site leads somewhere.
async function checkLanding(page) {
  const look = await page.evaluate(() => ({
    text: document.body.innerText,
    labels: [...document.querySelectorAll('[alt], [aria-label]')].map((e) => (e.getAttribute('alt') || '') + ' ' + (e.getAttribute('aria-label') || '')).join(' | '),
    broken: [...document.images].filter((i) => { i.loading = 'eager'; return false; }).map((i) => i.src),
    links: [...document.querySelectorAll('a[href]')].map((a) => a.getAttribute('href')),
    ids: [...document.querySelectorAll('[id]')].map((e) => e.id),
  }));
  assert.doesNotMatch(look.text + look.labels, /Windows|macOS|Android app/);
  await waitFor(() => page.evaluate(() => [...document.images].every((i) => i.complete)), { what: 'pictures loaded' });
  assert.deepEqual(await page.evaluate(() => [...document.images].filter((i) => !i.naturalWidth).map((i) => i.src)), []);
  for (const href of new Set(look.links)) {
    if (href.startsWith('#')) { assert.ok(look.ids.includes(href.slice(1)), 'anchor ' + href); continue; }
    const url = new URL(href, base);
    assert.equal(url.origin, base, href);
    assert.equal((await fetch(url)).status, 200, href);
  }
}

test('the landing page names the Linux app and the web app; its pictures and links work; the phone menu fits', async () => {
  const page = await br.context.newPage();
  for (const width of [1280, 400]) {
    await page.setViewportSize({ width, height: 900 });
    await page.goto(base + '/');
    await waitFor(async () => (await page.textContent('#verline')) === 'Version 0.13.0 · 64-bit', { what: 'version line' });
    // Every download button leads to the Linux build the feed names.
    assert.deepEqual([...new Set(await page.$$eval('a.dl', (l) => l.map((a) => a.getAttribute('href'))))], ['/downloads/kestro-0.13.0-linux-x86_64.tar.gz']);
    assert.equal((await page.textContent('.hero .dl')).trim(), 'Download for Linux');
    await page.evaluate(() => { for (const i of document.images) i.loading = 'eager'; });
    await checkLanding(page);
    await shot(page, 'landing-' + width, true);
  }
  // At a phone's width the menu's buttons keep their height, stacked.
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.click('#menuBtn');
  await waitFor(() => page.evaluate(() => getComputedStyle(document.getElementById('mnav')).opacity === '1'), { what: 'menu shown' });
  const buttons = await page.$$eval('#mnav .btns .btn', (l) => l.map((b) => Math.round(b.getBoundingClientRect().height)));
  assert.deepEqual(buttons, [42, 42]);
  await shot(page, 'landing-400-menu');
  await page.close();

  // A server without downloads: the buttons lead to the section that says what to do.
  const bare = await startKestroServer();
  try {
    const plain = await br.context.newPage();
    await plain.goto(bare.base + '/');
    await plain.waitForLoadState('networkidle');
    assert.deepEqual([...new Set(await plain.$$eval('a.dl', (l) => l.map((a) => a.getAttribute('href'))))], ['#platforms']);
    assert.match(await plain.textContent('#verline'), /offers no download yet/);
    assert.equal(await plain.evaluate(() => [...document.images].filter((i) => i.complete && !i.naturalWidth).length), 0);
    await plain.close();
  } finally {
    await bare.close();
  }
});

test('the landing page under reduced motion: final numbers at once, the mock-up still', async () => {
  const page = await br.context.newPage();
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.goto(base + '/');
  await page.evaluate(() => document.getElementById('demo').scrollIntoView());
  await waitFor(() => page.evaluate(() => !document.querySelector('#demo').closest('.reveal')), { what: 'mock-up revealed' });
  await page.evaluate(() => document.getElementById('stats').scrollIntoView());
  await waitFor(() => page.evaluate(() => !document.getElementById('stats').classList.contains('reveal')), { what: 'statistics revealed' });
  assert.deepEqual(await page.$$eval('[data-count]', (l) => l.map((n) => n.textContent)), ['60', '10']);
  assert.equal(await page.textContent('#demoTime'), '00:42');
  await page.close();
});

test('the support page: names the supporter of the link; a link of nobody says it does not work', async () => {
  assert.equal((fs.readFileSync(path.join(uiDir, 'support.html'), 'utf8').match(/\{\{\w+\}\}/g) || []).length, 2);
  const email = 'site-desk@example.org';
  assert.equal((await accountApi(base, '/signup', { email, password: 'correct horse' })).status, 200);
  const token = (await accountApi(base, '/verify', { email, code: await codeFromMail(server, email, 1), password: 'correct horse', label: 'Linux app' })).body.token;
  const name = 'Olga <b>x"&y';
  assert.equal((await accountApi(base, '/support/link', { name, handle: 'olga-help' }, token)).status, 200);

  const page = await br.context.newPage();
  const res = await page.goto(base + '/s/olga-help');
  assert.equal(res.status(), 200);
  assert.equal(res.headers()['x-robots-tag'], 'noindex');
  assert.equal(await page.title(), 'Kestro support · ' + name);
  assert.equal(await page.textContent('.card h1'), name + ' offers to help you');
  assert.equal(await page.textContent('.card .lead b'), name);
  assert.equal(await page.textContent('.card .lead code'), 'olga-help');
  assert.match(await page.textContent('.card'), /Only accept help from people you know/);
  assert.doesNotMatch(await page.textContent('.card'), /Someone you asked for help|Windows/);
  // This server has an update feed but no downloads page: nothing links to a missing page.
  assert.equal(await page.$$eval('.card a[href^="/downloads"]', (l) => l.length), 0);
  assert.equal(await page.getAttribute('header .brand', 'href'), '/');
  await shot(page, 'support');

  const unknown = await page.goto(base + '/s/' + encodeURIComponent('<b>made-up'));
  assert.equal(unknown.status(), 404);
  assert.equal(await page.textContent('.card h1'), "This support link doesn't work");
  assert.match(await page.textContent('.card .lead'), /isn't valid or has expired/);
  assert.equal(await page.$$eval('.card b', (l) => l.length), 0);
  await shot(page, 'support-unknown');

  // Narrow: 18 px side padding, a 25 px heading, nothing wider than the window.
  assert.equal((await accountApi(base, '/support/link', { name: 'W'.repeat(60), handle: 'olga-help' }, token)).status, 200);
  await page.setViewportSize({ width: 360, height: 700 });
  await page.goto(base + '/s/olga-help');
  const narrow = await page.evaluate(() => ({
    padding: getComputedStyle(document.querySelector('.card')).paddingLeft,
    heading: getComputedStyle(document.querySelector('.card h1')).fontSize,
    wide: document.documentElement.scrollWidth > window.innerWidth,
  }));
  assert.deepEqual(narrow, { padding: '18px', heading: '25px', wide: false });
  await shot(page, 'support-narrow');
  await page.close();
});

test('the privacy page: served at "/privacy", its header stays at the top', async () => {
  const page = await br.context.newPage();
  const res = await page.goto(base + '/privacy');
  assert.equal(res.status(), 200);
  assert.equal(await page.title(), 'Kestro privacy policy');
  assert.deepEqual(await page.$$eval('.card h2', (l) => l.map((h) => h.textContent)), [
    'About Kestro', 'Computers that run Kestro', 'When you connect to a computer', 'Kestro accounts (optional)',
    'The Android app', "What we don't do", 'How long we keep information', 'Your choices', 'Changes']);
  await shot(page, 'privacy');
  await page.evaluate(() => window.scrollTo(0, 1200));
  await waitFor(() => page.evaluate(() => window.scrollY > 0), { what: 'scrolled' });
  assert.equal(await page.evaluate(() => Math.round(document.querySelector('header').getBoundingClientRect().top)), 0);
  await page.close();
});
