// The main window's account pane, "My computers" and "Support" cards against the real
// kestro-server: sign-up with the mailed code, sign-out and sign-in, an own computer, a one-off
// link made and deleted. The page runs with the stand-in shell; the server's origin serves it
// (from this source folder), so the account API is reached as the desktop reaches it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, startKestroServer, waitFor, uiDir, codeFromMail as mailCode, accountApi, hostWithLeg } from './fixtures/harness.mjs';
import { fakeShellScript } from './fixtures/fake-shell.mjs';
import WebSocket from 'ws';

const shots = process.env.KESTRO_SCREENSHOTS || '';
const EMAIL = 'desk@example.org';
const PASSWORD = 'correct horse';

let br;
let server;
const sockets = [];

before(async () => {
  server = await startKestroServer(['--hash-threads', '2']);
  br = await launchBrowser();
});
after(async () => {
  for (const s of sockets) s.terminate();
  if (br) await br.close();
  if (server) await server.close();
});

const codeFromMail = (email, count) => mailCode(server, email, count);

const api = (pathPart, body, token) => accountApi(server.base, pathPart, body, token);

// A host registered on the signalling server and added to the account of `token`.
async function linkedHost(deviceId, name, token) {
  sockets.push((await hostWithLeg(server.wsUrl, deviceId, name, { type: 'account', token })).ws);
}

// A viewer session on `host` (from hostWithLeg) that the host starts with an offer; the viewer
// stays connected, so the session is in progress. `token` signs the viewer in.
async function startedSession(host, deviceId, token, client) {
  const asked = [];
  const listen = (d) => { const m = JSON.parse(String(d)); if (m.type === 'connect') asked.push(m); };
  host.ws.on('message', listen);
  const viewer = new WebSocket(server.wsUrl);
  sockets.push(viewer);
  const got = [];
  viewer.on('message', (d) => got.push(JSON.parse(String(d))));
  await new Promise((r, j) => { viewer.once('open', r); viewer.once('error', j); });
  viewer.send(JSON.stringify({ type: 'connect', device_id: deviceId, password: token ? '' : 'k7x2m9', client, ...(token ? { token } : {}) }));
  await waitFor(() => asked.length === 1, { what: 'the connect at the host' });
  host.ws.send(JSON.stringify({ type: 'offer', sid: asked[0].sid, sdp: 'v=0\r\n' }));
  await waitFor(() => got.some((m) => m.type === 'offer'), { what: 'the offer at the viewer' });
  host.ws.off('message', listen);
}

function state(over = {}) {
  return {
    online: true, device_id: '123456789', password: 'k7x2m9', pending: null, in_session: false, session_from: '', session_started_ms: 0,
    rtt_ms: 0, status: 'Ready for connections', server: server.wsUrl, fps: 30, bitrate_kbps: 8000, unattended_enabled: false, auto_accept: false,
    autostart: false, theme: 'light', version: '0.13.0', update_status: '', download_dir: '/tmp', transfers: [], log: [], chat: [], input_paused: false,
    perms: { input: true, files: true, clipboard: true }, default_perms: { input: true, files: false, clipboard: false }, host_bar: false,
    account_email: null, account_token: null, account_link: false, account_trust: true, computer_account: null, account_error: null, quick: false,
    language: 'en', support_code: null, supporter: null, support_error: null, service: false, admin_mode: false, elevated: false, can_elevate: true, ...over,
  };
}

