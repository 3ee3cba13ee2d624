// The main window page (app.html) in chromium with a stand-in shell: the render loop from a
// state object, the tab hooks, tabs and navigation, toasts, keyboard rules, the first-run
// welcome, local storage, the window buttons and the Linux wording of the texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServers, launchBrowser, waitFor as waitShort, uiDir } from './fixtures/harness.mjs';
import { openAppPage, sampleState } from './fixtures/fake-shell.mjs';

// A loaded machine runs the page slowly: conditions get twice the harness's time.
const waitFor = (fn, options = {}) => waitShort(fn, { timeout: 30000, ...options });

let srv;
let br;

before(async () => {
  srv = await startServers();
  br = await launchBrowser({ viewport: { width: 1000, height: 680 } });
});
after(async () => {
  await br?.close();
  await srv?.close();
});

// Stand-in tab scripts: each hook call is recorded, and init builds the few elements the
// page itself reaches into (settings panes, the chat input, the request dialog's Deny, the
// device-ID field).
function probeTabs() {
  window.__hooks = [];
  window.KestroTabs = {};
  const hooks = ['init', 'ready', 'render', 'renderOnce', 'onShow', 'onEngine', 'onSession', 'onSessionClosed', 'onDrop'];
  // Registered out of order: the page calls them in its own order.
  for (const name of ['quick', 'help', 'account', 'connect', 'settings', 'host']) {
    const entry = {};
    for (const hook of hooks) {
      entry[hook] = (arg) => {
        const shown = arg && typeof arg === 'object' && 'online' in arg ? 'state' : arg;
        window.__hooks.push([name, hook, shown === undefined || (arg && arg === window.KestroApp) ? null : shown]);
        if (hook === 'init') window.__build && window.__build(name, arg);
      };
    }
    window.KestroTabs[name] = entry;
  }
  window.__build = (name, app) => {
    const byId = (id) => document.getElementById(id);
    if (name === 'settings') {
      byId('settingsPage').innerHTML =
        '<div class="ks-settings"><nav class="ks-side" id="settingsNav">' +
        '<button data-pane="paneGeneral" class="is-on">General</button><button data-pane="paneAccount">Account</button>' +
        '<button data-pane="paneAbout">About</button></nav><div>' +
        '<section class="ks-pane is-on" id="paneGeneral"><h2>General</h2>' +
        '<div class="ds-seg"><button class="ds-seg-item" data-theme-choice="system">System</button>' +
        '<button class="ds-seg-item" data-theme-choice="light">Light</button><button class="ds-seg-item" data-theme-choice="dark">Dark</button></div>' +
        '<div class="ds-seg"><button class="ds-seg-item" data-lang-choice="system">System</button>' +
        '<button class="ds-seg-item" data-lang-choice="en" data-no-i18n>English</button><button class="ds-seg-item" data-lang-choice="ms" data-no-i18n>Bahasa Melayu</button></div>' +
        '</section><section class="ks-pane" id="paneAccount"><h2>Account</h2></section>' +
        '<section class="ks-pane" id="paneAbout"><h2>About</h2></section></div></div>';
    }
    if (name === 'host') {
      byId('hostPage').innerHTML = '<div class="page-body"><div class="ks-card flush" id="hostChatCard">' +
        '<form class="ks-chat-form"><input class="input" placeholder="Message the person controlling this computer"></form></div></div>';
      byId('request').innerHTML = '<div class="ks-dialog" role="alertdialog"><div class="ks-dialog-actions">' +
        '<button id="reqDeny" class="ds-btn" data-escape>Deny</button><button id="reqAllow" class="ds-btn ds-btn-primary">Allow</button></div></div>';
      byId('reqDeny').addEventListener('click', () => app.invoke('reject_request', { sid: 's1' }));
    }
    if (name === 'connect') {
      byId('connectPage').innerHTML = '<div class="page-body" id="hub"><input id="deviceId" class="ks-connect-input"></div>';
    }
  };
}

