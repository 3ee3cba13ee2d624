// The session bar page (panel.html) in the real shell: it stores where the window moves to,
// shrinks the window to its small form and puts it back at the remembered place next time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ShellProcess, waitFor } from '../../tests/support/devtools.mjs';

let shell;
before(async () => {
  const storage = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-panel-'));
  shell = await ShellProcess.start(process.env.SHELL_TEST_HOST, [], { KESTRO_TEST_STORAGE: storage });
});
after(async () => { await shell?.stop(); });

const open = async (main) => {
  const args = { label: 'panel', page: 'panel.html', width: 480, height: 34, decorations: false };
  assert.equal(await main.evaluate(`kestroShell.invoke('open_window', ${JSON.stringify(args)})`), true);
  const panel = await shell.window('panel');
  await waitFor('the bar page', () => panel.evaluate(`typeof panelPage === 'object'`));
  return panel;
};
const size = (panel) => panel.evaluate(`kestroShell.window.outerSize()`);

test('the bar remembers its place and its small form', async () => {
  const main = await shell.window('main');
  await main.evaluate(`localStorage.removeItem('kestro-panel-pos'); localStorage.removeItem('kestro-panel-min'); true`);
  const panel = await open(main);
  const scale = await panel.evaluate(`kestroShell.window.scaleFactor()`);
  await panel.evaluate(`kestroShell.window.setPosition(300, 200).then(() => true)`);
  await waitFor('the stored place', async () => (await panel.evaluate(`localStorage.getItem('kestro-panel-pos')`)) === '300,200');
  await panel.evaluate(`document.getElementById('collapse').click(); true`);
  await waitFor('the small form', async () => (await size(panel)).width === Math.round(120 * scale));
  assert.equal((await size(panel)).height, Math.round(34 * scale));
  assert.equal(await panel.evaluate(`localStorage.getItem('kestro-panel-min')`), '1');
  // Closed a little later, so that this evaluation is usually answered before the page goes away.
  await panel.evaluateEndingPage(`setTimeout(() => kestroShell.window.close(), 50); true`);
  await waitFor('the bar gone', async () => !(await shell.targets()).some((t) => t.url.includes('panel.html')));

  // The next bar comes back small, where the last one was.
  const next = await open(main);
  await waitFor('the remembered place and form', async () => {
    const [pos, s] = await Promise.all([next.evaluate(`kestroShell.window.outerPosition()`), size(next)]);
    return pos.x === 300 && pos.y === 200 && s.width === Math.round(120 * scale);
  });
  assert.equal(await next.evaluate(`document.body.classList.contains('min')`), true);
});