// The main window page on the server's origin; set_account keeps the token in the state as
// the native side does, and two devices are saved on this computer.
const SAVED = [
  { id: '300000001', name: 'Shop <till>', group: 'Work' },
  { id: '300000002', name: 'Garage', group: '' },
];
async function deskPage(initial, devices = SAVED) {
  const page = await br.context.newPage();
  await page.route(server.base + '/desk/**', (route) => {
    const name = new URL(route.request().url()).pathname.replace(/^\/desk\//, '');
    const file = path.join(uiDir, /^(viewer\/)?\w[\w.-]*$/.test(name) ? name : path.basename(name));
    if (!fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
    const type = name.endsWith('.js') ? 'text/javascript' : name.endsWith('.css') ? 'text/css' : name.endsWith('.svg') ? 'image/svg+xml' : 'text/html';
    return route.fulfill({ status: 200, contentType: type, body: fs.readFileSync(file) });
  });
  await page.addInitScript(fakeShellScript);
  await page.addInitScript(({ s, devices }) => {
    const shell = window.__shell;
    shell.state = s;
    shell.replies.set_account = (args) => {
      shell.state.account_token = args.token;
      shell.state.account_email = args.email;
      return { value: null };
    };
    window.KestroViewer = { queryPresence: () => Promise.resolve([]) };
    localStorage.clear();
    localStorage.setItem('welcomed', '1');
    localStorage.setItem('devices', JSON.stringify(devices));
  }, { s: initial, devices });
  await page.goto(server.base + '/desk/app.html');
  await waitFor(() => page.evaluate(() => !!KestroApp.state() && !!document.getElementById('accForm')), { what: 'first render' });
  return page;
}

const shown = (page, sel) => page.$eval(sel, (el) => !!(el.offsetWidth || el.offsetHeight) && !el.closest('[hidden]'));
const text = (page, sel) => page.$eval(sel, (el) => el.textContent.replace(/\s+/g, ' ').trim());
const calls = (page, name) => page.evaluate((n) => window.__shell.calls.filter((c) => c.name === n).map((c) => c.args), name);
const toasts = (page) => page.$$eval('#toasts .ks-toast', (l) => l.map((x) => x.className.replace('ks-toast ', '') + ':' + x.textContent.trim()));
// A toast comes after the view it reports on has rendered: it is waited for.
const toastShown = (page, toast) => waitFor(async () => (await toasts(page)).includes(toast), { what: 'the toast ' + toast });

async function shot(page, name) {
  if (!shots) return;
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, name + '.png') });
}

test('the API base follows the state server', async () => {
  const page = await deskPage(state());
  const base = (s) => page.evaluate((v) => KestroTabs.account.apiBase(v), s);
  assert.equal(await base('ws://10.0.0.5:8443/ws'), 'http://10.0.0.5:8443');
  assert.equal(await base('wss://kestro.example/ws/'), 'https://kestro.example');
  assert.equal(await base('wss://kestro.example'), 'https://kestro.example');
  const dur = (a, b) => page.evaluate(([x, y]) => KestroTabs.account.fmtDur(x, y), [a, b]);
  assert.deepEqual([await dur(0, null), await dur(0, 20), await dur(0, 600), await dur(0, 3900)], ['in progress', '<1 min', '10 min', '1 h 5 min']);
  await page.close();
});

