// A viewer window of the shell against the whole host side (build/kestro --host on its own
// Xvfb, build/kestro-server): the main page opens a "session-<id>" window, whose viewer page
// connects with the one-time password and decodes the host's screen in Qt WebEngine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ShellProcess, waitFor } from '../../tests/support/devtools.mjs';
import { startRealHost } from '../../../tests/e2e/real_host.mjs';

let host;
let shell;

before(async () => {
  host = await startRealHost({ screen: '1280x720x24' });
  const storage = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-shell-'));
  shell = await ShellProcess.start(process.env.SHELL_TEST_HOST, [], { KESTRO_TEST_STORAGE: storage });
});

after(async () => {
  await shell?.stop();
  await host?.close();
});

test('a session window opened by a page connects to a real host and decodes its screen', async () => {
  const main = await shell.window('main');
  const label = 'session-' + host.deviceId;
  const page = `${host.base}/connect?id=${host.deviceId}`;
  assert.equal(await main.evaluate(`kestroShell.invoke('open_window', ${JSON.stringify({ label, page })})`), true);
  const viewer = await shell.window(label);
  // The button is in the markup before the viewer script has run; on a loaded machine a click
  // between the two would go nowhere.
  await waitFor('the viewer page', () => viewer.evaluate(`document.readyState === 'complete' && !!document.getElementById('connectBtn')`));
  await viewer.evaluate(`document.getElementById('password').value = ${JSON.stringify(host.password())};
    document.getElementById('connectBtn').click(); true`);
  try {
    await waitFor('Connected', async () => (await viewer.evaluate(`document.getElementById('status').textContent.trim()`)) === 'Connected', 60000);
    const decoded = `(async () => { if (typeof kestroViewerSession === 'undefined' || !kestroViewerSession.pc) return 0; let n = 0;
      (await kestroViewerSession.pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') n = s.framesDecoded; }); return n; })()`;
    await waitFor('30 decoded frames', async () => (await viewer.evaluate(decoded)) >= 30, 60000);
    const size = await viewer.evaluate(`(() => { const v = document.getElementById('screen'); return [v.videoWidth, v.videoHeight]; })()`);
    assert.deepEqual(size, [host.screen.width, host.screen.height]);
  } catch (e) {
    const status = await viewer.evaluate(`document.getElementById('status').textContent.trim()`).catch((x) => x.message);
    e.message += `\n--- viewer status: ${status}\n--- host side:\n${host.logText()}\n--- host log:\n${host.hostLog()}` +
      `\n--- shell (${JSON.stringify(shell.exited)}):\n${shell.output.slice(-20000)}`;
    throw e;
  }
});

