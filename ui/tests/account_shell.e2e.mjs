// The Account pane of the real desktop program (build/kestro on this test's Xvfb, its main
// window in Qt WebEngine, driven over the test-only DevTools port) against the real
// kestro-server: sign up, confirm with the mailed code, sign in, this computer in the account,
// a one-off link made and deleted, a person waiting on the support link, sign out. The sign-in
// is the program's: it is in settings.json and the program comes back signed in after a restart.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startKestroServer, codeFromMail, accountApi, hostWithLeg } from './fixtures/harness.mjs';
import { ShellProcess, waitFor as waitUntil } from '../../desktop/tests/support/devtools.mjs';

const kestro = path.join(process.env.KESTRO_BINARY_DIR, 'kestro');
const EMAIL = 'shell@example.org';
const PASSWORD = 'correct horse';
const cleanup = [];
let desktop = null;

const waitFor = (what, check, timeoutMs) => {
  note('waiting for ' + what);
  return waitUntil(what, check, timeoutMs);
};

after(async () => {
  await desktop?.stop().catch(() => {});
  for (const f of cleanup.reverse()) await f().catch(() => {});
});

function folders(server) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-account-shell-'));
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-account-home-'));
  cleanup.push(async () => fs.rmSync(dir, { recursive: true, force: true }));
  cleanup.push(async () => fs.rmSync(home, { recursive: true, force: true }));
  const settings = {
    server, fps: 15, bitrate_kbps: 2000, unattended: null, auto_accept: false, theme: 'light',
    perms: { input: true, files: true, clipboard: true }, host_bar: false, account: null, account_link: true,
    account_trust: false, language: 'en', admin_mode: false,
  };
  fs.writeFileSync(path.join(dir, 'settings.json'), JSON.stringify(settings, null, 2));
  return { dir, home };
}
const storedAccount = (dir) => JSON.parse(fs.readFileSync(path.join(dir, 'settings.json'), 'utf8')).account;

// Progress on stderr, so a run that hangs still tells how far it got.
const began = Date.now();
const note = (what) => process.stderr.write(`[${((Date.now() - began) / 1000).toFixed(1)} s] ${what}\n`);

async function startProgram({ dir, home }) {
  desktop = await ShellProcess.start(kestro, [], {
    KESTRO_DATA_DIR: dir, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_DATA_HOME: path.join(home, '.local/share'),
  });
  note('starting the program');
  const main = await desktop.window('main', 90000);
  await waitFor('the first render', () => main.evaluate('!!(window.KestroApp && KestroApp.state() && document.getElementById("accForm"))'), 60000);
  // The first run's welcome leads to the account; later runs go there by the tab and the pane.
  const paneShown = `document.getElementById('settingsPage').classList.contains('is-on') && !!document.getElementById('paneAccount').offsetHeight`;
  const welcome = await main.evaluate(`document.getElementById('welcome').classList.contains('is-on')`);
  if (welcome) {
    await main.evaluate(`document.querySelector('#welcome [data-welcome="account"]').click()`);
    await waitFor('the welcome to close', async () => !(await main.evaluate(`document.getElementById('welcome').classList.contains('is-on')`)));
  } else {
    await main.evaluate(`document.querySelector('.ks-tab[data-tab="settings"]').click(), document.querySelector('#settingsNav [data-pane="paneAccount"]').click()`);
  }
  await waitFor('the Account pane', () => main.evaluate(paneShown));
  shown = main;
  return main;
}

// What a failed run leaves for the log: the pane's message line, the toasts and the program's
// output.
let shown = null;
async function explain() {
  const probe = (expr) => (shown ? shown.evaluate(expr).catch(() => '?') : '?');
  const message = await probe(`(document.getElementById('accMsg') || {}).textContent`);
  const toasts = await probe(`[...document.querySelectorAll('#toasts .ks-toast')].map((t) => t.textContent).join(' | ')`);
  console.log(`--- message line: ${message}\n--- toasts: ${toasts}\n--- program output:\n${desktop ? desktop.output.slice(-6000) : ''}`);
}

// A picture of the window as the shell draws it, for a person to look at.
async function picture(main, name) {
  const dir = path.join(process.env.KESTRO_BINARY_DIR, 'ui-screens', 'shell');
  fs.mkdirSync(dir, { recursive: true });
  await waitUntil('the page to settle', () => main.evaluate('document.getAnimations().length === 0'), 10000).catch(() => {});
  const shot = await main.send('Page.captureScreenshot', { format: 'png' });
  fs.writeFileSync(path.join(dir, name + '.png'), Buffer.from(shot.data, 'base64'));
}

