// The account home of the browser viewer page against the real kestro-server: sign-up with
// the mailed code, sign-in, own and saved computers, the support link with a one-off link and
// a device waiting on it, sign-out. Hosts are small WebSocket clients speaking the host leg.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, startKestroServer, waitFor, codeFromMail as mailCode, accountApi, hostWithLeg } from './fixtures/harness.mjs';

const shots = process.env.KESTRO_SCREENSHOTS || '';
const EMAIL = 'olga@example.org';
const PASSWORD = 'correct horse';

let br;
let server;
let base;
let wsUrl;
const sockets = [];

before(async () => {
  server = await startKestroServer(['--hash-threads', '2']);
  base = server.base;
  wsUrl = server.wsUrl;
  br = await launchBrowser();
  await br.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
});
after(async () => {
  for (const s of sockets) s.terminate();
  if (br) await br.close();
  if (server) await server.close();
});

const codeFromMail = (email, count) => mailCode(server, email, count);

const api = (pathPart, body, token) => accountApi(base, pathPart, body, token);

// A host on the signalling server; `leg` is sent once it is registered.
async function host(deviceId, name, leg) {
  const h = await hostWithLeg(wsUrl, deviceId, name, leg);
  sockets.push(h.ws);
  return h;
}

const rows = (page, sel) => page.$$eval(sel + ' .acc-row', (list) => list.map((r) => ({
  // The name and the line under it, joined as read: innerText would depend on the row being laid out.
  text: Array.from((r.querySelector('.acc-name') || { children: [r] }).children, (c) => c.textContent).join(' ').replace(/\s+/g, ' ').trim(),
  buttons: Array.from(r.querySelectorAll('button')).map((b) => (b.disabled ? '!' : '') + b.textContent.trim()),
})));

// A fresh page of the viewer, with nothing of an earlier test in this browser's storage.
async function viewer() {
  const page = await br.context.newPage();
  await page.goto(base + '/connect');
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  return page;
}

async function shot(page, name) {
  if (!shots) return;
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, name + '.png'), fullPage: false });
}