test('sign-up, sign-out and in, my computers, a one-off link, sign-out', async () => {
  const page = await deskPage(state());
  // The sign-ins the page makes are stored under the name of this program.
  const labels = [];
  page.on('request', (r) => {
    if (/\/api\/account\/(login|verify|reset)$/.test(r.url())) labels.push(JSON.parse(r.postData() || '{}').label);
  });
  let promptAnswer = null;
  page.on('dialog', async (d) => {
    if (d.type() === 'prompt') { if (promptAnswer === null) await d.dismiss(); else await d.accept(promptAnswer); } else await d.accept();
  });
  await page.evaluate(() => { KestroApp.showTab('settings'); KestroApp.showPane('paneAccount'); });
  assert.equal(await shown(page, '#accOut'), true);
  assert.equal(await shown(page, '#accIn'), false);
  assert.equal(await shown(page, '#accForgot'), true);
  await shot(page, 'app-account-signed-out-light');

  // Create the account and confirm it with the mailed code.
  await page.click('#accSeg [data-mode="signup"]');
  assert.equal(await text(page, '#accSubmit'), 'Create account');
  assert.equal(await shown(page, '#accForgot'), false);
  await page.fill('#accEmail', ' ' + EMAIL + ' ');
  await page.fill('#accPassword', PASSWORD);
  await page.click('#accSubmit');
  await waitFor(async () => (await text(page, '#accSubmit')) === 'Confirm', { what: 'verify step' });
  assert.equal(await text(page, '#accStepText'), 'We sent a 6-digit code to ' + EMAIL + '. Enter it to confirm your email.');
  assert.equal(await shown(page, '#accEmail'), false);
  await page.fill('#accCode', '000000');
  await page.click('#accSubmit');
  await waitFor(async () => (await text(page, '#accMsg')).length > 0, { what: 'wrong code refused' });
  assert.match(await page.getAttribute('#accMsg', 'class'), /err-text/);
  await page.fill('#accCode', await codeFromMail(EMAIL, 1));
  await page.click('#accSubmit');
  await waitFor(() => shown(page, '#accIn'), { what: 'signed in' });
  const signedIn = await calls(page, 'set_account');
  assert.equal(signedIn.length, 1);
  assert.equal(signedIn[0].email, EMAIL);
  assert.ok(signedIn[0].token);
  assert.equal(await text(page, '#accWho'), 'Signed in as ' + EMAIL);
  await toastShown(page, 'is-good:Signed in as ' + EMAIL);
  assert.equal(await page.inputValue('#accCode'), '');
  // The devices saved on this computer went into the account, without their groups.
  const contacts = (await api('', undefined, signedIn[0].token)).body.contacts;
  assert.deepEqual(contacts.map((c) => [c.device_id, c.name, c.group || '']).sort(), [['300000001', 'Shop <till>', ''], ['300000002', 'Garage', '']]);
  // The trust switch follows the state and is disabled while the link switch is off.
  assert.equal(await page.isChecked('#accTrust'), true);
  assert.equal(await page.isDisabled('#accTrust'), true);
  assert.equal(await text(page, '#accLinkHint'), 'This computer is not in your account.');

  // Sign out; another desktop adds two computers (this one and a laptop); sign in again.
  await page.click('#accSignOut');
  await waitFor(() => shown(page, '#accOut'), { what: 'signed out' });
  assert.deepEqual((await calls(page, 'set_account')).at(-1), { token: null, email: null });
  assert.equal(await page.evaluate(() => document.getElementById('supportCard').hidden), true);
  const other = (await api('/login', { email: EMAIL, password: PASSWORD, label: 'Windows app' })).body.token;
  await linkedHost('123456789', 'This desk', other);
  await linkedHost('987654321', 'Olga <laptop>', other);
  await page.fill('#accEmail', EMAIL);
  await page.fill('#accPassword', 'wrong password');
  await page.click('#accSubmit');
  await waitFor(async () => (await text(page, '#accMsg')).length > 0, { what: 'wrong password refused' });
  await page.fill('#accPassword', PASSWORD);
  await page.click('#accSubmit');
  await waitFor(() => shown(page, '#accIn'), { what: 'signed in again' }).catch(async (e) => { console.log('MSG', await text(page, '#accMsg')); throw e; });
  await waitFor(async () => (await page.$$('#accHistory > *')).length > 0, { what: 'history' });
  assert.equal(await text(page, '#accHistory'), 'No connections yet.');
  assert.ok(labels.length >= 3, 'the verify and both sign-ins were seen');
  assert.deepEqual([...new Set(labels)], ['Linux app']);
  await shot(page, 'app-account-signed-in-light');
  await page.evaluate(() => window.setTheme && 0);
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  await shot(page, 'app-account-signed-in-dark');
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));

  // My computers: the laptop, never this computer.
  await page.evaluate(() => KestroApp.showTab('connect'));
  await waitFor(() => shown(page, '#myComputersCard'), { what: 'my computers' });
  // The laptop's presence comes after the card: wait for it, then compare the whole row.
  const wanted = ['Olga <laptop> 987 654 321 Online No password needed Connect'];
  let mine = [];
  await waitFor(async () => {
    mine = await page.$$eval('#myComputers .ks-device', (l) => l.map((r) => r.innerText.replace(/\s+/g, ' ').trim()));
    return JSON.stringify(mine) === JSON.stringify(wanted);
  }, { what: 'the laptop online in my computers' }).catch(() => {});
  assert.deepEqual(mine, wanted);
  await page.click('#myComputers [data-act="connect"]');
  await waitFor(async () => (await calls(page, 'open_session')).length === 1, { what: 'open_session' });
  const opened = (await calls(page, 'open_session'))[0].args;
  assert.deepEqual([opened.id, opened.password, opened.account], ['987654321', '', true]);

  // The support card: the link, a one-off link made (cancelling first sends nothing) and deleted.
  await waitFor(() => shown(page, '#supportCard'), { what: 'support card' });
  await waitFor(async () => (await text(page, '#supLink')) !== '…', { what: 'support link' });
  assert.match(await text(page, '#supLink'), /^http:\/\/127\.0\.0\.1:\d+\/s\/[\w-]+$/);
  assert.equal(await text(page, '#supWaiting'), 'No one waitingSend your link. People who open it appear here, ready to connect.');
  promptAnswer = null;
  await page.click('#supNew');
  assert.equal((await api('/support', undefined, other)).body.tickets.length, 0);
  promptAnswer = 'Dad <b>';
  await page.click('#supNew');
  await waitFor(async () => (await page.$$('#supTickets .ks-sup-ticket')).length === 1, { what: 'one-off link' });
  const ticket = (await api('/support', undefined, other)).body.tickets[0];
  assert.match(await page.$eval('#supTickets', (el) => el.innerText.replace(/\s+/g, ' ').trim()), /^127\.0\.0\.1:\d+\/s\/\S+ Dad <b> · expires .+ Copy$/);
  await waitFor(async () => (await calls(page, 'copy_text')).some((c) => c.text === ticket.url), { what: 'link copied' });
  await toastShown(page, 'is-good:One-off link created and copied. It works for 24 hours.');
  await shot(page, 'app-connect-account-light');
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  await shot(page, 'app-connect-account-dark');
  await page.click('#supTickets [data-act="delete"]');
  await waitFor(async () => (await page.$$('#supTickets .ks-sup-ticket')).length === 0, { what: 'link deleted' });
  assert.equal((await api('/support', undefined, other)).body.tickets.length, 0);

  // Sign out from the pane: the cards go.
  await page.evaluate(() => { KestroApp.showTab('settings'); KestroApp.showPane('paneAccount'); });
  await page.click('#accSignOut');
  await waitFor(() => shown(page, '#accOut'), { what: 'signed out at the end' });
  await toastShown(page, 'is-info:Signed out');
  assert.equal(await page.evaluate(() => document.getElementById('myComputersCard').hidden && document.getElementById('supportCard').hidden), true);
  await page.close();
});