// A fresh page of app.html with the stand-in shell (fixtures/fake-shell.mjs) and the stand-in tabs, or with the
// sample tabs.
const openApp = ({ context = br.context, sample = false, ...options } = {}) =>
  openAppPage(context, srv.base, { ...options, init: sample ? { path: path.join(uiDir, 'tests', 'fixtures', 'app-sample.js') } : probeTabs });
const calls = (page, name) => page.evaluate((n) => window.__shell.calls.filter((c) => c.name === n).map((c) => c.args), name);
const fire = (page, event, payload) => page.evaluate(([e, p]) => window.__fire(e, p), [event, payload]);
const setState = (page, changes) => page.evaluate((c) => { Object.assign(window.__shell.state, c); }, changes);

test('before the first state the pill reads "Connecting…"; the first state renders it', async () => {
  const page = await openApp({ hold: true });
  await waitFor(() => page.evaluate(() => !!window.KestroApp));
  assert.equal(await page.textContent('#connPillText'), 'Connecting…');
  assert.equal(await page.getAttribute('#connPill', 'class'), 'ks-status is-connecting');
  assert.equal(await page.title(), 'Kestro');
  await page.evaluate(() => window.__shell.release());
  await waitFor(async () => (await page.textContent('#connPillText')) === 'Online', { what: 'online pill' });
  assert.equal(await page.getAttribute('#connPill', 'title'), 'Connected to the Kestro server');
  await page.close();
});

test('the pill follows online and status', async () => {
  const page = await openApp();
  const cases = [
    [{ online: true, status: 'Ready for connections' }, 'Online', 'is-online', 'Connected to the Kestro server'],
    [{ online: false, status: 'Connecting to server...' }, 'Connecting…', 'is-connecting', null],
    [{ online: false, status: 'CONNECTING again' }, 'Connecting…', 'is-connecting', null],
    [{ online: false, status: 'Offline: connection refused' }, 'Offline', 'is-offline', 'connection refused'],
    [{ online: false, status: 'Session ended: Viewer disconnected' }, 'Offline', 'is-offline', 'Session ended: Viewer disconnected'],
  ];
  for (const [changes, text, tone, title] of cases) {
    await setState(page, changes);
    await page.evaluate(() => window.KestroApp.refresh());
    assert.equal(await page.textContent('#connPillText'), text, JSON.stringify(changes));
    assert.ok((await page.getAttribute('#connPill', 'class')).split(' ').includes(tone), JSON.stringify(changes));
    assert.equal(await page.getAttribute('#connPill', 'title'), title, JSON.stringify(changes));
  }
  // A failed get_state leaves the screen as it was.
  await page.evaluate(() => { window.__shell.state = null; });
  assert.equal(await page.evaluate(() => window.KestroApp.refresh()), null);
  assert.equal(await page.textContent('#connPillText'), 'Offline');
  await page.close();
});

