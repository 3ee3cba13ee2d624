// build/kestro's main window with its own page, app.html, in the real shell (Qt WebEngine under
// Xvfb, driven over the test-only DevTools port): the page renders the program's state and
// follows its engine events, and its title bar's tabs and window buttons work when clicked.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ShellProcess, waitFor } from './support/devtools.mjs';

const kestro = path.join(process.env.KESTRO_BINARY_DIR, 'kestro');
let desktop;

after(async () => {
  await desktop?.stop();
});

function dataDir(theme = 'dark', more = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-main-window-'));
  // A server that cannot be reached: the engine reports it, and the page shows it.
  const settings = {
    server: 'ws://127.0.0.1:9/ws', fps: 30, bitrate_kbps: 8000, unattended: null, auto_accept: false, theme,
    perms: { input: true, files: true, clipboard: true }, host_bar: false, account: null, account_link: true,
    account_trust: true, language: 'en', admin_mode: false, ...more,
  };
  fs.writeFileSync(path.join(dir, 'settings.json'), JSON.stringify(settings, null, 2));
  return dir;
}

// A real click: the pointer pressed and released over the element's centre.
async function click(page, selector) {
  const at = await page.evaluate(`(() => {
    const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  })()`);
  await page.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: at.x, y: at.y });
  for (const type of ['mousePressed', 'mouseReleased']) {
    await page.send('Input.dispatchMouseEvent', { type, x: at.x, y: at.y, button: 'left', buttons: type === 'mousePressed' ? 1 : 0, clickCount: 1 });
  }
}

async function start(theme, env = {}, settings = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-home-'));
  const dir = dataDir(theme, settings);
  desktop = await ShellProcess.start(kestro, [], {
    KESTRO_DATA_DIR: dir,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    ...env,
  });
  return { dir, home };
}
async function stop({ dir, home }) {
  await desktop.stop();
  desktop = null;
  fs.rmSync(dir, { recursive: true, force: true });
  fs.rmSync(home, { recursive: true, force: true });
}

test('the main window shows app.html, renders the state and its window buttons work', async () => {
  const run = await start('dark');
  const main = await desktop.window('main');
  assert.equal(await main.evaluate('location.href'), 'kestro://app/app.html');
  assert.equal(await main.evaluate('document.title'), 'Kestro');
  await waitFor('the first render', () => main.evaluate('!!(window.KestroApp && window.KestroApp.state())'));
  // The state's theme and language reach the page.
  assert.equal(await main.evaluate(`document.documentElement.getAttribute('data-theme')`), 'dark');
  assert.equal(await main.evaluate(`getComputedStyle(document.body).backgroundColor`), 'rgb(14, 18, 34)');
  assert.equal(await main.evaluate(`getComputedStyle(document.getElementById('titlebar')).height`), '40px');
  // The engine's "offline" event makes the page read the state again and show it.
  await waitFor('the pill to read Offline', async () => (await main.evaluate(`document.getElementById('connPillText').textContent`)) === 'Offline');
  const tooltip = await main.evaluate(`document.getElementById('connPill').title`);
  const status = (await main.evaluate(`kestroShell.invoke('get_state', {})`)).status;
  assert.ok(status.startsWith('Offline: '), status);
  assert.ok(tooltip.length > 0 && !tooltip.startsWith('Offline'), tooltip);
  // The welcome greets a first run. A picture of the window as the shell draws it, for a person
  // to look at.
  assert.equal(await main.evaluate(`document.getElementById('welcome').classList.contains('is-on')`), true);
  const shots = path.join(process.env.KESTRO_BINARY_DIR, 'ui-screens', 'shell');
  fs.mkdirSync(shots, { recursive: true });
  await waitFor('the welcome to settle', () => main.evaluate('document.getAnimations().length === 0'));
  const picture = await main.send('Page.captureScreenshot', { format: 'png' });
  fs.writeFileSync(path.join(shots, 'main-window-dark.png'), Buffer.from(picture.data, 'base64'));
  await main.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
  await main.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
  await waitFor('the welcome to close', async () => !(await main.evaluate(`document.getElementById('welcome').classList.contains('is-on')`)));
  assert.equal(await main.evaluate(`localStorage.getItem('welcomed')`), '1');

  // A tab in the title bar (a drag region) is still a button.
  await click(main, '.ks-tab[data-tab="settings"]');
  await waitFor('the settings page', () => main.evaluate(`document.getElementById('settingsPage').classList.contains('is-on')`));

  // Maximize toggles, Minimize minimizes, the close control hides the window.
  await click(main, '#winMax');
  await waitFor('maximized', () => main.evaluate('kestroShell.window.isMaximized()'));
  await click(main, '#winMax');
  await waitFor('restored', async () => !(await main.evaluate('kestroShell.window.isMaximized()')));
  await click(main, '#winMin');
  await waitFor('minimized', () => main.evaluate('kestroShell.window.isMinimized()'));
  await main.evaluate('kestroShell.window.unminimize()');
  await waitFor('unminimized', async () => !(await main.evaluate('kestroShell.window.isMinimized()')));
  await click(main, '#winClose');
  await waitFor('hidden', async () => !(await main.evaluate('kestroShell.window.isVisible()')));
  // Hidden, not ended: the program runs on and the window comes back.
  assert.equal(desktop.exited, null);
  await main.evaluate('kestroShell.window.show()');
  await waitFor('shown', () => main.evaluate('kestroShell.window.isVisible()'));
  await stop(run);
});