test('an unconfirmed sign-in goes to the code step as information; a refused token signs out', async () => {
  assert.equal((await api('/signup', { email: 'late@example.org', password: PASSWORD })).status, 200);
  const page = await deskPage(state());
  await page.evaluate(() => { KestroApp.showTab('settings'); KestroApp.showPane('paneAccount'); });
  await page.fill('#accEmail', 'late@example.org');
  await page.fill('#accPassword', PASSWORD);
  await page.click('#accSubmit');
  await waitFor(async () => (await text(page, '#accSubmit')) === 'Confirm', { what: 'verify step' });
  assert.ok((await text(page, '#accMsg')).length > 0);
  assert.match(await page.getAttribute('#accMsg', 'class'), /ok-text/);
  assert.equal(await shown(page, '#accResend'), true);
  assert.equal(await shown(page, '#accSeg'), false);
  await page.click('#accBack');
  assert.equal(await shown(page, '#accSeg'), true);
  assert.equal(await text(page, '#accMsg'), '');
  await page.close();

  // A token the server no longer knows: the native sign-in is cleared and the user told.
  const stale = await deskPage(state({ account_token: 'not-a-token', account_email: 'gone@example.org' }));
  await waitFor(async () => (await calls(stale, 'set_account')).length === 1, { what: 'sign-in cleared' });
  assert.deepEqual((await calls(stale, 'set_account'))[0], { token: null, email: null });
  assert.ok((await toasts(stale)).includes('is-info:You were signed out of your account. Sign in again.'));
  await stale.evaluate(() => KestroApp.refresh());
  await waitFor(() => stale.evaluate(() => !document.getElementById('accOut').hidden), { what: 'signed-out view' });
  await stale.close();
});