test('a render sets the theme, the language and the signalling URL, and calls the tabs in order', async () => {
  const page = await openApp({ state: sampleState({ theme: 'dark', language: 'ms', server: 'wss://a.test/ws' }) });
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.equal(await page.getAttribute('html', 'lang'), 'ms');
  assert.equal(await page.evaluate(() => window.KESTRO_SIGNAL_URL), 'wss://a.test/ws');
  assert.deepEqual(await calls(page, 'set_language'), [{ language: 'ms', resolved: 'ms' }]);
  assert.equal((await page.textContent('.ks-tab[data-tab="settings"]')).trim(), 'Tetapan');
  assert.equal(await page.getAttribute('[data-theme-choice="dark"]', 'class'), 'ds-seg-item is-on');
  assert.equal(await page.getAttribute('[data-lang-choice="ms"]', 'class'), 'ds-seg-item is-on');
  const hooks = await page.evaluate(() => window.__hooks);
  const order = ['host', 'connect', 'settings', 'account', 'help', 'quick'];
  assert.deepEqual(hooks.filter((h) => h[1] === 'init').map((h) => h[0]), order);
  assert.deepEqual(hooks.filter((h) => h[1] === 'ready').map((h) => h[0]), order);
  assert.deepEqual(hooks.filter((h) => h[1] === 'render').map((h) => h[0]), ['host', 'connect', 'settings', 'account', 'help', 'quick']);
  assert.deepEqual(hooks.filter((h) => h[1] === 'renderOnce').map((h) => h[0]), order);
  // init comes before the first render, which comes before ready's... the order the Part sets.
  assert.ok(hooks.findIndex((h) => h[1] === 'init') < hooks.findIndex((h) => h[1] === 'render'));

  // Light, then "system" and a value that is neither: the attribute goes.
  for (const [theme, attr, marked] of [['light', 'light', 'light'], ['system', null, 'system'], ['sepia', null, 'system'], ['', null, 'system']]) {
    await setState(page, { theme });
    await page.evaluate(() => window.KestroApp.refresh());
    assert.equal(await page.getAttribute('html', 'data-theme'), attr, theme);
    assert.equal(await page.getAttribute(`[data-theme-choice="${marked}"]`, 'class'), 'ds-seg-item is-on', theme);
  }
  // The same language again is not applied again; a new one is; renderOnce stays once.
  await setState(page, { language: 'zh' });
  await page.evaluate(() => window.KestroApp.refresh());
  assert.deepEqual(await calls(page, 'set_language'), [{ language: 'ms', resolved: 'ms' }, { language: 'zh', resolved: 'zh' }]);
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-Hans');
  const again = await page.evaluate(() => window.__hooks);
  assert.equal(again.filter((h) => h[1] === 'renderOnce').length, order.length);
  await page.close();
});

test('"system" follows the webview language: Indonesian reads Malay and tells the native side "ms"', async () => {
  const indonesian = await launchBrowser({ viewport: { width: 1000, height: 680 }, locale: 'id-ID' });
  try {
    const page = await openApp({ state: sampleState({ language: 'system' }), context: indonesian.context });
    assert.deepEqual(await calls(page, 'set_language'), [{ language: 'system', resolved: 'ms' }]);
    assert.equal(await page.getAttribute('html', 'lang'), 'ms');
    assert.equal(await page.getAttribute('[data-lang-choice="system"]', 'class'), 'ds-seg-item is-on');
    await page.close();
  } finally {
    await indonesian.close();
  }
});

test('tabs, panes and "navigate"', async () => {
  const page = await openApp();
  const shown = () => page.evaluate(() => Array.from(document.querySelectorAll('.page.is-on')).map((p) => p.id));
  const current = () => page.evaluate(() => Array.from(document.querySelectorAll('.ks-tab[aria-current="page"]')).map((t) => t.dataset.tab));
  assert.deepEqual(await shown(), ['hostPage']);
  await page.click('.ks-tab[data-tab="connect"]');
  assert.deepEqual(await shown(), ['connectPage']);
  assert.deepEqual(await current(), ['connect']);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'deviceId');
  assert.ok((await page.evaluate(() => window.__hooks)).some((h) => h[0] === 'connect' && h[1] === 'onShow' && h[2] === 'connectPage'));
  // A live connect page keeps the focus where it was.
  await page.evaluate(() => { document.activeElement.blur(); document.getElementById('connectPage').classList.add('is-live'); window.KestroApp.showTab('connect'); });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 10))); // after the page's own 0 ms focus timer
  assert.notEqual(await page.evaluate(() => document.activeElement.id), 'deviceId');
  await page.evaluate(() => document.getElementById('connectPage').classList.remove('is-live'));

  await fire(page, 'navigate', 'about');
  assert.deepEqual(await shown(), ['settingsPage']);
  assert.deepEqual(await current(), ['settings']);
  assert.equal(await page.evaluate(() => document.querySelector('.ks-pane.is-on').id), 'paneAbout');
  assert.equal(await page.getAttribute('[data-pane="paneAbout"]', 'class'), 'is-on');
  assert.equal(await page.getAttribute('[data-pane="paneGeneral"]', 'class'), '');

  // "chat" from the settings page: the host tab, and the chat input takes the focus.
  await fire(page, 'navigate', 'chat');
  assert.deepEqual(await shown(), ['hostPage']);
  await waitFor(() => page.evaluate(() => document.activeElement && document.activeElement.closest('#hostChatCard') !== null), { what: 'chat focus' });

  await fire(page, 'navigate', 'connect');
  assert.deepEqual(await shown(), ['connectPage']);
  await fire(page, 'navigate', 'settingsPage');
  assert.deepEqual(await shown(), ['settingsPage']);
  // Something unknown changes nothing.
  await fire(page, 'navigate', 'nowhere');
  assert.deepEqual(await shown(), ['settingsPage']);
  await page.close();
});

