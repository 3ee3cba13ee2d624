// Two computers on this machine: build/kestro-server on loopback, the desktop program B (the
// host) on one Xvfb and the desktop program A (the viewer) on another, each with its own data,
// home and XDG folders, both driven over the shell's test-only DevTools port. A types B's ID in
// its connect tab and B's one-time password in the password dialog; B's hidden main window
// comes back with its request dialog and a desktop notification, and the request is allowed;
// A's viewer window takes its session from the program and decodes B's screen while B's host
// tab shows the session and B's session bar and frame cover its screen; the bar's Pause takes
// control away and the host tab's Resume gives it back; the bar is made small; the host tab's
// End ends the session on both sides, and the bar and frame go; A's Reconnect with the used
// one-time password is refused and reported in A's connect tab; a second session with the new
// password brings the bar back small where it was, and ends by closing A's viewer window.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { ShellProcess, freePort, waitFor } from './support/devtools.mjs';

const binaryDir = process.env.KESTRO_BINARY_DIR;
const kestro = path.join(binaryDir, 'kestro');
const HOST_SCREEN = { width: 1280, height: 720 };

const cleanup = [];
const logs = [];
after(async () => {
  for (const step of cleanup.reverse()) await step().catch(() => {});
});

// A child whose standard error is kept, time-stamped, for the failure report.
function startChild(name, file, args, options = {}) {
  const child = spawn(file, args, { stdio: ['ignore', 'ignore', 'pipe'], ...options });
  const t0 = Date.now();
  const lines = [];
  child.stderr?.on('data', (d) => {
    for (const line of String(d).split('\n')) if (line) lines.push(`+${Date.now() - t0}ms ${line}`);
  });
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.once('error', (e) => lines.push(`${name}: ${e.message}`));
  logs.push({ name, text: () => lines.join('\n') });
  cleanup.push(async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 8000);
    await child.exited;
    clearTimeout(timer);
  });
  return child;
}

// An Xvfb of its own (it picks a free display number itself); a start that collides with
// another server starting at the same moment ends at once and is tried again.
async function startXvfb(name, screen) {
  for (let attempt = 1; ; attempt++) {
    const xvfb = startChild(name, 'Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-noreset', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let text = '';
    xvfb.stdio[3].on('data', (d) => (text += d));
    await waitFor(`${name} to start`, () => /\d+\n/.test(text) || xvfb.exitCode !== null || xvfb.signalCode !== null);
    if (/\d+\n/.test(text) && xvfb.exitCode === null) {
      const display = ':' + text.trim();
      execFileSync('xset', ['-display', display, 'r', 'off']);
      return display;
    }
    if (attempt === 3) throw new Error(`${name} did not start`);
  }
}

function settingsDir(name, server, hostBar) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `kestro-two-${name}-`));
  const settings = {
    server, fps: 15, bitrate_kbps: 2000, unattended: null, auto_accept: false, theme: 'light',
    perms: { input: true, files: true, clipboard: true }, host_bar: hostBar, account: null, account_link: false,
    account_trust: false, language: 'en', admin_mode: false,
  };
  fs.writeFileSync(path.join(dir, 'settings.json'), JSON.stringify(settings, null, 2));
  cleanup.push(async () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

async function startDesktop(name, display, server, hostBar) {
  const dir = settingsDir(name, server, hostBar);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), `kestro-two-${name}-home-`));
  cleanup.push(async () => fs.rmSync(home, { recursive: true, force: true }));
  const runtime = path.join(home, 'run');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const desktop = await ShellProcess.start(kestro, [], {
    DISPLAY: display,
    KESTRO_DATA_DIR: dir,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_RUNTIME_DIR: runtime,
    // No service under this root: the engine runs in the program.
    KESTRO_SERVICE_ROOT: home,
  });
  desktop.dataDir = dir;
  desktop.display = display;
  cleanup.push(() => desktop.stop());
  logs.push({ name: `${name} output`, text: () => desktop.output });
  logs.push({ name: `${name} kestro.log`, text: () => fs.readFileSync(path.join(dir, 'kestro.log'), 'utf8') });
  return desktop;
}