test('the reset steps, saved devices moved, the history, a computer removed, password change, a person who left, Change, deletion', async () => {
  const email = 'reset@example.org';
  const fresh = 'battery staple';
  // An account confirmed elsewhere that already holds one of this computer's saved devices.
  assert.equal((await api('/signup', { email, password: PASSWORD })).status, 200);
  const elsewhere = (await api('/verify', { email, code: await codeFromMail(email, 1), password: PASSWORD, label: 'Windows app' })).body.token;
  assert.equal((await api('/contacts', { device_id: '300000002', name: 'Garage', group: 'Home' }, elsewhere)).status, 200);
  // A computer of the account with two sessions: one from the account, one from a viewer not
  // signed in.
  const den = await hostWithLeg(server.wsUrl, '300000009', 'Den <pc>', { type: 'account', token: elsewhere });
  sockets.push(den.ws);
  await startedSession(den, '300000009', elsewhere, 'windows');
  await startedSession(den, '300000009', null, 'web');
  const page = await deskPage(state(), [...SAVED, { id: '300000003', name: 'Attic', group: 'Home' }]);
  const answers = [];
  const asked = [];
  page.on('dialog', async (d) => {
    asked.push(d.type() + ':' + d.message() + (d.type() === 'prompt' ? ' [' + d.defaultValue() + ']' : ''));
    if (d.type() !== 'prompt') await d.accept();
    else {
      const answer = answers.shift();
      if (answer === null || answer === undefined) await d.dismiss(); else await d.accept(answer);
    }
  });
  const linkChanges = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/account/support/link')) linkChanges.push(r.postDataJSON()); });
  await page.evaluate(() => { KestroApp.showTab('settings'); KestroApp.showPane('paneAccount'); });

  // Forgot password: the steps up to the code with a new password (the server mails one code a
  // minute, so this account's next code is not waited for), then back to signing in.
  await page.click('#accForgot');
  assert.equal(await text(page, '#accSubmit'), 'Send code');
  assert.equal(await text(page, '#accStepText'), "Enter your account's email and we'll send you a code to choose a new password.");
  assert.deepEqual([await shown(page, '#accEmail'), await shown(page, '#accPassword'), await shown(page, '#accSeg'), await shown(page, '#accBack')], [true, false, false, true]);
  await page.fill('#accEmail', email);
  await page.click('#accSubmit');
  await waitFor(async () => (await text(page, '#accSubmit')) === 'Save new password', { what: 'reset step' });
  assert.equal(await text(page, '#accStepText'), 'Enter the code we sent to ' + email + ' and choose a new password.');
  assert.deepEqual([await shown(page, '#accCode'), await shown(page, '#accNewPassword'), await shown(page, '#accResend'), await shown(page, '#accEmail')], [true, true, true, false]);
  await page.click('#accResend');
  await waitFor(async () => (await text(page, '#accMsg')) === 'If the email is right, a new code is on its way. Codes can be sent once a minute.', { what: 'a new code asked for' });
  assert.match(await page.getAttribute('#accMsg', 'class'), /ok-text/);
  await page.click('#accBack');
  assert.equal(await text(page, '#accSubmit'), 'Sign in');
  assert.equal(await text(page, '#accMsg'), '');
  await page.fill('#accEmail', email);
  await page.fill('#accPassword', PASSWORD);
  await page.click('#accSubmit');
  await waitFor(() => shown(page, '#accIn'), { what: 'signed in' });
  const token = (await calls(page, 'set_account')).at(-1).token;
  assert.ok(token);
  // Of three saved devices, the one already in the account stays as it is; two are added without groups.
  const contacts = (await api('', undefined, token)).body.contacts;
  assert.deepEqual(contacts.map((c) => [c.device_id, c.name, c.group || '']).sort(),
    [['300000001', 'Shop <till>', ''], ['300000002', 'Garage', 'Home'], ['300000003', 'Attic', '']]);

  // The history: out and in, both in progress.
  await waitFor(async () => (await page.$$('#accHistory .ks-acc-entry')).length === 2, { what: 'the history' });
  const history = await page.$$eval('#accHistory .ks-acc-entry', (l) => l.map((e) => ({
    arrow: e.querySelector('use') ? e.querySelector('use').getAttribute('href') : e.innerHTML.includes('chev-up') ? 'up' : 'down',
    text: e.innerText.replace(/\s+/g, ' ').trim(),
  })));
  // Both began in the same second: their order is the server's. The client name reads in this
  // system's wording.
  const byText = history.sort((a, b) => a.text.localeCompare(b.text));
  assert.match(byText[0].text, /^Den <pc> Someone not signed in connected from the web browser .+ · in progress$/);
  assert.match(byText[1].text, /^Den <pc> You connected from the Linux app .+ · in progress$/);
  assert.deepEqual(byText.map((h) => /up/.test(h.arrow)), [false, true]);

  // Password change: a wrong current password is an error; the right one succeeds.
  await page.fill('#accCurrent', 'not my password');
  await page.fill('#accNew', fresh);
  await page.click('#accPwBtn');
  await waitFor(async () => (await text(page, '#accPwMsg')).length > 0, { what: 'wrong current password' });
  assert.match(await page.getAttribute('#accPwMsg', 'class'), /err-text/);
  await page.fill('#accCurrent', PASSWORD);
  await page.fill('#accNew', fresh);
  await page.click('#accPwBtn');
  await waitFor(async () => (await text(page, '#accPwMsg')) === 'Password changed. Other devices were signed out.', { what: 'password changed' });
  assert.match(await page.getAttribute('#accPwMsg', 'class'), /ok-text/);
  assert.deepEqual([await page.inputValue('#accCurrent'), await page.inputValue('#accNew')], ['', '']);

  // My computers: the den, taken out of the account after the question.
  await page.evaluate(() => KestroApp.showTab('connect'));
  await waitFor(() => shown(page, '#myComputersCard'), { what: 'my computers' });
  await page.click('#myComputers [data-act="remove"]');
  await waitFor(() => page.evaluate(() => document.getElementById('myComputersCard').hidden), { what: 'the den removed' });
  assert.ok(asked.includes('confirm:Remove this computer from your account? It keeps working with its ID and password.'));
  assert.deepEqual((await api('', undefined, token)).body.computers, []);

  // A person opens the support link and leaves: "Left" with a disabled Connect; removed from the list.
  await waitFor(async () => /\/s\/[\w-]+$/.test(await text(page, '#supLink')), { what: 'support link' });
  const link = await text(page, '#supLink');
  const customer = await hostWithLeg(server.wsUrl, '333444555', 'Dad-PC', { type: 'support', code: link.split('/').pop(), note: 'Printer <broken>' });
  sockets.push(customer.ws);
  const waiting = () => page.$$eval('#supWaiting .ks-device', (l) => l.map((r) => ({
    text: r.innerText.replace(/\s+/g, ' ').trim(), connect: !r.querySelector('[data-act="connect"]').disabled,
  })));
  await waitFor(async () => ((await waiting())[0] || {}).connect === true, { what: 'a person waiting', timeout: 20000 });
  assert.match((await waiting())[0].text, /^Printer <broken> 333 444 555 · Dad-PC Waiting since /);
  customer.ws.terminate();
  await waitFor(async () => ((await waiting())[0] || {}).connect === false, { what: 'the person gone', timeout: 20000 });
  assert.match((await waiting())[0].text, /^Printer <broken> 333 444 555 · Dad-PC Left since /);
  await page.click('#supWaiting [data-act="remove"]');
  await waitFor(async () => (await text(page, '#supWaiting')).startsWith('No one waiting'), { what: 'the list emptied' });

  // Change: cancelling the first question sends nothing; both answered, the link follows.
  answers.push(null);
  await page.click('#supChange');
  const prompts = () => asked.filter((q) => q.startsWith('prompt:'));
  await waitFor(() => prompts().length === 1, { what: 'the first question' });
  answers.push('Olga Helps', 'olga-helps');
  await page.click('#supChange');
  await waitFor(async () => (await text(page, '#supLink')).endsWith('/s/olga-helps'), { what: 'the link changed' });
  await toastShown(page, 'is-good:Support link updated');
  assert.deepEqual(linkChanges, [{ name: 'Olga Helps', handle: 'olga-helps' }]);
  assert.equal(prompts()[1].split(' [')[0], 'prompt:Name people see when they open your link');
  assert.match(prompts()[2], /^prompt:Link name \(letters, numbers and dashes\) \[.+\]$/);

  // Deletion: a wrong password is refused next to the button; the right one deletes and signs out.
  await page.evaluate(() => { KestroApp.showTab('settings'); KestroApp.showPane('paneAccount'); });
  await page.fill('#accDelPassword', 'not my password');
  await page.click('#accDelBtn');
  await waitFor(async () => (await text(page, '#accDelMsg')).length > 0, { what: 'deletion refused' });
  assert.equal(await shown(page, '#accIn'), true);
  await page.fill('#accDelPassword', fresh);
  await page.click('#accDelBtn');
  await waitFor(() => shown(page, '#accOut'), { what: 'signed out by the deletion' });
  await toastShown(page, 'is-info:Account deleted');
  assert.ok(asked.includes('confirm:Delete your Kestro account? Your address book and history are removed. This cannot be undone.'));
  assert.deepEqual((await calls(page, 'set_account')).at(-1), { token: null, email: null });
  assert.notEqual((await api('/login', { email, password: fresh, label: 'Windows app' })).status, 200);
  await page.close();
});

