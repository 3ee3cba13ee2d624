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

function dataDir(theme = 'dark') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-main-window-'));
  // A server that cannot be reached: the engine reports it, and the page shows it.
  const settings = {
    server: 'ws://127.0.0.1:9/ws', fps: 30, bitrate_kbps: 8000, unattended: null, auto_accept: false, theme,
    perms: { input: true, files: true, clipboard: true }, host_bar: false, account: null, account_link: true,
    account_trust: true, language: 'en', admin_mode: false,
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

async function start(theme, env = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-home-'));
  const dir = dataDir(theme);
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