test('native events reach the tab hooks', async () => {
  const page = await openApp();
  await page.evaluate(() => { window.__hooks.length = 0; });
  await fire(page, 'engine', { type: 'online' });
  await waitFor(() => page.evaluate(() => window.__hooks.some((h) => h[1] === 'onEngine')), { what: 'onEngine' });
  const hooks = await page.evaluate(() => window.__hooks);
  // The refresh renders first, then the hooks hear the event.
  assert.ok(hooks.findIndex((h) => h[1] === 'render') < hooks.findIndex((h) => h[1] === 'onEngine'));
  assert.deepEqual(hooks.find((h) => h[1] === 'onEngine')[2], { type: 'online' });
  await fire(page, 'session', { id: '123456789', kind: 'connected', durationMs: 0, error: null });
  await fire(page, 'session-closed', '123456789');
  await fire(page, 'drop', { paths: ['/tmp/a.txt', '/tmp/b'] });
  const later = await page.evaluate(() => window.__hooks);
  assert.deepEqual(later.find((h) => h[0] === 'connect' && h[1] === 'onSession')[2], { id: '123456789', kind: 'connected', durationMs: 0, error: null });
  assert.equal(later.find((h) => h[0] === 'connect' && h[1] === 'onSessionClosed')[2], '123456789');
  assert.deepEqual(later.find((h) => h[0] === 'host' && h[1] === 'onDrop')[2], ['/tmp/a.txt', '/tmp/b']);
  assert.ok((await calls(page, 'get_state')).length >= 2, 'the engine event re-read the state');
  await page.close();
});

test('a hook that throws stops neither the render nor the other tabs', async () => {
  const page = await openApp();
  await page.evaluate(() => {
    window.KestroTabs.host.render = () => { throw new Error('broken host tab'); };
    window.__hooks.length = 0;
  });
  await setState(page, { theme: 'dark' });
  await page.evaluate(() => window.KestroApp.refresh());
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  const rendered = (await page.evaluate(() => window.__hooks)).filter((h) => h[1] === 'render').map((h) => h[0]);
  assert.deepEqual(rendered, ['connect', 'settings', 'account', 'help', 'quick']);
  await page.close();
});