test('in Malay the server\'s refusals are its sentences, and a sign-in the program could not keep says so with its error in the tooltip', async () => {
  const email = 'malay@example.org';
  assert.equal((await api('/signup', { email, password: PASSWORD })).status, 200);
  assert.equal((await api('/verify', { email, code: await codeFromMail(email, 1), password: PASSWORD, label: 'Windows app' })).status, 200);
  const page = await deskPage(state({ language: 'ms' }));
  const ms = (key) => page.evaluate((k) => window.I18N.ms[k], key);
  // The program cannot write its settings, so the sign-in cannot be kept.
  const saveError = 'writing /home/u/.config/kestro/settings.json: No space left on device (os error 28)';
  await page.evaluate((error) => { window.__shell.replies.set_account = { error }; }, saveError);
  await page.evaluate(() => { KestroApp.showTab('settings'); KestroApp.showPane('paneAccount'); });
  const signIn = await ms('Sign in');
  await waitFor(async () => (await text(page, '#accSubmit')) === signIn, { what: 'the pane in Malay' });

  // A wrong password: the server's sentence, in Malay.
  await page.fill('#accEmail', email);
  await page.fill('#accPassword', 'not the password');
  await page.click('#accSubmit');
  const wrong = await ms('Wrong email or password.');
  let seen = '';
  const shows = (want) => async () => (seen = await text(page, '#accMsg')) === want;
  await waitFor(shows(wrong), { what: 'the refusal in Malay' }).catch((e) => { e.message += '; shown: ' + seen; throw e; });
  assert.equal(await page.getAttribute('#accMsg', 'title'), '');

  // The right one: the server signs in, the program fails to keep it.
  await page.fill('#accPassword', PASSWORD);
  await page.click('#accSubmit');
  const notSaved = await ms("Kestro couldn't save this on this computer.");
  assert.equal(notSaved, 'Kestro tidak dapat menyimpan ini pada komputer ini.');
  await waitFor(shows(notSaved), { what: 'the failed save in Malay' }).catch((e) => { e.message += '; shown: ' + seen; throw e; });
  assert.equal(await page.getAttribute('#accMsg', 'title'), saveError);
  assert.equal((await calls(page, 'set_account')).length, 1);

  // The server's answer about this computer's account, from the engine: in Malay too.
  await page.evaluate(() => { window.__shell.state.account_error = 'Sign in again to add this computer to your account.'; return KestroApp.refresh(); });
  const again = await ms('Sign in again to add this computer to your account.');
  await waitFor(async () => (await text(page, '#accLinkHint')) === again, { what: 'the account error in Malay' });
  await page.close();
});