// The desktop viewer page itself: session.html takes its arguments with take_session (here
// the test host's stand-in for the program's hand-over), connects, decodes, reports to the
// main window, goes full screen and back to its earlier geometry, and closes on End.
test('the viewer window page takes its session, connects, reports to main and ends', async () => {
  const main = await shell.window('main');
  await main.evaluate(`window.__sessions = []; kestroShell.listen('session', (e) => window.__sessions.push(e.payload)).then(() => true)`);
  // The browser page's window of the test above ends its session (a remote page may not
  // close its window); the host then has a new one-time password. This window has a label
  // of its own.
  const used = host.password();
  const old = await shell.window('session-' + host.deviceId, 3000).catch(() => null);
  if (old) {
    await old.evaluate(`disconnect(); true`).catch(() => {});
    await waitFor('a new one-time password', async () => host.password() !== used, 20000).catch(() => {});
  }
  const label = 'session-page-' + host.deviceId;
  const bootstrap = {
    language: 'en', server: host.base.replace(/^http/, 'ws') + '/ws', theme: 'dark', token: null,
    session: { id: host.deviceId, password: host.password(), account: false, name: 'Test host', view_only: false, fullscreen: false },
  };
  await main.evaluate(`kestroShell.invoke('stage_session', ${JSON.stringify({ label, bootstrap })})`);
  assert.equal(await main.evaluate(`kestroShell.invoke('open_window', ${JSON.stringify({ label, page: 'session.html', width: 1280, height: 800, decorations: false })})`), true);
  const viewer = await shell.window(label);
  const status = () => viewer.evaluate(`document.getElementById('status').textContent.trim()`);
  try {
    await waitFor('Connected', async () => (await viewer.evaluate(`!!(window.kestroViewerSession && kestroViewerSession.connectedAt > 0)`)), 60000);
    const decoded = `(async () => { const pc = kestroViewerSession.pc; if (!pc) return 0; let n = 0;
      (await pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') n = s.framesDecoded; }); return n; })()`;
    await waitFor('30 decoded frames', async () => (await viewer.evaluate(decoded)) >= 30, 60000);
    const facts = await viewer.evaluate(`(() => {
      const v = document.getElementById('screen');
      const r = kestroViewerSession.pc.getReceivers()[0];
      return { size: [v.videoWidth, v.videoHeight], theme: document.documentElement.getAttribute('data-theme'),
        title: document.getElementById('winTitle').textContent,
        delay: 'jitterBufferTarget' in r ? r.jitterBufferTarget : 'playoutDelayHint' in r ? r.playoutDelayHint : 'none',
        // What the viewer script and the page take for granted in this engine.
        missing: Object.entries({
          replaceChildren: 'replaceChildren' in Element.prototype, toggleAttribute: 'toggleAttribute' in Element.prototype,
          blobArrayBuffer: 'arrayBuffer' in Blob.prototype, pointerCapture: 'setPointerCapture' in Element.prototype,
          sctp: 'sctp' in RTCPeerConnection.prototype, cssInset: CSS.supports('inset', '0'), cssGap: CSS.supports('gap', '2px'),
          resizeObserver: typeof ResizeObserver === 'function', maxContent: CSS.supports('width', 'max-content'),
        }).filter(([, ok]) => !ok).map(([name]) => name) };
    })()`);
    assert.deepEqual(facts.size, [host.screen.width, host.screen.height]);
    assert.equal(facts.theme, 'dark');
    assert.match(facts.title, /^Test host\d{3} \d{3} \d{3}$/);
    assert.equal(facts.delay, 0, 'the playout delay is asked to be none in whichever form the engine has');
    assert.deepEqual(facts.missing, []);
    await waitFor('"connected" at main', async () => (await main.evaluate(`window.__sessions.length`)) === 1);
    assert.deepEqual(await main.evaluate(`window.__sessions[0]`), { id: host.deviceId, kind: 'connected' });

    // Full screen and back: the window returns to its size.
    const before = await viewer.evaluate(`kestroShell.window.outerSize()`);
    await viewer.evaluate(`kestroViewer.enterFullscreen().then(() => true)`);
    await waitFor('full screen', () => viewer.evaluate(`kestroShell.window.isFullscreen()`));
    await viewer.evaluate(`kestroViewer.exitFullscreen().then(() => true)`);
    await waitFor('the earlier size', async () => {
      const now = await viewer.evaluate(`kestroShell.window.outerSize()`);
      return !(await viewer.evaluate(`kestroShell.window.isFullscreen()`)) && now.width === before.width && now.height === before.height;
    });

    // At the window's least size the tool bar gives way (icons only here) and fits inside it.
    // (Asked again until the page has the new width.)
    await waitFor('the least size', async () => {
      await viewer.evaluate(`kestroShell.window.setSize(640, 420).then(() => true)`);
      return (await viewer.evaluate(`innerWidth`)) <= 660;
    });
    const narrow = `(() => {
      const bar = document.getElementById('toolbar').getBoundingClientRect();
      return { width: innerWidth, left: bar.left, right: bar.right, moved: !!document.querySelector('#toolbar .is-overflow'),
        classes: document.getElementById('toolbar').className };
    })()`;
    await waitFor('the tool bar within 640 px', async () => {
      const n = await viewer.evaluate(narrow);
      return n.width <= 660 && n.left >= 0 && n.right <= n.width && n.classes.includes('is-compact');
    }).catch(async (e) => { e.message += ' ' + JSON.stringify(await viewer.evaluate(narrow)); throw e; });

    // Clicked after the evaluation has answered: the window goes away with the click.
    await viewer.evaluate(`setTimeout(() => document.getElementById('disconnectBtn').click(), 0); true`);
    await waitFor('"ended" at main', async () => (await main.evaluate(`window.__sessions.length`)) === 2);
    const ended = await main.evaluate(`window.__sessions[1]`);
    assert.equal(ended.kind, 'ended');
    assert.ok(ended.durationMs > 0);
    await waitFor('the viewer window closed', async () => !(await shell.targets()).some((t) => t.url.includes('session.html')));
  } catch (e) {
    e.message += `\n--- viewer status: ${await status().catch((x) => x.message)}\n--- host side:\n${host.logText()}\n--- host log:\n${host.hostLog()}` +
      `\n--- shell (${JSON.stringify(shell.exited)}):\n${shell.output.slice(-20000)}`;
    throw e;
  }
});