test('the theme "system" follows the desktop: a dark GTK theme gives the dark set', async () => {
  for (const [gtk, background] of [['Adwaita:dark', 'rgb(14, 18, 34)'], ['Adwaita', 'rgb(247, 248, 252)']]) {
    const run = await start('system', { GTK_THEME: gtk });
    const main = await desktop.window('main');
    await waitFor('the first render', () => main.evaluate('!!(window.KestroApp && window.KestroApp.state())'));
    assert.equal(await main.evaluate(`document.documentElement.hasAttribute('data-theme')`), false, gtk);
    assert.equal(await main.evaluate(`getComputedStyle(document.body).backgroundColor`), background, gtk);
    await stop(run);
  }
});

// The program's failures in the settings panes, provoked for real: an installer that fails
// (a pkexec stand-in on PATH), a settings file that cannot be written, a start-at-login entry
// that cannot be made, an update feed and a server that cannot be reached. In Malay, the page
// says each as a sentence of the dictionary; the program's own English only in the tooltip.
test('failures in the settings panes read as sentences in Malay, the program\'s text in the tooltip', async () => {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-bin-'));
  const reason = 'cannot write /etc/systemd/system/kestro.service: Read-only file system (os error 30)';
  fs.writeFileSync(path.join(bin, 'pkexec'), `#!/bin/sh\necho '--install-service failed: ${reason}' >&2\nexit 1\n`, { mode: 0o755 });
  const serviceRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-service-root-'));
  const run = await start('dark', { PATH: `${bin}:${process.env.PATH}`, KESTRO_SERVICE_ROOT: serviceRoot },
    { language: 'ms', update_feed: 'http://127.0.0.1:9/feed.json' });
  try {
    const main = await desktop.window('main');
    await waitFor('the first render', () => main.evaluate('!!(window.KestroApp && window.KestroApp.state())'));
    await waitFor('the welcome', () => main.evaluate(`document.getElementById('welcome').classList.contains('is-on')`));
    await main.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
    await main.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 });
    await waitFor('the welcome to close', async () => !(await main.evaluate(`document.getElementById('welcome').classList.contains('is-on')`)));

    // What the window shows as text: none of it is the program's English.
    const shownText = () => main.evaluate(`document.getElementById('settingsPage').innerText + '\\n' + document.getElementById('toasts').innerText`);
    const noRawText = async (what) => {
      const text = await shownText();
      for (const line of text.split('\n')) assert.doesNotMatch(line, /os error|Read-only file system|Is a directory|File exists|Connection refused|failed:/i, what + ': ' + line);
    };
    // A bad toast with this text, read with its tooltip at once (toasts leave after a while).
    const badToast = (text) => waitFor('the toast "' + text + '"', () => main.evaluate(`(() => {
      const item = Array.from(document.querySelectorAll('#toasts .ks-toast.is-bad')).find((x) => x.textContent.trim() === ${JSON.stringify(text)});
      return item ? { title: item.title } : null;
    })()`));
    const clearToasts = () => main.evaluate(`document.getElementById('toasts').innerHTML = ''`);
    const line = (id) => main.evaluate(`(() => { const e = document.getElementById('${id}'); return { text: e.textContent, title: e.title, cls: e.className }; })()`);
    const fill = (id, value) => main.evaluate(`(() => { const e = document.getElementById('${id}'); e.value = ${JSON.stringify(value)}; e.dispatchEvent(new Event('input', { bubbles: true })); })()`);

    // The unreachable server on the host tab: the sentence, the engine's reason in the tooltip.
    await waitFor('the host tab to say the server cannot be reached', async () =>
      (await main.evaluate(`document.getElementById('hostSub').textContent`)) === 'Tidak dapat mencapai pelayan Kestro. · Kestro terus cuba menyambung semula.');
    assert.match(await main.evaluate(`document.getElementById('hostSub').title`), /127\.0\.0\.1:9/);

    await click(main, '.ks-tab[data-tab="settings"]');
    await waitFor('the settings page', () => main.evaluate(`document.getElementById('settingsPage').classList.contains('is-on')`));

    // Full control: the installer fails; the sentence, its reason as kestro.log has it.
    await click(main, '#setService');
    const installed = await badToast('Perkhidmatan Kestro tidak dapat dipasang. Butiran ada dalam kestro.log.');
    assert.equal(installed.title, reason);
    await waitFor('the switch to turn back', async () => !(await main.evaluate(`document.getElementById('setService').checked`)));
    await noRawText('full control');
    assert.match(fs.readFileSync(path.join(run.dir, 'kestro.log'), 'utf8'), /--install-service failed: cannot write/);
    await clearToasts();

    // Start at login: its entry's folder is a file here.
    fs.mkdirSync(path.join(run.home, '.config'), { recursive: true });
    fs.writeFileSync(path.join(run.home, '.config', 'autostart'), 'not a folder');
    await click(main, '#setAutostart');
    const autostart = await badToast('Kestro tidak dapat menyimpan ini pada komputer ini.');
    assert.match(autostart.title, /autostart.*\(os error \d+\)$/);
    await noRawText('start at login');
    await clearToasts();

    // Network: a plain ws:// server elsewhere is refused in words before anything is stored.
    await click(main, '#settingsNav [data-pane="paneNetwork"]');
    await fill('setServer', 'ws://192.0.2.1:8080/ws');
    await click(main, '#networkSave');
    await waitFor('the refusal', async () => (await line('networkMsg')).cls === 'err-text');
    assert.deepEqual(await line('networkMsg'), {
      text: 'Gunakan alamat wss://: ws:// tanpa penyulitan hanya dibenarkan untuk pelayan pada komputer ini (loopback)', title: '', cls: 'err-text',
    });

    // settings.json cannot be written from now on: a folder stands in its place.
    fs.rmSync(path.join(run.dir, 'settings.json'));
    fs.mkdirSync(path.join(run.dir, 'settings.json'));
    const notSaved = 'Kestro tidak dapat menyimpan ini pada komputer ini.';
    await fill('setServer', 'wss://kestro.example/ws');
    await click(main, '#networkSave');
    await waitFor('the Network pane to say not saved', async () => (await line('networkMsg')).text === notSaved);
    for (const id of ['networkMsg', 'displayMsg']) {
      const shown = await line(id);
      assert.equal(shown.text, notSaved, id);
      assert.equal(shown.cls, 'err-text', id);
      assert.match(shown.title, /settings\.json.*\(os error \d+\)$/, id);
    }
    await noRawText('network');

    // Unattended access: the program's refusal of a short password, then the failed write.
    await click(main, '#settingsNav [data-pane="paneUnattended"]');
    await fill('unattendedPw', 'pendek');
    await click(main, '#unattendedSave');
    await waitFor('the refusal', async () => (await line('unattendedMsg')).text === 'Gunakan sekurang-kurangnya 8 aksara');
    await fill('unattendedPw', 'kata laluan panjang');
    await click(main, '#unattendedSave');
    await waitFor('unattended not saved', async () => (await line('unattendedMsg')).text === notSaved);
    assert.match((await line('unattendedMsg')).title, /\(os error \d+\)$/);
    assert.equal((await main.evaluate(`kestroShell.invoke('get_state', {})`)).unattended_enabled, false);
    await noRawText('unattended');

    // Security: accepting automatically cannot be stored either.
    await click(main, '#settingsNav [data-pane="paneSecurity"]');
    await click(main, '#setAutoAccept');
    const accept = await badToast(notSaved);
    assert.match(accept.title, /settings\.json.*\(os error \d+\)$/);
    await noRawText('security');
    await clearToasts();

    // About: the update feed cannot be reached.
    await click(main, '#settingsNav [data-pane="paneAbout"]');
    await click(main, '#checkUpdates');
    await waitFor('the update line to say the check failed', async () =>
      (await line('aboutUpdate')).text === 'Tidak dapat menyemak kemas kini. Pelayan kemas kini tidak dapat dihubungi buat masa ini.');
    assert.notEqual((await line('aboutUpdate')).title, '');
    assert.match((await main.evaluate(`kestroShell.invoke('get_state', {})`)).update_status, /^Update check failed: /);
    await noRawText('about');
  } finally {
    await stop(run);
    fs.rmSync(bin, { recursive: true, force: true });
    fs.rmSync(serviceRoot, { recursive: true, force: true });
  }
});
