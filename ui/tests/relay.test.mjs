// "?relay": the viewer takes only relayed candidates, through a TURN server of the test
// namespace, and shows the route as relayed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServers, launchBrowser, waitFor } from './fixtures/harness.mjs';

const TURN_IP = '198.51.100.1';
let srv;
let br;
let turn;
let turnDir;

before(async () => {
  turnDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-turn-'));
  turn = spawn('/usr/bin/turnserver', [
    '-n', '--listening-ip=' + TURN_IP, '--relay-ip=' + TURN_IP, '--listening-port=3478',
    '--lt-cred-mech', '--user=kestro:relay-secret', '--realm=kestro.test', '--no-tls', '--no-dtls', '--no-cli',
    '--pidfile=' + path.join(turnDir, 'turn.pid'), '--log-file=stdout', '--simple-log',
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  turn.stdout.on('data', (d) => { log += d; });
  turn.stderr.on('data', (d) => { log += d; });
  await waitFor(() => /listener opened on|Total (UDP|General) servers/i.test(log), { what: 'turnserver: ' + log.slice(-400) });
  srv = await startServers();
  srv.sig.iceServers = [{ urls: 'turn:' + TURN_IP + ':3478?transport=udp', username: 'kestro', credential: 'relay-secret' }];
  br = await launchBrowser();
});
after(async () => {
  if (br) await br.close();
  if (srv) await srv.close();
  if (turn) { turn.kill('SIGTERM'); await new Promise((r) => turn.once('exit', r)); }
  fs.rmSync(turnDir, { recursive: true, force: true });
});

test('with "?relay" the session runs over the TURN relay and says so', async () => {
  const host = await br.context.newPage();
  await host.goto(srv.base + '/test/host.html');
  await host.evaluate(() => window.ready);
  const page = await br.context.newPage();
  await page.goto(srv.base + '/connect?id=123456789&relay');
  await page.fill('#password', 'secret');
  await page.click('#connectBtn');
  await waitFor(async () => (await page.textContent('#status')).trim() === 'Connected', { what: 'Connected', timeout: 20000 });
  await waitFor(() => page.evaluate(() => /· relay$/.test(document.getElementById('netStatsText').textContent)), { what: 'relay line' });
  const sent = srv.sig.viewerMessages.filter((m) => m.type === 'ice').map((m) => m.candidate.candidate);
  assert.ok(sent.length > 0);
  assert.ok(sent.every((c) => / typ relay /.test(c)), 'the viewer offers relayed candidates only');
  // Every route the statistics report is relayed (a tick may find no selected pair at all).
  const paths = await page.evaluate(() => new Promise((res) => {
    const seen = [];
    document.addEventListener('kestro:stats', (e) => { seen.push(e.detail.path); if (seen.length === 3) res(seen); });
  }));
  assert.ok(paths.includes('relay') && !paths.includes('direct'), JSON.stringify(paths));
  assert.equal(await page.evaluate(() => kestroViewerSession.pc.getConfiguration().iceTransportPolicy), 'relay');
});