// Top-level windows of a display with a name: {id, name, width, height, x, y}.
function topWindows(display) {
  const out = execFileSync('xwininfo', ['-display', display, '-root', '-children'], { encoding: 'utf8' });
  const list = [];
  for (const line of out.split('\n')) {
    const m = line.match(/^\s+(0x[0-9a-f]+) "(.+?)": \(.*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/);
    if (m) list.push({ id: m[1], name: m[2], width: +m[3], height: +m[4], x: +m[5], y: +m[6] });
  }
  return list;
}
const windowNamed = (display, name) => topWindows(display).find((w) => w.name === name);

// A real click: the pointer pressed and released over the element's centre. A click that
// closes its own window may never be answered: then the release is not waited for long.
async function click(page, selector, { closesWindow = false } = {}) {
  const at = await page.evaluate(`(() => {
    const el = document.querySelector(${JSON.stringify(selector)});
    if (!el) throw new Error('no element ' + ${JSON.stringify(selector)});
    const r = el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  })()`);
  await page.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: at.x, y: at.y });
  await page.send('Input.dispatchMouseEvent', { type: 'mousePressed', x: at.x, y: at.y, button: 'left', buttons: 1, clickCount: 1 });
  const release = page.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x: at.x, y: at.y, button: 'left', buttons: 0, clickCount: 1 });
  if (!closesWindow) return release;
  let timer;
  await Promise.race([release.catch(() => {}), new Promise((resolve) => (timer = setTimeout(resolve, 5000)))]);
  clearTimeout(timer);
}
// Text typed into the focused element, as a keyboard would.
const type = (page, text) => page.send('Input.insertText', { text });
const shown = (page, id) => page.evaluate(`document.getElementById(${JSON.stringify(id)}).classList.contains('is-on')`);
const text = (page, id) => page.evaluate(`(document.getElementById(${JSON.stringify(id)}) || {}).textContent || ''`);
const grouped = (id) => id.replace(/(\d{3})(?=\d)/g, '$1 ');

// The first run's welcome, answered with one of its choices.
async function answerWelcome(main, choice) {
  await waitFor('the welcome', () => main.evaluate(`document.getElementById('welcome').classList.contains('is-on')`));
  await waitFor('the welcome to settle', () => main.evaluate('document.getAnimations().length === 0'));
  await click(main, `[data-welcome="${choice}"]`);
  await waitFor('the welcome to close', async () => !(await shown(main, 'welcome')));
}

const decodedFrames = `(async () => { const pc = window.kestroViewerSession && kestroViewerSession.pc; if (!pc) return 0; let n = 0;
  (await pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') n = s.framesDecoded || 0; }); return n; })()`;

