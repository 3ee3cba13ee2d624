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
async function deskPage(initial) {
  const page = await br.context.newPage();
  await page.route(server.base + '/desk/**', (route) => {
    const name = path.basename(new URL(route.request().url()).pathname);
    const file = path.join(uiDir, name);
    if (!fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
    const type = name.endsWith('.js') ? 'text/javascript' : name.endsWith('.css') ? 'text/css' : name.endsWith('.svg') ? 'image/svg+xml' : 'text/html';
    return route.fulfill({ status: 200, contentType: type, body: fs.readFileSync(file) });
  });
  await page.addInitScript(fakeShellScript);
  await page.addInitScript((s) => {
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
    localStorage.setItem('devices', JSON.stringify([
      { id: '300000001', name: 'Shop <till>', group: 'Work' },
      { id: '300000002', name: 'Garage', group: '' },
    ]));
  }, initial);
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
  await shot(page, 'app-account-signed-in-light');
  await page.evaluate(() => window.setTheme && 0);
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  await shot(page, 'app-account-signed-in-dark');
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));

  // My computers: the laptop, never this computer.
  await page.evaluate(() => KestroApp.showTab('connect'));
  await waitFor(() => shown(page, '#myComputersCard'), { what: 'my computers' });
  const mine = await page.$$eval('#myComputers .ks-device', (l) => l.map((r) => r.innerText.replace(/\s+/g, ' ').trim()));
  assert.deepEqual(mine, ['Olga <laptop> 987 654 321 Online No password needed Connect']);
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