test('toasts for engine events, their tones, actions and lifetimes', async () => {
  const page = await openApp({ clock: true });
  const toasts = () => page.evaluate(() => Array.from(document.querySelectorAll('#toasts .ks-toast')).map((t) => ({
    tone: t.className.replace('ks-toast ', ''), text: t.querySelector('.ks-toast-text').textContent, action: t.querySelector('.link')?.textContent ?? null,
    ...(t.title ? { title: t.title } : {}),
  })));
  const engine = (payload) => fire(page, 'engine', payload);
  await engine({ type: 'file', event: { type: 'received', name: 'report.pdf', path: '/home/u/Downloads/Kestro/report.pdf', size: 10 } });
  await engine({ type: 'file', event: { type: 'sent', name: 'a.txt', size: 3 } });
  await engine({ type: 'file', event: { type: 'failed', name: 'b.bin', reason: 'writing b.bin: No space left on device (os error 28)', incoming: true } });
  await engine({ type: 'file', event: { type: 'progress', name: 'c.bin', done: 1, total: 2, incoming: true } });
  await engine({ type: 'session_started', sid: 's', from: 'Alice <b>' });
  await engine({ type: 'session_ended', reason: 'Viewer disconnected' });
  await engine({ type: 'online' });
  await waitFor(async () => (await toasts()).length === 5, { what: 'five toasts' });
  assert.deepEqual(await toasts(), [
    { tone: 'is-good', text: 'report.pdf received', action: 'Show in folder' },
    { tone: 'is-good', text: 'a.txt sent to the viewer', action: null },
    // The failure's reason as a sentence, the engine's own text in the tooltip.
    { tone: 'is-bad', text: 'b.bin: The disk is full.', action: null, title: 'writing b.bin: No space left on device (os error 28)' },
    { tone: 'is-info', text: 'Session started with Alice <b>', action: null },
    { tone: 'is-info', text: 'Session ended: Viewer disconnected', action: null },
  ]);
  // Texts are escaped, never markup.
  assert.equal(await page.evaluate(() => document.querySelectorAll('#toasts b').length), 0);
  // After 5 s only the toast with an action is left; it goes after 12 s.
  await page.clock.runFor(5100);
  assert.deepEqual((await toasts()).map((t) => t.text), ['report.pdf received']);
  await page.clock.runFor(6000);
  assert.equal((await toasts()).length, 1);
  await page.clock.runFor(1000);
  assert.equal((await toasts()).length, 0);

  // The action opens the folder and removes its toast.
  await engine({ type: 'file', event: { type: 'received', name: 'x.png', path: '/home/u/Downloads/Kestro/x.png', size: 1 } });
  await waitFor(async () => (await toasts()).length === 1, { what: 'toast' });
  await page.click('#toasts .link');
  assert.deepEqual(await calls(page, 'open_folder'), [{ path: '/home/u/Downloads/Kestro/x.png' }]);
  assert.equal((await toasts()).length, 0);

  // The tone of other kinds is info; the session-end reason passes through the dictionary.
  await page.evaluate(() => { window.KestroApp.toast('plain', 'neutral'); window.KestroApp.toast('other', 'whatever'); });
  assert.deepEqual((await toasts()).map((t) => t.tone), ['is-info', 'is-info']);
  await setState(page, { language: 'ms' });
  await page.evaluate(() => window.KestroApp.refresh());
  await engine({ type: 'session_ended', reason: 'Viewer disconnected' });
  await waitFor(async () => (await toasts()).length === 3, { what: 'Malay toast' });
  const ms = await page.evaluate(() => window.t('Session ended: {reason}', { reason: window.t('Viewer disconnected') }));
  assert.equal((await toasts())[2].text, ms);
  assert.notEqual(ms.indexOf('Sesi tamat'), -1);
  // The clock belongs to the whole browser context: left paused, it would stop every later
  // page's timers.
  await page.clock.resume();
  await page.close();
});

test('the window buttons call the shell window API; the title bar is a drag region, its controls are not', async () => {
  const page = await openApp();
  await page.click('#winMin');
  await page.click('#winMax');
  await page.click('#winClose');
  assert.deepEqual(await page.evaluate(() => window.__shell.windowCalls), ['minimize', 'toggleMaximize', 'hide']);
  assert.equal(await page.getAttribute('#winClose', 'aria-label'), 'Close to tray');
  assert.equal(await page.getAttribute('#winClose', 'title'), 'Close (Kestro keeps running in the tray)');
  const regions = await page.evaluate(() => ['#titlebar', '.ks-brand', '.ks-logo', '.ks-titlebar-end', '.ks-tab', '#winMin']
    .map((s) => document.querySelector(s).hasAttribute('data-kestro-drag-region')));
  assert.deepEqual(regions, [true, true, true, true, false, false]);
  await page.close();
});

test('Escape: the request first (it denies), then the welcome, which is marked as welcomed', async () => {
  const page = await openApp({ storage: {} });
  await waitFor(() => page.evaluate(() => document.getElementById('welcome').classList.contains('is-on')), { what: 'welcome' });
  await page.evaluate(() => window.KestroApp.openDialog('request'));
  await page.keyboard.press('Escape');
  assert.deepEqual(await calls(page, 'reject_request'), [{ sid: 's1' }]);
  // Deny leaves the request open until the state drops it; the welcome stays open.
  assert.equal(await page.evaluate(() => document.getElementById('welcome').classList.contains('is-on')), true);
  await page.evaluate(() => window.KestroApp.closeDialog('request'));
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.getElementById('welcome').classList.contains('is-on')), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('welcomed')), '1');
  // A dialog without a data-escape element is hidden.
  await page.evaluate(() => { document.getElementById('passwordDialog').innerHTML = '<div class="ks-dialog"><input id="pw"></div>'; window.KestroApp.openDialog('passwordDialog'); });
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.getElementById('passwordDialog').classList.contains('is-on')), false);
  await page.close();
});