test('sign-up, own and saved computers, support link, waiting device, sign-out', async () => {
  const page = await viewer();
  let promptAnswer = null;
  const asked = [];
  page.on('dialog', async (d) => {
    asked.push(d.type() + ':' + d.message());
    if (d.type() === 'prompt') { if (promptAnswer === null) await d.dismiss(); else await d.accept(promptAnswer); } else await d.accept();
  });
  assert.equal((await page.textContent('#accUser')).trim(), 'Sign in');
  assert.equal(await page.evaluate(() => document.body.classList.contains('has-home')), false);

  // Create the account; the dialog moves on to the mailed code.
  await page.click('#accUser');
  await page.click('#accSeg [data-mode="signup"]');
  assert.equal(await page.textContent('#accTitle'), 'Create account');
  assert.equal(await page.getAttribute('#accPassword', 'placeholder'), 'Password (at least 8 characters)');
  await page.fill('#accEmail', '  ' + EMAIL + ' ');
  await page.fill('#accPassword', PASSWORD);
  await shot(page, 'account-dialog');
  await page.click('#accSubmit');
  await waitFor(async () => (await page.textContent('#accTitle')) === 'Confirm your email', { what: 'verify step' });
  assert.equal(await page.textContent('#accNote'), 'We sent a 6-digit code to ' + EMAIL + '. Enter it here.');
  await page.fill('#accCode', '000000');
  await page.click('#accSubmit');
  await waitFor(async () => (await page.textContent('#accMsg')).length > 0, { what: 'wrong code refused' });
  assert.equal(await page.getAttribute('#accMsg', 'class'), 'err-msg');
  await page.fill('#accCode', await codeFromMail(EMAIL, 1));
  await page.click('#accSubmit');
  await waitFor(() => page.evaluate(() => document.body.classList.contains('signed-in')), { what: 'signed in' });
  assert.equal(await page.evaluate(() => document.getElementById('accModal').classList.contains('show')), false);
  assert.equal((await page.textContent('#accUser')).trim(), EMAIL);
  assert.equal(await page.inputValue('#accCode'), '');
  assert.deepEqual(await rows(page, '#accMine'), [{ text: 'To add a computer, sign in to this account in Kestro on that computer (Settings › Account).', buttons: [] }]);

  // A desktop signs in and links its computer; saved computers are added through the API.
  const desktop = (await api('/login', { email: EMAIL, password: PASSWORD, label: 'Windows app' })).body.token;
  assert.ok(desktop);
  await host('123456789', 'Olga <PC>', { type: 'account', token: desktop });
  for (const c of [
    { device_id: '200000001', name: 'Printer & "scanner"', group: 'Office' },
    { device_id: '200000002', name: '<img src=x onerror=alert(1)>', group: '' },
    { device_id: '200000003', name: 'Reception', group: 'Office' },
  ]) assert.equal((await api('/contacts', c, desktop)).status, 200);

  // Signing out, then in again, shows them.
  await page.click('#accUser');
  await waitFor(async () => (await page.textContent('#accUser')).trim() === 'Sign in', { what: 'signed out' });
  assert.ok(asked.includes('confirm:Sign out of ' + EMAIL + ' in this browser?'));
  assert.equal(await page.evaluate(() => localStorage.getItem('kestro-account')), null);
  await page.click('#accUser');
  await page.fill('#accEmail', EMAIL);
  await page.fill('#accPassword', 'wrong password');
  await page.click('#accSubmit');
  await waitFor(async () => (await page.textContent('#accMsg')).length > 0, { what: 'wrong password refused' });
  await page.fill('#accPassword', PASSWORD);
  await page.click('#accSubmit');
  await waitFor(() => page.evaluate(() => document.body.classList.contains('signed-in')), { what: 'signed in again' });
  assert.ok(await page.evaluate(() => localStorage.getItem('kestro-account')));

  assert.deepEqual(await rows(page, '#accMine'), [{ text: 'Olga <PC> 123 456 789', buttons: ['Connect'] }]);
  assert.deepEqual(await page.$$eval('#accSaved .acc-group', (l) => l.map((g) => g.textContent)), ['Office', 'Other']);
  assert.deepEqual((await rows(page, '#accSaved')).map((r) => r.text), [
    'Printer & "scanner" 200 000 001 · offline', 'Reception 200 000 003 · offline', '<img src=x onerror=alert(1)> 200 000 002 · offline']);
  assert.equal(await page.$$eval('#accHome img:not(.acc-thumb)', (l) => l.length), 0);
  assert.deepEqual((await rows(page, '#accSaved'))[0].buttons, ['Use']);
  await page.click('#accSaved .acc-row:nth-of-type(2) button');
  assert.equal(await page.inputValue('#deviceId'), '200 000 001');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'password');

  // Removing a contact shows at the next load.
  assert.equal((await api('/contacts/200000003/delete', {}, desktop)).status, 200);
  await page.reload();
  await waitFor(async () => (await rows(page, '#accSaved')).length === 2, { what: 'contact removed' });
  assert.deepEqual(await page.$$eval('#accSaved .acc-group', (l) => l.map((g) => g.textContent)), ['Office', 'Other']);

  // The support link and a one-off link; a cancelled prompt sends nothing.
  await waitFor(async () => (await page.textContent('#supLink')) !== '…', { what: 'support link' });
  const link = (await page.textContent('#supLink')).trim();
  assert.match(link, /^127\.0\.0\.1:\d+\/s\/[\w-]+$/);
  await page.click('#supCopy');
  await waitFor(async () => (await page.textContent('#supCopy')) === 'Copied', { what: 'Copied' });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'http://' + link);
  await waitFor(async () => (await page.textContent('#supCopy')) === 'Copy', { what: 'Copy again' });
  promptAnswer = null;
  await page.click('#supNew');
  assert.equal((await rows(page, '#supTickets')).length, 0);
  promptAnswer = 'Dad <b>laptop</b>';
  await page.click('#supNew');
  await waitFor(async () => (await rows(page, '#supTickets')).length === 1, { what: 'one-off link' });
  const ticket = (await rows(page, '#supTickets'))[0];
  assert.match(ticket.text, /^Dad <b>laptop<\/b> 127\.0\.0\.1:\d+\/s\/\w+$/);
  assert.deepEqual(ticket.buttons, ['Copy', 'Delete']);
  promptAnswer = '';
  await page.click('#supNew');
  let tickets;
  await waitFor(async () => (tickets = await rows(page, '#supTickets')).length === 2 && tickets.some((r) => r.text.startsWith('One-off link ')),
    { what: 'a second one-off link, named "One-off link"' })
    .catch((e) => { e.message += ' (rows: ' + JSON.stringify(tickets) + ')'; throw e; });

  // A device opens the support link and waits; it shows within the 5 s reload.
  assert.deepEqual(await rows(page, '#supWaiting'), [{ text: 'No one waiting. People who open your link appear here.', buttons: [] }]);
  const customer = await host('333444555', 'Dad-PC', { type: 'support', code: link.split('/').pop(), note: 'Printer <broken>' });
  assert.equal(customer.answer.error, null);
  await waitFor(async () => (await rows(page, '#supWaiting'))[0].text === 'Printer <broken> 333 444 555 · waiting', { what: 'waiting device', timeout: 20000 });
  assert.deepEqual((await rows(page, '#supWaiting'))[0].buttons, ['Connect', 'Remove']);
  await shot(page, 'account-home');
  customer.ws.close();
  await waitFor(async () => (await rows(page, '#supWaiting'))[0].text.endsWith('· left'), { what: 'device left', timeout: 20000 });
  assert.deepEqual((await rows(page, '#supWaiting'))[0].buttons, ['!Connect', 'Remove']);
  await page.click('#supWaiting button:has-text("Remove")');
  await waitFor(async () => (await rows(page, '#supWaiting'))[0].buttons.length === 0, { what: 'waiting removed' });

  // Deleting the one-off links.
  while ((await rows(page, '#supTickets')).length) {
    const n = (await rows(page, '#supTickets')).length;
    await page.click('#supTickets button:has-text("Delete")');
    await waitFor(async () => (await rows(page, '#supTickets')).length === n - 1, { what: 'link deleted' });
  }

  // Signing out on the server ends the token.
  const token = await page.evaluate(() => localStorage.getItem('kestro-account'));
  await page.click('#accUser');
  await waitFor(async () => (await page.textContent('#accUser')).trim() === 'Sign in', { what: 'signed out' });
  assert.equal((await api('', undefined, token)).status, 401);
  assert.equal(await page.isVisible('#supCard'), false);
  assert.equal(await page.isVisible('#accCard'), false);
  await page.close();
});

