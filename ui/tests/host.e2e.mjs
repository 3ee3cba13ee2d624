// The browser viewer page against the real C++ WebRTC host session (session_host, with a
// synthetic H.264 source): the fake signalling server relays its JSON lines.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { startServers, launchBrowser, waitFor, loopbackOnly } from './fixtures/harness.mjs';

const hostBinary = process.env.KESTRO_SESSION_HOST ||
  path.join(process.env.KESTRO_BINARY_DIR || path.resolve('../../build'), 'tests', 'e2e', 'session_host');

let srv;
let br;
let host;

before(async () => {
  assert.ok(fs.existsSync(hostBinary), 'the session host is built: ' + hostBinary);
  srv = await startServers();
  // A viewer's "connect" starts the host program; its offer and candidates go to the viewer,
  // the viewer's answer and candidates to its standard input.
  srv.sig.onConnect = (sock) => {
    sock.send(JSON.stringify({ type: 'pending' }));
    host = spawn(hostBinary, ['--width', '1280', '--height', '720', '--fps', '30'], { stdio: ['pipe', 'pipe', 'pipe'] });
    host.stderr.on('data', () => {});
    const lines = readline.createInterface({ input: host.stdout });
    lines.on('line', (line) => {
      let m;
      try { m = JSON.parse(line); } catch (e) { return; }
      if (m.type === 'offer') sock.send(JSON.stringify({ type: 'offer', sdp: m.sdp, ice_servers: [] }));
      else if (m.type === 'ice' && loopbackOnly(m.candidate)) sock.send(JSON.stringify({ type: 'ice', candidate: m.candidate }));
    });
    sock.on('message', (data) => {
      let m;
      try { m = JSON.parse(String(data)); } catch (e) { return; }
      if (m.type === 'answer' || (m.type === 'ice' && loopbackOnly(m.candidate))) host.stdin.write(JSON.stringify(m) + '\n');
    });
  };
  br = await launchBrowser();
});
after(async () => {
  if (host && host.exitCode === null) {
    try { host.stdin.write(JSON.stringify({ type: 'close' }) + '\n'); } catch (e) { /* gone */ }
    const exited = new Promise((r) => host.once('exit', r));
    const timer = setTimeout(() => host.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  }
  if (br) await br.close();
  if (srv) await srv.close();
});

test('the page connects to the real host session and decodes at least 60 frames', async () => {
  const page = await br.context.newPage();
  await page.addInitScript(() => {
    window.__rates = [];
    document.addEventListener('kestro:stats', (e) => window.__rates.push(e.detail.kbps));
  });
  await page.goto(srv.base + '/connect?id=123456789');
  await page.fill('#password', 'secret');
  await page.click('#connectBtn');
  await waitFor(async () => (await page.textContent('#status')).trim() === 'Connected', { what: 'Connected', timeout: 30000 });
  await waitFor(() => page.evaluate(async () => {
    const report = await kestroViewerSession.pc.getStats();
    let decoded = 0;
    report.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') decoded = s.framesDecoded; });
    return decoded >= 60;
  }), { what: '60 decoded frames', timeout: 30000 });
  const r = await page.evaluate(() => ({
    w: document.getElementById('screen').videoWidth,
    h: document.getElementById('screen').videoHeight,
    dc: kestroViewerSession.dc && kestroViewerSession.dc.label,
    fdc: kestroViewerSession.fdc && kestroViewerSession.fdc.label,
    target: kestroViewerSession.pc.getReceivers()[0].jitterBufferTarget,
  }));
  assert.deepEqual(r, { w: 1280, h: 720, dc: 'input', fdc: 'files', target: 0 });
  await waitFor(() => page.evaluate(() => kestroViewerSession.dc.readyState === 'open' && kestroViewerSession.fdc.readyState === 'open'), { what: 'channels open' });
  await waitFor(() => page.evaluate(() => window.__rates.some((k) => k > 0)), { what: 'a bitrate' });

  // A folder listing longer than 64 KiB reaches the browser whole: in parts that each fit
  // the channel, all of them, in order.
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'kestro-ls-'));
  try {
    const names = [];
    for (let i = 0; i < 2500; i++) names.push('a-rather-long-file-name-' + String(i).padStart(5, '0') + '.txt');
    for (const name of names) fs.writeFileSync(path.join(dir, name), '');
    const reply = await page.evaluate((folder) => new Promise((resolve) => {
      const got = { bytes: 0, largest: 0, parts: [], names: [], error: null };
      kestroViewerSession.fdc.addEventListener('message', (e) => {
        if (typeof e.data !== 'string') return;
        const m = JSON.parse(e.data);
        if (m.t !== 'ls' || m.path !== folder) return;
        got.bytes += e.data.length;
        got.largest = Math.max(got.largest, e.data.length);
        got.parts.push([m.part ?? 1, m.parts ?? 1]);
        got.error = got.error || m.error || null;
        for (const entry of m.entries || []) got.names.push(entry.n);
        if ((m.part ?? 1) === (m.parts ?? 1)) resolve(got);
      });
      kestroViewerSession.fdc.send(JSON.stringify({ t: 'ls', path: folder }));
    }), dir);
    assert.equal(reply.error, null);
    assert.deepEqual(reply.parts.map(([k]) => k), reply.parts.map((_, i) => i + 1), 'parts ' + JSON.stringify(reply.parts));
    assert.deepEqual(reply.names, names);
    assert.ok(reply.bytes > 65536, 'a listing of ' + reply.bytes + ' bytes');
    assert.ok(reply.largest <= 262144, 'its largest message has ' + reply.largest + ' bytes');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }

  await page.click('#disconnectBtn');
  assert.equal((await page.textContent('#status')).trim(), 'Disconnected');
});