test('Tab and Shift+Tab wrap inside the open dialog', async () => {
  const page = await openApp({ storage: {} });
  await waitFor(() => page.evaluate(() => document.activeElement && document.activeElement.dataset.welcome === 'host'), { what: 'first choice focused' });
  const focused = () => page.evaluate(() => document.activeElement.dataset.welcome || document.activeElement.id);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'welcomeAutostart');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'host');
  for (const expected of ['connect', 'account', 'welcomeAutostart', 'host']) {
    await page.keyboard.press('Tab');
    assert.equal(await focused(), expected);
  }
  await page.close();
});

test('the welcome: when it shows, its choices and its start switch', async () => {
  const welcomeOn = (page) => page.evaluate(() => document.getElementById('welcome').classList.contains('is-on'));
  const cases = [
    [{}, sampleState(), true],
    [{ welcomed: '1' }, sampleState(), false],
    [{ devices: JSON.stringify([{ id: '111222333', name: 'x', group: '' }]) }, sampleState(), false],
    [{ recent: JSON.stringify([{ id: '111222333', name: '', dur: '1 min', when: 1 }]) }, sampleState(), false],
    [{}, sampleState({ account_token: 'tok' }), false],
    [{}, sampleState({ quick: true }), false],
    // Malformed lists count as empty.
    [{ devices: '{not json', recent: '"a string"' }, sampleState(), true],
    [{ welcomed: '0' }, sampleState(), true],
  ];
  // One page load per case is slow; the cases share one page, which forgets between them
  // that it showed the welcome already.
  const probe = await openApp();
  for (const [storage, state, shown] of cases) {
    await probe.evaluate(async ([st, s]) => {
      localStorage.clear();
      for (const [k, v] of Object.entries(st)) localStorage.setItem(k, v);
      window.__shell.state = s;
      window.KestroApp.closeDialog('welcome');
      window.KestroApp._page.welcomeShown = false;
      await window.KestroApp.refresh();
    }, [storage, state]);
    assert.equal(await welcomeOn(probe), shown, JSON.stringify(storage) + ' ' + JSON.stringify({ token: state.account_token, quick: state.quick }));
  }
  await probe.close();

  const page = await openApp({ storage: {}, state: sampleState({ autostart: true }) });
  assert.equal(await page.isChecked('#welcomeAutostart'), true);
  // Shown once per page load: closing it (without marking it) and rendering again keeps it closed.
  await page.evaluate(() => window.KestroApp.closeDialog('welcome'));
  await page.evaluate(() => window.KestroApp.refresh());
  assert.equal(await welcomeOn(page), false);
  await page.evaluate(() => window.KestroApp.openDialog('welcome'));
  // The switch calls set_autostart at once; an error becomes a bad toast: a sentence, the
  // program's own text in its tooltip.
  await page.evaluate(() => { window.__shell.replies.set_autostart = { error: 'systemd said no' }; });
  await page.click('#welcomeAutostart');
  assert.deepEqual(await calls(page, 'set_autostart'), [{ enabled: false }]);
  await waitFor(() => page.evaluate(() => !!document.querySelector('#toasts .ks-toast.is-bad')), { what: 'bad toast' });
  assert.equal(await page.textContent('#toasts .ks-toast.is-bad .ks-toast-text'), "Kestro couldn't save this on this computer.");
  assert.equal(await page.getAttribute('#toasts .ks-toast.is-bad', 'title'), 'systemd said no');
  // The account choice closes it, marks it and shows the Account pane.
  await page.click('[data-welcome="account"]');
  assert.equal(await welcomeOn(page), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('welcomed')), '1');
  assert.equal(await page.evaluate(() => document.querySelector('.page.is-on').id), 'settingsPage');
  assert.equal(await page.evaluate(() => document.querySelector('.ks-pane.is-on').id), 'paneAccount');
  await page.close();

  for (const [choice, pageId] of [['host', 'hostPage'], ['connect', 'connectPage']]) {
    const p = await openApp({ storage: {} });
    await p.evaluate(() => window.KestroApp.showTab('settings'));
    await p.click(`[data-welcome="${choice}"]`);
    assert.equal(await p.evaluate(() => document.querySelector('.page.is-on').id), pageId);
    assert.equal(await p.evaluate(() => localStorage.getItem('welcomed')), '1');
    await p.close();
  }
});

