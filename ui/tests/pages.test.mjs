// Every public page of the real kestro-server in English, Malay and Chinese: the landing page,
// the browser viewer page with its account home signed out and signed in (support desk
// included), a refusal of the signalling hub, the support link page and the page of an
// unknown link, the privacy page and the pages of dead addresses. In Malay and Chinese no
// text that the same page shows in English may remain; every picture loads and every link of
// the page leads somewhere. At both widths, under a light and a dark system preference, the
// pages keep their own (light) colours. With KESTRO_SCREENSHOTS set, each view is kept there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, startKestroServer, waitFor, uiDir, accountApi, codeFromMail, hostWithLeg } from './fixtures/harness.mjs';

const shots = process.env.KESTRO_SCREENSHOTS || '';
const PASSWORD = 'correct horse';
const dict = JSON.parse(fs.readFileSync(path.join(uiDir, 'i18n-dict.js'), 'utf8').replace(/^[^=]*=/, '').trim().replace(/;$/, ''));

// Words that are the same in every language: names, units and key names.
const NEUTRAL = /\b(Kestro|Linux|X11|H\.264|P2P|fps|ms|ID|IDs|Ctrl|Alt|Del|Tab|Esc|F4|Shift|Print|Screen)\b/g;
const hasWords = (text) => /[A-Za-z]{2,}/.test(text.replace(NEUTRAL, ''));
// Three English-looking words in a row in a Chinese page.
const latinRun = (text) => /[A-Za-z']{2,}[\s,]+[A-Za-z']{2,}[\s,]+[A-Za-z']{2,}/.test(text.replace(NEUTRAL, ''));

let br;
let server;
let base;
let downloads;
let token;
const sockets = [];

before(async () => {
  downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-ui-pages-'));
  fs.writeFileSync(path.join(downloads, 'latest.json'), JSON.stringify({
    version: '0.13.0', platforms: { 'linux-x86_64': { url: '/downloads/kestro-0.13.0-linux-x86_64.tar.gz', signature: 'c2ln' } },
  }));
  fs.writeFileSync(path.join(downloads, 'kestro-0.13.0-linux-x86_64.tar.gz'), 'build');
  server = await startKestroServer(['--downloads', downloads, '--hash-threads', '2']);
  base = server.base;
  br = await launchBrowser();

  const email = 'pages@example.org';
  assert.equal((await accountApi(base, '/signup', { email, password: PASSWORD })).status, 200);
  token = (await accountApi(base, '/verify', { email, code: await codeFromMail(server, email, 1), password: PASSWORD, label: 'web browser' })).body.token;
  assert.ok(token);
  assert.equal((await accountApi(base, '/support/link', { name: 'Olga', handle: 'olga-help' }, token)).status, 200);
  assert.equal((await accountApi(base, '/contacts', { device_id: '400000001', name: 'Shop till' }, token)).status, 200);
  assert.equal((await accountApi(base, '/support/tickets', { name: 'Dad' }, token)).status, 200);
  const own = await hostWithLeg(server.wsUrl, '400000002', 'Back office', { type: 'account', token });
  const waiting = await hostWithLeg(server.wsUrl, '400000004', 'Dad-PC', { type: 'support', code: 'olga-help', note: 'Printer' });
  sockets.push(own.ws, waiting.ws);
});
after(async () => {
  for (const s of sockets) s.terminate();
  if (br) await br.close();
  if (server) await server.close();
  fs.rmSync(downloads, { recursive: true, force: true });
});

// What a page shows: the text of every visible element and of the attributes people meet
// (labels, tips, placeholders, picture descriptions), names and IDs marked as such aside.
function shownTexts(page) {
  return page.evaluate(() => {
    const out = [document.title];
    const exempt = (n) => !!(n.closest && n.closest('script, style, [data-no-i18n]'));
    const visible = (e) => !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length);
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.nodeValue.trim();
      if (text && !exempt(n.parentElement) && visible(n.parentElement)) out.push(text);
    }
    for (const e of document.querySelectorAll('[placeholder], [title], [aria-label], img[alt]')) {
      if (exempt(e) || !visible(e)) continue;
      for (const a of ['placeholder', 'title', 'aria-label', 'alt']) if (e.getAttribute(a)) out.push(e.getAttribute(a));
    }
    return out;
  });
}