test('an unconfirmed address moves to the code step; a revoked token signs the page out', async () => {
  const page = await viewer();
  const email = 'peggy@example.org';
  assert.equal((await api('/signup', { email, password: PASSWORD })).status, 200);
  await page.click('#accUser');
  await page.fill('#accEmail', email);
  await page.fill('#accPassword', PASSWORD);
  await page.click('#accSubmit');
  await waitFor(async () => (await page.textContent('#accTitle')) === 'Confirm your email', { what: 'verify step' });
  assert.equal(await page.getAttribute('#accMsg', 'class'), 'ok-msg');
  assert.ok((await page.textContent('#accMsg')).length > 0);
  await page.fill('#accCode', await codeFromMail(email, 1));
  await page.click('#accSubmit');
  await waitFor(() => page.evaluate(() => document.body.classList.contains('signed-in')), { what: 'signed in' });

  // The token ends elsewhere: the next authenticated call answers 401 and the page signs out.
  const token = await page.evaluate(() => localStorage.getItem('kestro-account'));
  assert.equal((await api('/logout', {}, token)).status, 200);
  await page.evaluate(() => document.dispatchEvent(new CustomEvent('kestro:disconnected', { detail: {} })));
  await waitFor(() => page.evaluate(() => !document.body.classList.contains('signed-in')), { what: 'signed out' });
  assert.equal(await page.evaluate(() => localStorage.getItem('kestro-account')), null);
  assert.equal((await page.textContent('#accUser')).trim(), 'Sign in');
  await page.close();
});