test('local storage: lists keep their limits, unreadable ones read as empty, failures are ignored', async () => {
  const page = await openApp();
  const r = await page.evaluate(() => {
    const s = window.KestroApp.store;
    const many = Array.from({ length: 60 }, (_, i) => ({ id: String(100000000 + i), name: 'd' + i, group: '' }));
    s.setList('devices', many);
    s.setList('recent', many);
    const out = {
      devices: JSON.parse(localStorage.getItem('devices')).length,
      firstDevice: JSON.parse(localStorage.getItem('devices'))[0].id,
      recent: JSON.parse(localStorage.getItem('recent')).length,
    };
    localStorage.setItem('devices', '[1,');
    out.malformed = s.list('devices');
    localStorage.setItem('devices', '{"a":1}');
    out.object = s.list('devices');
    out.missing = s.list('nothing-here');
    // Storage that refuses every call.
    const proto = Object.getPrototypeOf(localStorage);
    const saved = { get: proto.getItem, set: proto.setItem };
    proto.getItem = () => { throw new Error('denied'); };
    proto.setItem = () => { throw new Error('denied'); };
    out.refusedList = s.list('devices');
    out.refusedGet = s.get('welcomed', 'fallback');
    s.setList('devices', many);
    proto.getItem = saved.get;
    proto.setItem = saved.set;
    return out;
  });
  assert.deepEqual(r, { devices: 50, firstDevice: '100000000', recent: 12, malformed: [], object: [], missing: [], refusedList: [], refusedGet: 'fallback' });
  await page.close();
});

test('the page helpers format as the pages expect', async () => {
  const page = await openApp();
  const r = await page.evaluate(() => ({
    esc: [esc('<a href="x">&</a>'), esc(null), esc(undefined), esc(0)],
    id: [fmtIdLocal('123456789'), fmtIdLocal('123-456-789'), fmtIdLocal('1234'), fmtIdLocal('1234567890')],
    clock: [fmtClock(0), fmtClock(307), fmtClock(3600 + 307), fmtClock(36000)],
    bytes: [fmtBytes(999), fmtBytes(1500), fmtBytes(2.5e6), fmtBytes(3.21e9)],
    time: fmtTime(new Date(2026, 0, 2, 9, 41).getTime()),
  }));
  assert.deepEqual(r, {
    esc: ['&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;', '', '', '0'],
    id: ['123 456 789', '123 456 789', '1234', '123 456 789'],
    clock: ['00:00', '05:07', '1:05:07', '10:00:00'],
    bytes: ['999 B', '2 KB', '2.5 MB', '3.2 GB'],
    time: '09:41',
  });
  await page.close();
});