// The views of the site; `open` brings a page to the state to read, in the page's language.
const views = [
  { name: 'landing', path: '/', open: async (page) => {
    await waitFor(async () => /0\.13\.0/.test(await page.textContent('#verline')), { what: 'version line' });
  } },
  // Just above the width where the menu button takes over, the header's links fit on one line.
  { name: 'landing-header', path: '/', width: 1100, open: async (page) => {
    const row = await page.evaluate(() => ({
      heights: [...new Set([...document.querySelectorAll('.mainnav a')].map((a) => Math.round(a.getBoundingClientRect().height)))].length,
      inside: document.querySelector('.hdr-row').scrollWidth <= document.querySelector('.hdr-row').clientWidth,
    }));
    assert.deepEqual(row, { heights: 1, inside: true }, 'the header row at 1100 px');
  } },
  { name: 'landing-menu', path: '/', width: 400, open: async (page) => {
    await page.click('#menuBtn');
    await waitFor(() => page.evaluate(() => getComputedStyle(document.getElementById('mnav')).opacity === '1'), { what: 'menu shown' });
  } },
  { name: 'connect', path: '/connect', open: async (page) => {
    await waitFor(async () => (await page.$$('#recentList .acc-row')).length === 1, { what: 'recent list' });
  } },
  { name: 'connect-refused', path: '/connect', look: false, open: async (page) => {
    await page.fill('#deviceId', '999 999 999');
    await page.fill('#password', 'secret');
    await page.click('#connectBtn');
    await waitFor(async () => page.evaluate(() => !document.body.classList.contains('live') && /err/.test(document.getElementById('status').className)),
      { what: 'the refusal in the status line' });
  } },
  { name: 'account-home', path: '/connect', signedIn: true, open: async (page) => {
    await waitFor(async () => (await page.$$('#accSaved .acc-row')).length === 1 && (await page.$$('#supWaiting .acc-row button')).length === 2
      && (await page.$$('#supTickets .acc-row')).length === 1, { what: 'the account home and its support desk', timeout: 20000 });
  } },
  { name: 'account-dialog', path: '/connect', open: async (page) => {
    await page.click('#accUser');
    await page.click('#accSeg [data-mode="signup"]');
    await waitFor(() => page.isVisible('#accModal'), { what: 'the account dialog' });
  } },
  { name: 'support', path: '/s/olga-help', status: 200 },
  { name: 'support-unknown', path: '/s/made-up', status: 404 },
  { name: 'privacy', path: '/privacy' },
  { name: 'downloads', path: '/downloads/', status: 404 },
  { name: 'not-found', path: '/no-such-page', status: 404 },
];

async function openView(view, lang, { width = 1280, scheme = 'light' } = {}) {
  const page = await br.context.newPage();
  await page.setViewportSize({ width: view.width || width, height: 900 });
  await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
  await page.goto(base + '/connect');
  await page.evaluate(({ lang, signedIn, token }) => {
    localStorage.clear();
    localStorage.setItem('lang', lang);
    if (signedIn) localStorage.setItem('kestro-account', token);
    localStorage.setItem('web-recent', JSON.stringify([{ id: '400000003', name: '', when: Date.UTC(2026, 0, 15, 9, 30) }]));
  }, { lang, signedIn: !!view.signedIn, token });
  const res = await page.goto(base + view.path);
  assert.equal(res.status(), view.status || 200, view.name);
  await page.waitForLoadState('load');
  if (view.open) await view.open(page);
  return page;
}