function page(main) {
  const js = (expr) => main.evaluate(expr);
  const q = (sel) => `document.querySelector(${JSON.stringify(sel)})`;
  return {
    js,
    text: (sel) => js(`(${q(sel)} || {}).textContent || ''`),
    shown: (sel) => js(`(() => { const el = ${q(sel)}; return !!el && !!(el.offsetWidth || el.offsetHeight) && !el.closest('[hidden]'); })()`),
    fill: (sel, value) => js(`(() => { const el = ${q(sel)}; el.value = ${JSON.stringify(value)}; el.dispatchEvent(new Event('input', { bubbles: true })); })()`),
    // Clicked after this call returns: a click that opens a dialog blocks the page until it is answered.
    click: (sel) => js(`setTimeout(() => ${q(sel)}.click(), 0), true`),
    toasts: () => js(`[...document.querySelectorAll('#toasts .ks-toast')].map((t) => t.className.replace('ks-toast ', '') + ':' + t.textContent.trim())`),
    state: () => js(`kestroShell.invoke('get_state', {})`),
  };
}

test('the Account pane of the desktop program signs up, in and out, with the sign-in kept by the program', async () => {
  try {
    await scenario();
  } catch (e) {
    await explain();
    throw e;
  }
});

async function scenario() {
  const server = await startKestroServer(['--hash-threads', '2']);
  cleanup.push(() => server.close());
  const run = folders(server.wsUrl);
  let main = await startProgram(run);
  let p = page(main);
  const engine = await waitFor('the engine online', async () => {
    const s = await p.state();
    return s && s.online && s.device_id ? s : null;
  }, 60000);
  assert.equal(await p.shown('#accOut'), true);
  assert.equal(await p.shown('#accIn'), false);
  await picture(main, 'account-signed-out-light');

  // Create the account; the code from the server's outbox confirms it and signs in.
  await p.click('#accSeg [data-mode="signup"]');
  await waitFor('the create form', async () => (await p.text('#accSubmit')) === 'Create account');
  await p.fill('#accEmail', EMAIL);
  await p.fill('#accPassword', PASSWORD);
  await p.click('#accSubmit');
  await waitFor('the code step', async () => (await p.text('#accSubmit')) === 'Confirm', 30000);
  assert.equal(await p.text('#accStepText'), `We sent a 6-digit code to ${EMAIL}. Enter it to confirm your email.`);
  await p.fill('#accCode', await codeFromMail(server, EMAIL, 1));
  await p.click('#accSubmit');
  await waitFor('signed in', () => p.shown('#accIn'), 30000);
  assert.equal(await p.text('#accWho'), 'Signed in as ' + EMAIL);
  await waitFor('the toast', async () => (await p.toasts()).includes('is-good:Signed in as ' + EMAIL));

  // The sign-in went through the program: in its state and in settings.json.
  const stored = storedAccount(run.dir);
  assert.equal(stored.email, EMAIL);
  assert.ok(typeof stored.token === 'string' && stored.token.length > 0);
  const signedIn = await p.state();
  assert.deepEqual([signedIn.account_email, signedIn.account_token], [EMAIL, stored.token]);
  assert.equal((await accountApi(server.base, '', undefined, stored.token)).body.email, EMAIL);

  // The engine took the token: this computer is added to the account, the pane says so, and
  // the account lists it among the own computers.
  await waitFor('this computer in the account', async () =>
    (await p.text('#accLinkHint')) === 'This computer is in your account, so it shows under My computers on your other devices.', 60000);
  assert.equal((await p.state()).computer_account, EMAIL);
  await picture(main, 'account-signed-in-light');
  const own = await waitFor('the account to list this computer', async () => {
    const ids = (await accountApi(server.base, '', undefined, stored.token)).body.computers.map((c) => c.id);
    return ids.includes(engine.device_id) ? ids : null;
  }, 30000);
  assert.deepEqual(own, [engine.device_id]);

  // Another computer joins the account; the program, restarted, comes back signed in (the
  // page takes the token from the program's state) and lists that one under My computers,
  // which leaves this computer out.
  const host = await hostWithLeg(server.wsUrl, '987654321', 'Olga laptop', { type: 'account', token: stored.token });
  cleanup.push(async () => host.ws.terminate());
  await desktop.stop();
  main = await startProgram(run);
  p = page(main);
  await waitFor('signed in after the restart', () => p.shown('#accIn'), 60000);
  assert.equal(await p.text('#accWho'), 'Signed in as ' + EMAIL);
  assert.equal((await p.state()).account_token, stored.token);
  await p.js(`document.querySelector('.ks-tab[data-tab="connect"]').click()`);
  const rows = await waitFor('my computers', async () => {
    const card = await p.shown('#myComputersCard');
    return card && p.js(`[...document.querySelectorAll('#myComputers .ks-device')].map((r) => r.innerText.replace(/\\s+/g, ' ').trim())`);
  }, 30000);
  assert.equal(rows.length, 1);
  assert.match(rows[0], /^Olga laptop 987 654 321 Online No password needed Connect/);
  assert.deepEqual((await p.js(`KestroTabs.account.computers().map((c) => c.device_id)`)).sort(), ['987654321', engine.device_id].sort());

  // The support card: a one-off link, copied by the program, then deleted.
  await waitFor('the support link', async () => /^http:\/\/127\.0\.0\.1:\d+\/s\/[\w-]+$/.test(await p.text('#supLink')), 30000);
  // The shell asks with a modal Qt dialog; the test answers in its place.
  await p.js(`window.__asked = [], window.prompt = (question) => (window.__asked.push(question), 'Shell test'), true`);
  await p.click('#supNew');
  await waitFor('the question', async () => (await p.js('window.__asked.length')) === 1);
  assert.deepEqual(await p.js('window.__asked'), ['Who is this link for? (optional, only you see it)']);
  await waitFor('the one-off link', async () => (await p.js(`document.querySelectorAll('#supTickets .ks-sup-ticket').length`)) === 1, 30000);
  await waitFor('the link copied', async () => (await p.toasts()).includes('is-good:One-off link created and copied. It works for 24 hours.'), 30000);
  const tickets = (await accountApi(server.base, '/support', undefined, stored.token)).body.tickets;
  assert.deepEqual(tickets.map((k) => k.note), ['Shell test']);
  assert.match(await p.text('#supTickets'), /Shell test · expires /);
  await picture(main, 'connect-account-light');
  await p.click('#supTickets [data-act="delete"]');
  await waitFor('the link deleted', async () => (await p.js(`document.querySelectorAll('#supTickets .ks-sup-ticket').length`)) === 0, 30000);
  assert.deepEqual((await accountApi(server.base, '/support', undefined, stored.token)).body.tickets, []);

  // Someone opens the support link: the card, reloading by itself, lists them ready to connect.
  const link = await p.text('#supLink');
  const customer = await hostWithLeg(server.wsUrl, '333444555', 'Dad-PC', { type: 'support', code: link.split('/').pop(), note: 'Printer' });
  cleanup.push(async () => customer.ws.terminate());
  const person = await waitFor('the person waiting', () => p.js(`(() => {
    const row = document.querySelector('#supWaiting .ks-device');
    return row && { text: row.innerText.replace(/\\s+/g, ' ').trim(), connect: !row.querySelector('[data-act="connect"]').disabled };
  })()`), 30000);
  assert.match(person.text, /^Printer 333 444 555 · Dad-PC Waiting since /);
  assert.equal(person.connect, true);
  await p.click('#supWaiting [data-act="remove"]');
  await waitFor('the list emptied', async () => (await p.text('#supWaiting')).startsWith('No one waiting'), 30000);

  // Sign out: the program forgets the sign-in and the server the token.
  await p.js(`document.querySelector('.ks-tab[data-tab="settings"]').click()`);
  await waitFor('the Account pane again', () => p.shown('#accIn'));
  await p.click('#accSignOut');
  await waitFor('signed out', () => p.shown('#accOut'), 30000);
  await waitFor('the toast', async () => (await p.toasts()).includes('is-info:Signed out'));
  assert.equal(storedAccount(run.dir), null);
  const out = await p.state();
  assert.deepEqual([out.account_email, out.account_token, out.computer_account], [null, null, null]);
  assert.equal((await accountApi(server.base, '', undefined, stored.token)).status, 401);
  assert.equal(await p.js(`document.getElementById('myComputersCard').hidden && document.getElementById('supportCard').hidden`), true);
  await desktop.stop();
  desktop = null;
}