test('texts that would name a Windows facility are in the Linux wording in every language', async () => {
  const label = (page) => page.textContent('#welcome .ks-toggle span:last-child');
  const seen = {
    en: ['Start Kestro when you log in so this computer stays reachable', 'Start at login', 'a.txt saved to Downloads/Kestro',
      "The system didn't give Kestro admin access."],
    ms: ['Mulakan Kestro semasa anda log masuk supaya komputer ini sentiasa boleh dicapai', 'Mula semasa log masuk',
      'a.txt disimpan ke Downloads/Kestro', 'Sistem tidak memberikan akses pentadbir kepada Kestro.'],
    zh: ['登录时启动 Kestro，使这台电脑始终可被连接', '登录时启动', 'a.txt 已保存到 Downloads/Kestro', '系统未授予 Kestro 管理员权限。'],
  };
  for (const lang of ['en', 'ms', 'zh']) {
    const page = await openApp({ storage: {}, state: sampleState({ language: lang }) });
    assert.equal(await label(page), seen[lang][0], lang);
    assert.doesNotMatch(await label(page), /Windows/);
    // A text a script writes later, and one built with t, read the same.
    const later = await page.evaluate(() => {
      const el = document.createElement('span');
      el.textContent = 'Start at login';
      document.body.append(el);
      return new Promise((r) => setTimeout(() => r([el.textContent, window.t('{name} saved to Downloads/Kestro', { name: 'a.txt' })]), 0));
    });
    assert.deepEqual(later, [seen[lang][1], seen[lang][2]], lang);
    // The native side answers in the same English wording the page looks up.
    assert.equal(await page.evaluate((s) => window.t(s), "The system didn't give Kestro admin access."), seen[lang][3], lang);
    await page.close();
  }
  // No text of the dictionary names Windows, in any language.
  const dictText = fs.readFileSync(path.join(uiDir, 'i18n-dict.js'), 'utf8');
  const dict = JSON.parse(dictText.slice(dictText.indexOf('=') + 1).trim().replace(/;$/, ''));
  for (const lang of ['ms', 'zh']) {
    for (const [k, text] of Object.entries(dict[lang])) {
      assert.doesNotMatch(k, /Windows|UAC/, k);
      assert.doesNotMatch(text, /Windows|UAC/, k + ' ' + lang);
    }
  }
});

test('the viewer script lends its helpers and wires no connection of its own', async () => {
  const page = await openApp({ storage: { welcomed: '1', 'thumb:111222333': 'data:image/jpeg;base64,AAAA' } });
  const r = await page.evaluate(async () => {
    // A password field and a Connect button like the connect tab's: Enter and a click reach
    // no signalling socket.
    document.getElementById('connectPage').insertAdjacentHTML('beforeend', '<input id="password"><button id="connectBtn">Connect</button>');
    const sockets = [];
    const Real = window.WebSocket;
    window.WebSocket = function (...args) { sockets.push(args[0]); return new Real(...args); };
    const pw = document.getElementById('password');
    pw.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    document.getElementById('connectBtn').click();
    await new Promise((res) => setTimeout(res, 20));
    const v = window.KestroApp.viewer;
    const thumb = v.loadThumb('111222333');
    v.forgetThumb('111222333');
    return {
      sockets,
      stage: !!document.getElementById('stage') || !!document.getElementById('fsbar'),
      thumb,
      forgotten: localStorage.getItem('thumb:111222333'),
      friendly: typeof v.friendlyError('Wrong password'),
      presence: typeof v.queryPresence,
    };
  });
  assert.deepEqual(r, { sockets: [], stage: false, thumb: 'data:image/jpeg;base64,AAAA', forgotten: null, friendly: 'string', presence: 'function' });
  await page.close();
});

test('the support edition hides the tab strip', async () => {
  const page = await openApp({ state: sampleState({ quick: true }) });
  assert.equal(await page.evaluate(() => document.body.classList.contains('quick')), true);
  assert.equal(await page.isVisible('.ks-tabs'), false);
  await setState(page, { quick: false });
  await page.evaluate(() => window.KestroApp.refresh());
  assert.equal(await page.isVisible('.ks-tabs'), true);
  await page.close();
});

test('device lists of at most 560 px are marked narrow', async () => {
  const page = await openApp();
  const r = await page.evaluate(async () => {
    document.getElementById('hostPage').insertAdjacentHTML('beforeend',
      '<div class="ks-devices" id="wide" style="width:700px"></div><div class="ks-devices" id="slim" style="width:500px"></div>');
    await window.KestroApp.refresh();
    // The marks come from a ResizeObserver, which a loaded machine may run frames later.
    for (let i = 0; i < 400 && !document.getElementById('slim').classList.contains('is-narrow'); i++) {
      await new Promise((res) => setTimeout(res, 25));
    }
    await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
    return [document.getElementById('wide').classList.contains('is-narrow'), document.getElementById('slim').classList.contains('is-narrow')];
  });
  assert.deepEqual(r, [false, true]);
  await page.close();
});