async function checkPictures(page, name) {
  await page.evaluate(() => { for (const i of document.images) i.loading = 'eager'; });
  // Pictures with an address (the remote cursor has none until a session draws it).
  await waitFor(() => page.evaluate(() => [...document.images].every((i) => i.complete)), { what: 'pictures of ' + name });
  assert.deepEqual(await page.evaluate(() => [...document.images].filter((i) => i.getAttribute('src') && !i.naturalWidth).map((i) => i.src)), [], name);
}

async function checkLinks(page, name) {
  const look = await page.evaluate(() => ({
    links: [...document.querySelectorAll('a[href]')].map((a) => a.getAttribute('href')),
    ids: [...document.querySelectorAll('[id]')].map((e) => e.id),
  }));
  for (const href of new Set(look.links)) {
    if (href.startsWith('#')) { assert.ok(look.ids.includes(href.slice(1)), name + ': anchor ' + href); continue; }
    const url = new URL(href, base);
    assert.equal(url.origin, base, name + ': ' + href);
    assert.equal((await fetch(url)).status, 200, name + ': ' + href);
  }
}

async function shot(page, name) {
  if (!shots) return;
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
}

test('every public page in Malay and Chinese shows no text the English page shows', async () => {
  for (const view of views) {
    const english = new Set();
    for (const lang of ['en', 'ms', 'zh']) {
      const page = await openView(view, lang);
      const seen = await shownTexts(page);
      if (lang === 'en') {
        for (const text of seen) english.add(text);
        // The privacy page's section on phones says that there is no Android app.
        assert.doesNotMatch(seen.join(' | '), /Windows|macOS|Get the Android app/, view.name);
        await checkPictures(page, view.name);
        await checkLinks(page, view.name);
      } else {
        assert.equal(await page.evaluate(() => document.documentElement.lang), lang === 'zh' ? 'zh-Hans' : lang, view.name);
        const left = seen.filter((text) => english.has(text) && dict[lang][text] !== text && hasWords(text));
        const latin = lang === 'zh' ? seen.filter((text) => !english.has(text) && latinRun(text)) : [];
        assert.deepEqual([...left, ...latin], [], view.name + ' in ' + lang);
      }
      await page.close();
    }
  }
});

// The look at a phone's width and a desktop's, under both system preferences: each page keeps
// its own colours (the site's pages are light), so no text turns unreadable on its background.
test('every public page keeps its colours under a dark system preference, at 400 and 1280 px', async () => {
  // The pairs of text and background colour the page uses.
  const colours = (page) => page.evaluate(() => {
    const out = new Set();
    for (const e of document.querySelectorAll('body, body *')) {
      if (!(e.offsetWidth || e.offsetHeight)) continue;
      const s = getComputedStyle(e);
      out.add(s.color + ' on ' + s.backgroundColor);
    }
    return [...out].sort();
  });
  for (const view of views.filter((v) => v.look !== false)) {
    for (const width of view.width ? [view.width] : [400, 1280]) {
      let light = null;
      for (const scheme of ['light', 'dark']) {
        const page = await openView(view, 'en', { width, scheme });
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, view.name + ' at ' + width + ' wider than the window');
        // No text is cut short with an ellipsis (the bottom bar's hint may be, by design).
        const cut = await page.evaluate(() => [...document.querySelectorAll('body *')].filter((e) => e.offsetWidth && e.id !== 'stats'
          && getComputedStyle(e).textOverflow === 'ellipsis' && e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent.trim()));
        assert.deepEqual(cut, [], view.name + ' at ' + width + ': texts cut');
        await page.mouse.move(0, 0);
        const now = await colours(page);
        if (light === null) light = now; else assert.deepEqual(now, light, view.name + ' at ' + width + ' under a dark preference');
        if (shots) {
          for (const lang of ['en', 'ms', 'zh']) {
            const shown = lang === 'en' ? page : await openView(view, lang, { width, scheme });
            await shot(shown, [view.name, lang, width, scheme].join('-'));
            if (shown !== page) await shown.close();
          }
        }
        await page.close();
      }
    }
  }
});
