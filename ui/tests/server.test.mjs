// The browser viewer page as the real signalling server serves it, with the test host page
// registered on that server as a host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServers, startKestroServer, launchBrowser, waitFor } from './fixtures/harness.mjs';

const DEVICE = '314159265';

let statics;
let br;
let server;
let base;
let host;

before(async () => {
  server = await startKestroServer();
  base = server.base;
  const port = server.port;
  statics = await startServers();
  br = await launchBrowser();
  host = await br.context.newPage();
  await host.goto(statics.base + '/test/host.html?server=' + encodeURIComponent('ws://127.0.0.1:' + port + '/ws') + '&id=' + DEVICE);
  await host.evaluate(() => window.ready);
});
after(async () => {
  if (br) await br.close();
  if (statics) await statics.close();
  if (server) await server.close();
});

async function attempt(page, id, password) {
  await page.evaluate(([i, p]) => { window.__ended = null; kestroViewer.connect(i, p); }, [id, password]);
}

test('the served page: offline device, wrong password, presence', async () => {
  const page = await br.context.newPage();
  await page.goto(base + '/connect?id=' + DEVICE);
  assert.equal(await page.inputValue('#deviceId'), '314 159 265');
  await page.evaluate(() => document.addEventListener('kestro:disconnected', (e) => { window.__ended = e.detail; }));

  await attempt(page, '999999999', 'secret');
  await waitFor(() => page.evaluate(() => window.__ended), { what: 'offline end' });
  assert.equal((await page.textContent('#status')).trim(), 'That computer is offline. Check the ID, or ask them to open Kestro.');

  await attempt(page, DEVICE, 'wrong');
  await waitFor(() => page.evaluate(() => window.__ended), { what: 'reject' });
  assert.equal((await page.textContent('#status')).trim(), 'Wrong password. Check the password shown in their Kestro window.');
  assert.equal((await host.evaluate(() => host.connects[host.connects.length - 1])).password, 'wrong');

  assert.deepEqual(await page.evaluate((id) => kestroViewer.queryPresence([id, '999999999']), DEVICE), [DEVICE]);
  await page.close();
});

test('the served logo: the file as it stands, as the page icon and the brand mark', async () => {
  const res = await fetch(base + '/favicon.svg');
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'image/svg+xml');
  const served = Buffer.from(await res.arrayBuffer());
  assert.ok(served.equals(fs.readFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'favicon.svg'))));
  const page = await br.context.newPage();
  await page.goto(base + '/connect');
  assert.equal(await page.getAttribute('link[rel="icon"]', 'href'), '/favicon.svg');
  await waitFor(() => page.evaluate(() => {
    const img = document.querySelector('.brand img');
    return img.complete && img.naturalWidth > 0;
  }), { what: 'the brand mark drawn' });
  await page.close();
});

test('a session through the real server: video, then the host ends it', async () => {
  const page = await br.context.newPage();
  await page.goto(base + '/connect?id=' + DEVICE);
  await page.evaluate(() => document.addEventListener('kestro:disconnected', (e) => { window.__ended = e.detail; }));
  await page.fill('#password', 'secret');
  await page.click('#connectBtn');
  await waitFor(async () => (await page.textContent('#status')).trim() === 'Connected', { what: 'Connected', timeout: 20000 });
  await waitFor(() => page.evaluate(async () => {
    const report = await kestroViewerSession.pc.getStats();
    let decoded = 0;
    report.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') decoded = s.framesDecoded; });
    return decoded >= 30;
  }), { what: '30 decoded frames' });
  const connect = (await host.evaluate(() => host.connects)).pop();
  assert.equal(connect.password, 'secret');
  try {
    await waitFor(async () => (await host.evaluate(() => host.input)).some((m) => m.t === 'quality'), { what: 'control channel', timeout: 30000 });
  } catch (e) {
    const viewerSide = await page.evaluate(() => [kestroViewerSession.dc && kestroViewerSession.dc.label, kestroViewerSession.dc && kestroViewerSession.dc.readyState, kestroViewerSession.fdc && kestroViewerSession.fdc.readyState]);
    const hostSide = await host.evaluate(() => [host.dc && host.dc.readyState, host.fdc && host.fdc.readyState, host.input.length]);
    throw new Error(e.message + ': viewer ' + JSON.stringify(viewerSide) + ', host ' + JSON.stringify(hostSide));
  }

  await host.evaluate(() => host.endSession('Ended by remote user'));
  await waitFor(() => page.evaluate(() => window.__ended), { what: 'end' });
  assert.equal((await page.textContent('#status')).trim(), 'The person at that computer ended the session.');
  assert.ok((await page.evaluate(() => window.__ended)).durationMs > 0);
  await page.close();
});
