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
    const decoded = `(async () => { if (typeof pc === 'undefined' || !pc) return 0; let n = 0;
      (await pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') n = s.framesDecoded; }); return n; })()`;
    await waitFor('30 decoded frames', async () => (await viewer.evaluate(decoded)) >= 30, 60000);
    const size = await viewer.evaluate(`(() => { const v = document.getElementById('screen'); return [v.videoWidth, v.videoHeight]; })()`);
    assert.deepEqual(size, [host.screen.width, host.screen.height]);
  } catch (e) {
    const status = await viewer.evaluate(`document.getElementById('status').textContent.trim()`).catch((x) => x.message);
    e.message += `\n--- viewer status: ${status}\n--- host side:\n${host.logText()}\n--- host log:\n${host.hostLog()}`;
    throw e;
  }
});