test('the recent list: eight newest, no duplicates, Clear removes their thumbnails only', async () => {
  const page = await viewer();
  await page.evaluate(() => {
    localStorage.setItem('thumb:111111111', 'data:image/png;base64,AA==');
    localStorage.setItem('thumb:999999999', 'data:image/png;base64,AA==');
    for (let i = 1; i <= 9; i++) {
      document.dispatchEvent(new CustomEvent('kestro:connected', { detail: { deviceId: String(i).repeat(9) } }));
    }
    document.dispatchEvent(new CustomEvent('kestro:connected', { detail: { deviceId: '555555555' } }));
    document.dispatchEvent(new CustomEvent('kestro:disconnected', { detail: {} }));
  });
  const ids = ['555555555', '999999999', '888888888', '777777777', '666666666', '444444444', '333333333', '222222222'];
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('web-recent')).map((e) => e.id)), ids);
  await waitFor(async () => (await rows(page, '#recentList')).length === 8, { what: 'recent rows' });
  assert.equal(await page.evaluate(() => document.body.classList.contains('has-home')), true);
  await shot(page, 'account-recent');
  await page.click('#recentList .acc-row:nth-of-type(3)');
  assert.equal(await page.inputValue('#deviceId'), '888 888 888');
  await page.click('#recentClear');
  assert.equal(await page.isVisible('#recentCard'), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('web-recent')), null);
  assert.equal(await page.evaluate(() => localStorage.getItem('thumb:999999999')), null);
  assert.ok(await page.evaluate(() => localStorage.getItem('thumb:111111111')));
  assert.equal(await page.evaluate(() => document.body.classList.contains('has-home')), false);
  await page.close();
});

// Every text the page shows, as it stands: text nodes and the translated attributes of what is
// on screen, the exempt parts (names, IDs) aside.
function shownTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const exempt = (n) => !!(n.closest && n.closest('script, style, [data-no-i18n]'));
    const visible = (e) => !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length);
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.nodeValue.trim();
      if (text && !exempt(n.parentElement) && visible(n.parentElement)) out.push(text);
    }
    for (const e of document.querySelectorAll('[placeholder], [title], [aria-label]')) {
      if (exempt(e) || !visible(e)) continue;
      for (const a of ['placeholder', 'title', 'aria-label']) if (e.getAttribute(a)) out.push(e.getAttribute(a));
    }
    return out;
  });
}

test('the account home, its menus and panels show no English sentence in Malay or Chinese', async () => {
  const email = 'lang@example.org';
  assert.equal((await api('/signup', { email, password: PASSWORD })).status, 200);
  const token = (await api('/verify', { email, code: await codeFromMail(email, 1), password: PASSWORD, label: 'web browser' })).body.token;
  assert.equal((await api('/contacts', { device_id: '400000001', name: 'Shop till' }, token)).status, 200);
  await host('400000002', 'Back office', { type: 'account', token });
  const dict = JSON.parse(fs.readFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'i18n-dict.js'), 'utf8').replace(/^[^=]*=/, '').trim().replace(/;$/, ''));
  const english = new Set(Object.keys(dict.ms));
  const page = await viewer();
  await page.evaluate((t) => {
    localStorage.setItem('kestro-account', t);
    localStorage.setItem('web-recent', JSON.stringify([{ id: '400000003', name: '', when: Date.UTC(2026, 0, 15, 9, 30) }]));
  }, token);
  for (const lang of ['ms', 'zh']) {
    await page.evaluate((l) => localStorage.setItem('lang', l), lang);
    await page.reload();
    await waitFor(async () => (await rows(page, '#accSaved')).length === 1 && (await rows(page, '#recentList')).length === 1, { what: 'the home in ' + lang });
    // The keys menu opens only in a session: its texts are read as they stand.
    const seen = [...await shownTexts(page),
      ...await page.$$eval('#menu-keys button, #menu-keys .menu-label', (l) => l.map((b) => b.textContent.trim()))];
    const untranslated = seen.filter((text) => english.has(text) && dict[lang][text] !== text);
    const sentences = seen.filter((text) => /\b(offline|Loading|Download|paused)\b/.test(text));
    assert.deepEqual([...untranslated, ...sentences], [], lang);
    // The recent date is in the page's language, and follows a change of language.
    const recent = (await rows(page, '#recentList'))[0].text;
    assert.match(recent, lang === 'zh' ? /1月15日/ : /\bPG\b/);
    await shot(page, 'account-home-' + lang);
  }
  await page.selectOption('#langSel', 'en');
  await waitFor(async () => /\b(AM|PM)\b/.test((await rows(page, '#recentList'))[0].text), { what: 'the date in English' });
  assert.match((await rows(page, '#accSaved'))[0].text, /· offline/);
  await page.evaluate(() => localStorage.removeItem('lang'));
  await page.close();
});
