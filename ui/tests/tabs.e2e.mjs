// The host tab in the real desktop program (build/kestro on this test's Xvfb) against the real
// kestro-server: a browser viewer connects with the one-time password shown in the main
// window, the request dialog asks, Allow with file transfer on starts the session, the host
// tab shows it with its switches, the viewer decodes the screen, and End session ends it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, startKestroServer, waitFor } from './fixtures/harness.mjs';
import { ShellProcess } from '../../desktop/tests/support/devtools.mjs';

const binaryDir = process.env.KESTRO_BINARY_DIR;
const cleanup = [];
after(async () => {
  for (const f of cleanup.reverse()) await f().catch(() => {});
});

function dataDir(server) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-tabs-e2e-'));
  const settings = {
    server, fps: 15, bitrate_kbps: 2000, unattended: null, auto_accept: false, theme: 'system',
    perms: { input: true, files: true, clipboard: true }, host_bar: false, account: null, account_link: false,
    account_trust: false, language: 'en', admin_mode: false,
  };
  fs.writeFileSync(path.join(dir, 'settings.json'), JSON.stringify(settings, null, 2));
  return dir;
}

test('a viewer connects to the desktop program, which asks in its request dialog and shows the session', async () => {
  const server = await startKestroServer();
  cleanup.push(() => server.close());
  const dir = dataDir(server.wsUrl);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-tabs-home-'));
  cleanup.push(async () => fs.rmSync(dir, { recursive: true, force: true }));
  cleanup.push(async () => fs.rmSync(home, { recursive: true, force: true }));
  const desktop = await ShellProcess.start(path.join(binaryDir, 'kestro'), [], {
    KESTRO_DATA_DIR: dir, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_DATA_HOME: path.join(home, '.local/share'),
  });
  cleanup.push(() => desktop.stop());
  const main = await desktop.window('main');
  const js = (expr) => main.evaluate(expr);
  const text = (id) => js(`(document.getElementById(${JSON.stringify(id)}) || {}).textContent || ''`);

  // The host tab shows the identity once the engine is registered.
  const state = await waitFor(async () => {
    const s = await js(`window.KestroApp ? KestroApp.state() : null`);
    return s && s.online && s.device_id && s.password ? s : null;
  }, { what: 'the engine online', timeout: 60000 });
  await waitFor(async () => (await text('hostStatus')) === 'Ready for connections', { what: 'the host tab ready' });
  assert.equal((await text('deviceIdBig')).replace(/ /g, ''), state.device_id);
  assert.equal(await text('passwordBig'), state.password);

  const br = await launchBrowser();
  cleanup.push(() => br.close());
  const viewer = await br.context.newPage();
  await viewer.goto(server.base + '/connect?id=' + state.device_id);
  await viewer.fill('#password', state.password);
  await viewer.click('#connectBtn');

  // The request dialog on the host.
  await waitFor(() => js(`document.getElementById('request').classList.contains('is-on')`), { what: 'the request dialog', timeout: 30000 });
  assert.equal(await text('reqTitle'), 'Someone wants to connect');
  assert.match(await text('requestCountdown'), /^Denies automatically in \d+ s$/);
  await js(`document.getElementById('reqFiles').click(), document.getElementById('allowBtn').click()`);

  await waitFor(async () => (await text('hostStatus')) === 'Remote session active', { what: 'the session on the host tab', timeout: 30000 });
  await waitFor(() => js(`!document.getElementById('request').classList.contains('is-on')`), { what: 'the dialog to close' });
  assert.deepEqual(await js(`['permInput', 'permFiles', 'permClipboard'].map((id) => document.getElementById(id).checked)`), [true, true, false]);
  assert.match(await text('hostSub'), /^Controlled by /);

  // The viewer decodes the host's screen.
  await waitFor(() => viewer.evaluate(async () => {
    if (typeof kestroViewerSession === 'undefined' || !kestroViewerSession.pc) return false;
    let decoded = 0;
    (await kestroViewerSession.pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') decoded = s.framesDecoded; });
    return decoded >= 10;
  }), { what: '10 decoded frames', timeout: 60000 });

  // Pause from the host tab takes control away; End session ends it on both sides.
  await js(`document.getElementById('pauseBtn').click()`);
  await waitFor(async () => (await text('pauseBtn')) === 'Resume', { what: 'paused' });
  await js(`document.getElementById('endBtn').click()`);
  await waitFor(async () => (await text('hostStatus')) === 'Ready for connections', { what: 'the session to end', timeout: 30000 });
});