test('A connects to B through both programs\' pages; the session runs, pauses and ends from either side', async () => {
  const serverProgram = path.join(binaryDir, 'kestro-server');
  const port = await freePort();
  const serverData = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-two-server-'));
  cleanup.push(async () => fs.rmSync(serverData, { recursive: true, force: true }));
  startChild('kestro-server', serverProgram, ['--listen', `127.0.0.1:${port}`, '--data', serverData]);
  const base = `http://127.0.0.1:${port}`;
  const server = `ws://127.0.0.1:${port}/ws`;

  const displayB = await startXvfb('Xvfb B', `${HOST_SCREEN.width}x${HOST_SCREEN.height}x24`);
  const displayA = await startXvfb('Xvfb A', '1920x1080x24');
  // Something moving on B's screen, so that every captured frame is a new one.
  const painter = startChild('x_recorder B', process.env.X_RECORDER, ['--animate'], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, DISPLAY: displayB },
  });
  let painterReady = false;
  readline.createInterface({ input: painter.stdout }).on('line', (l) => (painterReady ||= l.includes('"ready"')));
  await waitFor('kestro-server', async () => (await fetch(base + '/connect').catch(() => null))?.ok);
  // The desktop's notification daemon (python-dbusmock) on this test's session bus; its log
  // lists the notifications shown.
  const notifyLog = path.join(serverData, 'notifications.log');
  startChild('notification daemon', '/usr/bin/python3', ['-m', 'dbusmock', '--session', '-t', 'notification_daemon', '-l', notifyLog]);
  const notifications = () => (fs.existsSync(notifyLog) ? fs.readFileSync(notifyLog, 'utf8') : '');
  logs.push({ name: 'notifications', text: notifications });
  await waitFor('the notification daemon', () =>
    execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
      '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.Notifications'], { encoding: 'utf8' }).includes('true'));

  const [hostProgram, viewerProgram] = await Promise.all([
    startDesktop('B', displayB, server, true),
    startDesktop('A', displayA, server, false),
  ]);
  let hostMain;
  let viewerMain;
  let viewer;
  try {
    await waitFor('the painter on B', () => painterReady);
    [hostMain, viewerMain] = await Promise.all([hostProgram.window('main'), viewerProgram.window('main')]);
    const stateB = await waitFor('B online', async () => {
      const s = await hostMain.evaluate(`window.KestroApp && KestroApp.state()`);
      return s && s.online && s.device_id && s.password ? s : null;
    }, 90000);
    const deviceB = stateB.device_id;
    await answerWelcome(hostMain, 'host');
    await waitFor('B ready on its host tab', async () => (await text(hostMain, 'hostStatus')) === 'Ready for connections');
    assert.equal((await text(hostMain, 'deviceIdBig')).replace(/ /g, ''), deviceB);
    assert.equal(await text(hostMain, 'passwordBig'), stateB.password);
    // B's user has put the main window away; a request brings it back.
    await hostMain.evaluate('kestroShell.window.hide()');
    await waitFor('B\'s main window hidden', async () => !(await hostMain.evaluate('kestroShell.window.isVisible()')));

    // A: the welcome's "Connect to another computer" shows the connect tab.
    await waitFor('A rendered', () => viewerMain.evaluate(`!!(window.KestroApp && KestroApp.state())`));
    await viewerMain.evaluate(`window.__reports = []; kestroShell.listen('session', (e) => window.__reports.push(e.payload)).then(() => true)`);
    await answerWelcome(viewerMain, 'connect');
    await waitFor('the connect tab', () => shown(viewerMain, 'connectPage'));

    // B's ID typed in, grouped as it is typed; then the password dialog for it.
    await click(viewerMain, '#deviceId');
    await waitFor('the ID field focused', () => viewerMain.evaluate(`document.activeElement.id === 'deviceId'`));
    for (const part of [deviceB.slice(0, 4), deviceB.slice(4)]) await type(viewerMain, part);
    assert.equal(await viewerMain.evaluate(`document.getElementById('deviceId').value`), grouped(deviceB));
    await click(viewerMain, '#connectGo');
    await waitFor('the password dialog', () => shown(viewerMain, 'passwordDialog'));
    assert.equal(await text(viewerMain, 'pwTitleId'), grouped(deviceB));
    await waitFor('the password field focused', () => viewerMain.evaluate(`document.activeElement.id === 'password'`));
    await type(viewerMain, stateB.password);
    await click(viewerMain, '#pwConnect');
    await waitFor('the password dialog to close', async () => !(await shown(viewerMain, 'passwordDialog')));

    // A's viewer window: its own window on A's screen, its session handed over by the program.
    viewer = await viewerProgram.window('session-' + deviceB);
    const win = await waitFor('the viewer window on A\'s screen', () => windowNamed(displayA, `${grouped(deviceB)} - Kestro`));
    assert.deepEqual([win.width, win.height], [1280, 800]);
    const args = await waitFor('the viewer took its session', () =>
      viewer.evaluate(`typeof viewerPage === 'object' && viewerPage.state.ARGS ? JSON.parse(JSON.stringify(viewerPage.state.ARGS)) : null`));
    assert.deepEqual(args, {
      language: 'en', server, theme: 'light', token: null,
      session: { account: false, fullscreen: false, id: deviceB, name: '', password: stateB.password, view_only: false },
    });
    assert.deepEqual(await viewerMain.evaluate(`kestroShell.invoke('open_sessions', {})`), [deviceB]);

    // B's main window comes back with its request dialog, and a notification tells B's user.
    await waitFor('the request dialog on B', () => shown(hostMain, 'request'), 60000);
    await waitFor('B\'s main window shown', () => hostMain.evaluate('kestroShell.window.isVisible()'));
    await waitFor('the notification on B', () => /Notify .*"Incoming connection" ".* wants to control this computer\. Open Kestro to allow or deny\."/.test(notifications()));
    assert.equal(await text(hostMain, 'reqTitle'), 'Someone wants to connect');
    assert.match(await text(hostMain, 'requestCountdown'), /^Denies automatically in \d+ s$/);
    await click(hostMain, '#allowBtn');
    await waitFor('the session on B\'s host tab', async () => (await text(hostMain, 'hostStatus')) === 'Remote session active', 60000);
    await waitFor('the request dialog to close', async () => !(await shown(hostMain, 'request')));
    assert.match(await text(hostMain, 'hostSub'), /^Controlled by /);

    // A decodes B's screen, and the frames keep coming.
    await waitFor('A connected', () => viewer.evaluate(`!!(window.kestroViewerSession && kestroViewerSession.connectedAt > 0)`), 60000);
    await waitFor('"connected" at A\'s main window', () => viewerMain.evaluate(`window.__reports.some((r) => r.kind === 'connected')`));
    const first = await waitFor('10 decoded frames', async () => {
      const n = await viewer.evaluate(decodedFrames);
      return n >= 10 && n;
    }, 60000);
    await waitFor('10 more decoded frames', async () => (await viewer.evaluate(decodedFrames)) >= first + 10, 60000);
    const presented = await viewer.evaluate(`new Promise((resolve, reject) => {
      setTimeout(() => reject(new Error('no new frame for 20 s')), 20000);
      const v = document.getElementById('screen');
      const seen = [];
      const next = (now, meta) => { seen.push(meta.presentedFrames); if (seen.length < 5) v.requestVideoFrameCallback(next); else resolve(seen); };
      v.requestVideoFrameCallback(next);
    })`);
    assert.ok(presented.every((n, i) => i === 0 || n > presented[i - 1]), JSON.stringify(presented));
    assert.deepEqual(await viewer.evaluate(`[document.getElementById('screen').videoWidth, document.getElementById('screen').videoHeight]`),
      [HOST_SCREEN.width, HOST_SCREEN.height]);

    // B's session bar at the top centre and its frame over the whole screen, as pages of B.
    const bar = await waitFor('the session bar on B', () => windowNamed(displayB, 'Kestro session'));
    const frame = await waitFor('the frame on B', () => windowNamed(displayB, 'Kestro session frame'));
    assert.deepEqual([bar.x, bar.y, bar.width, bar.height], [(HOST_SCREEN.width - 480) / 2, 0, 480, 34]);
    assert.deepEqual([frame.x, frame.y, frame.width, frame.height], [0, 0, HOST_SCREEN.width, HOST_SCREEN.height]);
    const pages = (await hostProgram.targets()).map((t) => t.url);
    assert.ok(pages.some((u) => u.endsWith('/panel.html')) && pages.some((u) => u.endsWith('/frame.html')), pages.join(' '));
    const panel = await hostProgram.window('panel');
    const from = (await hostMain.evaluate(`KestroApp.state()`)).session_from;
    await waitFor('the bar names the viewer', async () => (await text(panel, 'who')) === (from || 'Someone'));
    await waitFor('the bar\'s timer to run', async () => (await text(panel, 'timer')) !== '00:00', 20000);

    // Pause on the bar takes control away from A; Resume on B's host tab gives it back.
    const bannerShown = () => viewer.evaluate(`!!document.querySelector('#pausedBanner.show')`);
    await click(panel, '#pause');
    await waitFor('the bar paused', async () => (await text(panel, 'what')) === 'is watching (control paused)' && (await text(panel, 'pause')) === 'Resume');
    await waitFor('B\'s host tab paused', async () => (await text(hostMain, 'pauseBtn')) === 'Resume' && (await text(hostMain, 'hostSub')).endsWith(' · control paused'));
    await waitFor('the pause banner on A', bannerShown);
    await click(hostMain, '#pauseBtn');
    await waitFor('the bar active again', async () => (await text(panel, 'pause')) === 'Pause');
    await waitFor('the pause banner gone on A', async () => !(await bannerShown()));

    // The viewer keeps a picture of B's screen for A's device lists.
    await waitFor('the thumbnail of B', () => viewer.evaluate(`(localStorage.getItem('thumb:${deviceB}') || '').startsWith('data:image/jpeg')`), 30000);

    // B's user shrinks the bar; the next session's bar comes back small.
    await click(panel, '#collapse');
    await waitFor('the small bar on B', () => windowNamed(displayB, 'Kestro session')?.width === 120);

    // A's tool bar shows the session's figures while it runs.
    const figures = `(() => ({ quality: document.getElementById('qualityText').textContent,
      net: document.getElementById('netStatsText').textContent, time: document.getElementById('sessionTime').textContent,
      tech: document.getElementById('stats').textContent, lit: document.querySelectorAll('#netStats .bars .on').length }))()`;
    const live = await waitFor('the session\'s figures on A\'s tool bar', async () => {
      const now = await viewer.evaluate(figures);
      if (!(/ fps /.test(now.quality) && / fps /.test(now.net) && now.time && now.tech && now.lit > 0)) throw new Error(JSON.stringify(now));
      return now;
    }, 30000);

    // End on B's host tab (the small bar has no End): the session ends on both sides, the bar
    // and frame go.
    await click(hostMain, '#endBtn');
    await waitFor('B ready again', async () => (await text(hostMain, 'hostStatus')) === 'Ready for connections', 30000);
    await waitFor('the bar and frame gone from B\'s screen', () => !topWindows(displayB).some((w) => w.name.startsWith('Kestro session')), 20000);
    await waitFor('the bar and frame pages gone', async () =>
      !(await hostProgram.targets()).some((t) => /\/(panel|frame)\.html$/.test(t.url)), 20000);
    // A's viewer window stays with the end and the choice to reconnect; its main window heard of it.
    await waitFor('the ended actions on A', () => viewer.evaluate(`!document.getElementById('endedActions').hidden`), 30000);
    const endText = 'The person at that computer ended the session.';
    assert.equal((await text(viewer, 'status')).trim(), endText);
    // No figure of the ended session stays on its tool bar.
    assert.deepEqual(await viewer.evaluate(figures), { quality: 'Measuring…', net: '', time: '', tech: '', lit: 0 }, JSON.stringify(live));
    const ended = await waitFor('"ended" at A\'s main window', () =>
      viewerMain.evaluate(`window.__reports.find((r) => r.kind === 'ended') || null`));
    assert.equal(ended.id, deviceB);
    assert.equal(ended.error, endText);
    assert.ok(ended.durationMs > 0, JSON.stringify(ended));
    // The used one-time password is replaced on B.
    await waitFor('a new one-time password on B', async () => {
      const now = await text(hostMain, 'passwordBig');
      return /^[a-z2-9]{8}$/.test(now) && now !== stateB.password;
    });
    assert.ok(!(await viewerMain.evaluate(`window.__reports.some((r) => r.kind === 'failed')`)));
    await waitFor('B in A\'s recent list', async () => (await text(viewerMain, 'recent')).includes(grouped(deviceB)));
    assert.equal(await viewerMain.evaluate(`document.querySelectorAll('#recent .ks-device-thumb').length`), 1);

    // Reconnect tries the password the window was opened with, which B has replaced: the attempt
    // is refused, the window reports "failed" and closes, and A's connect tab says why.
    await click(viewer, '#reconnectBtn', { closesWindow: true });
    const failed = await waitFor('"failed" at A\'s main window', () =>
      viewerMain.evaluate(`window.__reports.find((r) => r.kind === 'failed') || null`), 30000);
    assert.equal(failed.id, deviceB);
    await waitFor('the viewer window gone', () => !windowNamed(displayA, `${grouped(deviceB)} - Kestro`), 20000);
    await waitFor('no open session on A', async () => (await viewerMain.evaluate(`kestroShell.invoke('open_sessions', {})`)).length === 0);
    await waitFor('the refusal on A\'s connect tab', async () => (await text(viewerMain, 'connectError')).startsWith('Wrong password.'));
    assert.equal(await viewerMain.evaluate(`document.getElementById('deviceId').value`), grouped(deviceB));
    assert.ok(await shown(viewerMain, 'connectPage'));
    assert.equal(await shown(hostMain, 'request'), false);

    // Again with B's new password; this time A ends the session with its window's close button.
    const password = await text(hostMain, 'passwordBig');
    await click(viewerMain, '#connectGo');
    await waitFor('the password dialog again', () => shown(viewerMain, 'passwordDialog'));
    await waitFor('the password field focused again', () => viewerMain.evaluate(`document.activeElement.id === 'password'`));
    await type(viewerMain, password);
    await click(viewerMain, '#pwConnect');
    viewer = await viewerProgram.window('session-' + deviceB);
    await waitFor('the second request on B', () => shown(hostMain, 'request'), 60000);
    await click(hostMain, '#allowBtn');
    await waitFor('the second session on B', async () => (await text(hostMain, 'hostStatus')) === 'Remote session active', 60000);
    await waitFor('the bar and frame back on B', () => windowNamed(displayB, 'Kestro session') && windowNamed(displayB, 'Kestro session frame'));
    await waitFor('the bar small where it was', () => {
      const small = windowNamed(displayB, 'Kestro session');
      return small && small.width === 120 && small.height === 34 && small.x === bar.x && small.y === bar.y;
    });
    const smallPanel = await hostProgram.window('panel');
    await click(smallPanel, '#expand');
    await waitFor('the full bar again', () => windowNamed(displayB, 'Kestro session')?.width === 480);
    await waitFor('frames of the second session', async () => (await viewer.evaluate(decodedFrames)) >= 5, 60000);
    await waitFor('the second "connected"', () => viewerMain.evaluate(`window.__reports.filter((r) => r.kind === 'connected').length === 2`));
    await click(viewer, '#winClose', { closesWindow: true });
    const second = await waitFor('the second "ended"', () => viewerMain.evaluate(`window.__reports.filter((r) => r.kind === 'ended')[1] || null`));
    assert.equal(second.error, undefined);
    assert.ok(second.durationMs > 0, JSON.stringify(second));
    await waitFor('the viewer window closed', () => !windowNamed(displayA, `${grouped(deviceB)} - Kestro`), 20000);
    await waitFor('B ready after the viewer left', async () => (await text(hostMain, 'hostStatus')) === 'Ready for connections', 30000);
    await waitFor('the bar and frame gone again', () => !topWindows(displayB).some((w) => w.name.startsWith('Kestro session')), 20000);
    assert.match(fs.readFileSync(path.join(hostProgram.dataDir, 'kestro.log'), 'utf8'), /session ended: Viewer disconnected/);
    assert.equal(await viewerMain.evaluate(`window.__reports.filter((r) => r.kind === 'failed').length`), 1);
    assert.equal(hostProgram.exited, null);
    assert.equal(viewerProgram.exited, null);
  } catch (e) {
    const look = async (what, page, expr) => `${what}: ${page ? await page.evaluate(expr).catch((x) => x.message) : '(no page)'}`;
    const report = [
      await look('B host tab', hostMain, `document.getElementById('hostStatus').textContent + ' / ' + document.getElementById('hostSub').textContent`),
      await look('A connect error', viewerMain, `document.getElementById('connectError').textContent`),
      await look('A reports', viewerMain, `JSON.stringify(window.__reports)`),
      await look('A viewer status', viewer, `document.getElementById('status').textContent`),
      ...logs.map((l) => {
        let body;
        try { body = l.text(); } catch (x) { body = x.message; }
        return `--- ${l.name}:\n${body.slice(-20000)}`;
      }),
    ];
    e.message += '\n' + report.join('\n');
    throw e;
  }
});
