// Signalling client of the browser viewer page, against the fake signalling server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServers, launchBrowser, waitFor } from './fixtures/harness.mjs';

let srv;
let br;
let page;
before(async () => {
  srv = await startServers();
  br = await launchBrowser();
  page = await br.context.newPage();
  await page.addInitScript(() => {
    window.__events = [];
    for (const n of ['status', 'connecting', 'connected', 'disconnected']) {
      document.addEventListener('kestro:' + n, (e) => window.__events.push({ n, d: e.detail }));
    }
  });
});
after(async () => { await br.close(); await srv.close(); });

const status = async () => (await page.textContent('#status')).trim();

test('"/connect?id=123-456-789" prefills the ID and focuses the password', async () => {
  await page.goto(srv.base + '/connect?id=123-456-789');
  assert.equal(await page.inputValue('#deviceId'), '123 456 789');
  await waitFor(() => page.evaluate(() => document.activeElement && document.activeElement.id === 'password'), { what: 'focus' });
  for (const q of ['?id=12345', '']) {
    await page.goto(srv.base + '/connect' + q);
    assert.equal(await page.inputValue('#deviceId'), '');
  }
  // Typing keeps at most nine digits in groups of three.
  await page.type('#deviceId', '12a3456789012');
  assert.equal(await page.inputValue('#deviceId'), '123 456 789');
});

test('bad input shows the input error and opens no socket', async () => {
  await page.goto(srv.base + '/connect');
  const before = srv.sig.viewerSockets.length;
  for (const [id, pw] of [['12345678', 'pw'], ['123456789', '   ']]) {
    await page.evaluate(([i, p]) => kestroViewer.connect(i, p), [id, pw]);
    assert.equal(await status(), 'Enter the 9-digit ID and the password.');
  }
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(srv.sig.viewerSockets.length, before);
  assert.equal(await page.evaluate(() => window.__events.some((e) => e.n === 'connecting')), false);
});

test('the connect request carries the trimmed password, client "web" and no token key', async () => {
  srv.sig.reset();
  srv.sig.onConnect = () => {};
  await page.goto(srv.base + '/connect');
  await page.fill('#deviceId', '123456789');
  await page.fill('#password', '  pass word ');
  await page.press('#password', 'Enter');
  await waitFor(() => srv.sig.viewerMessages.find((m) => m.type === 'connect'), { what: 'connect' });
  assert.deepEqual(srv.sig.viewerMessages[0], { type: 'connect', device_id: '123456789', password: 'pass word', client: 'web' });
  await waitFor(async () => (await status()) === 'Waiting for them to accept…', { what: 'waiting' });
  assert.equal(await page.isDisabled('#connectBtn'), true);
  assert.equal(await page.isEnabled('#disconnectBtn'), true);
  assert.equal(await page.evaluate(() => document.body.classList.contains('live')), true);
  // The user's own end sends "end" and reports a duration of 0.
  await page.click('#disconnectBtn');
  await waitFor(() => srv.sig.viewerMessages.find((m) => m.type === 'end'), { what: 'end' });
  assert.equal(await status(), 'Disconnected');
  const ended = await page.evaluate(() => window.__events.filter((e) => e.n === 'disconnected'));
  assert.deepEqual(ended.map((e) => e.d), [{ deviceId: '123456789', durationMs: 0 }]);
  assert.equal(await page.evaluate(() => document.body.classList.contains('live')), false);

  // An account connection may go without a password; the page's account hook gives token and client.
  srv.sig.reset();
  srv.sig.onConnect = () => {};
  await page.evaluate(() => {
    window.kestroAccount = () => ({ token: 'tok-1', client: 'windows' });
    kestroViewer.connect('987 654 321', '', { account: true });
  });
  await waitFor(() => srv.sig.viewerMessages.find((m) => m.type === 'connect'), { what: 'account connect' });
  assert.deepEqual(srv.sig.viewerMessages[0], { type: 'connect', device_id: '987654321', password: '', token: 'tok-1', client: 'windows' });
  await page.evaluate(() => { delete window.kestroAccount; kestroViewer.disconnect(); });
});

test('refusals and ends from the server show the plain-language texts', async () => {
  const cases = [
    [{ type: 'reject', reason: 'Invalid ID or password' }, 'Wrong password. Check the password shown in their Kestro window.'],
    [{ type: 'reject', reason: 'Declined by remote user' }, 'They declined the request.'],
    [{ type: 'reject', reason: 'No answer from the remote user' }, "No answer. They didn't respond within 30 seconds."],
    [{ type: 'reject', reason: 'Too many failed attempts, try again later' }, 'Too many wrong passwords, so that computer is blocking attempts for a minute. It now shows a new password.'],
    [{ type: 'reject', reason: 'Something unusual' }, 'Something unusual'],
    [{ type: 'end', reason: 'Ended by remote user' }, 'The person at that computer ended the session.'],
    [{ type: 'end' }, 'Session ended'],
    [{ type: 'error', message: 'Device 123456789 is offline or unknown' }, 'That computer is offline. Check the ID, or ask them to open Kestro.'],
  ];
  await page.goto(srv.base + '/connect');
  for (const [answer, text] of cases) {
    srv.sig.reset();
    srv.sig.onConnect = (sock) => { sock.send(JSON.stringify({ type: 'pending' })); sock.send(JSON.stringify(answer)); };
    await page.evaluate(() => { window.__events = []; kestroViewer.connect('123456789', 'pw'); });
    await waitFor(() => page.evaluate(() => window.__events.some((e) => e.n === 'disconnected')), { what: 'end of ' + JSON.stringify(answer) });
    assert.equal(await status(), text);
    const ev = await page.evaluate(() => window.__events);
    assert.equal(ev.filter((e) => e.n === 'disconnected').length, 1);
    assert.equal(ev.find((e) => e.n === 'disconnected').d.durationMs, 0);
    assert.equal(await page.evaluate(() => kestroViewerSession.ws), null);
  }
});

test('an unreachable server shows the server text and ends the attempt', async () => {
  await page.goto(srv.base + '/connect');
  await page.evaluate(() => { window.__events = []; window.KESTRO_SIGNAL_URL = 'ws://127.0.0.1:9/ws'; kestroViewer.connect('123456789', 'pw'); });
  await waitFor(() => page.evaluate(() => window.__events.some((e) => e.n === 'disconnected')), { what: 'failure' });
  assert.equal(await status(), "Can't reach the Kestro server. Check your internet connection.");
  await page.evaluate(() => { delete window.KESTRO_SIGNAL_URL; });
});

test('friendlyError: table rules, prefixes, and each sentence maps to itself', async () => {
  await page.goto(srv.base + '/connect');
  const r = await page.evaluate(() => ({
    rules: ['Rejected: Invalid ID or password', 'Replaced by a new connection', 'Replaced by a new request', 'Device went offline',
      'Connection lost', 'Agent error', 'Too many attempts from 1.2.3.4', 'Signaling closed', 'Cannot reach the server',
      'Connection failed (a TURN relay may be needed)'].map(kestroViewer.friendlyError),
    prefix: [kestroViewer.friendlyError('Rejected:   odd reason'), kestroViewer.friendlyError('Session ended: weird'), kestroViewer.friendlyError(''), kestroViewer.friendlyError(undefined)],
    stable: kestroViewerSession.FRIENDLY_ERRORS.every(([, s]) => kestroViewer.friendlyError(s) === s && kestroViewer.friendlyError(kestroViewer.friendlyError(s)) === s),
  }));
  assert.deepEqual(r.rules, [
    'Wrong password. Check the password shown in their Kestro window.', 'Someone else connected to that computer.',
    'Someone else connected to that computer.', 'That computer went offline.', 'The connection to that computer was lost.',
    "That computer couldn't start the session. Try again.", 'Too many attempts from your network. Wait a minute, then try again.',
    'Lost the connection to the Kestro server.', "Can't reach the Kestro server. Check your internet connection.",
    "Couldn't reach that computer. A firewall may be blocking it. Try again, or try another network.",
  ]);
  assert.deepEqual(r.prefix, ['odd reason', 'weird', '', '']);
  assert.equal(r.stable, true);
});

test('presence: empty list, an answer, and a server that never answers', async () => {
  await page.goto(srv.base + '/connect');
  const socketsBefore = srv.sig.viewerSockets.length;
  assert.deepEqual(await page.evaluate(() => kestroViewer.queryPresence([])), []);
  assert.equal(srv.sig.viewerSockets.length, socketsBefore);

  srv.sig.onPresence = (sock, msg) => sock.send(JSON.stringify({ type: 'presence', online: [msg.ids[1]] }));
  assert.deepEqual(await page.evaluate(() => kestroViewer.queryPresence(['111111111', '222222222'])), ['222222222']);

  srv.sig.onPresence = null;
  const started = Date.now();
  assert.deepEqual(await page.evaluate(() => kestroViewer.queryPresence(['111111111'])), []);
  assert.ok(Date.now() - started >= 3900, 'waited for the time-out');
  const sock = srv.sig.viewerSockets[srv.sig.viewerSockets.length - 1];
  await waitFor(() => sock.readyState === sock.CLOSED, { what: 'presence socket closed' });
});

test('one keep-alive per 30 s on the socket of the second session', async () => {
  const p = await br.context.newPage();
  await p.clock.install();
  await p.goto(srv.base + '/connect');
  srv.sig.reset();
  srv.sig.onConnect = () => {};
  const sockets = srv.sig.viewerSockets.length;
  await p.evaluate(() => kestroViewer.connect('123456789', 'pw'));
  await waitFor(() => srv.sig.viewerMessages.filter((m) => m.type === 'connect').length === 1, { what: 'first' });
  await p.evaluate(() => kestroViewer.connect('123456789', 'pw'));
  await waitFor(() => srv.sig.viewerMessages.filter((m) => m.type === 'connect').length === 2, { what: 'second' });
  const second = srv.sig.viewerSockets[sockets + 1];
  let pings = 0;
  second.on('message', (d) => { if (JSON.parse(String(d)).type === 'ping') pings++; });
  await p.clock.runFor(30500);
  await waitFor(() => pings >= 1, { what: 'ping' });
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(pings, 1);
  await p.clock.runFor(30000);
  await waitFor(() => pings >= 2, { what: 'second ping' });
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(pings, 2);
  await p.close();
});

test('signal bars and the quality meter follow the round trip', async () => {
  await page.goto(srv.base + '/connect');
  const r = await page.evaluate(() => {
    document.body.insertAdjacentHTML('beforeend',
      '<button id="qualityMeter"><i class="qbar"></i><i class="qbar"></i><i class="qbar"></i></button><span id="qualityText"></span><div id="qualityPop" hidden></div>');
    const rows = [];
    for (const rtt of [29, 30, 79, 80]) {
      document.dispatchEvent(new CustomEvent('kestro:stats', { detail: { fps: 30.2, kbps: 2500, rtt, path: 'relay', w: 960, h: 540, lost: 0, jitter: 8 } }));
      const m = document.getElementById('qualityMeter');
      rows.push([rtt, kestroViewerSession.signalBars(rtt), m.dataset.tone, m.querySelectorAll('.qbar.on').length, m.getAttribute('aria-label'), document.getElementById('qualityText').textContent]);
    }
    document.dispatchEvent(new CustomEvent('kestro:connecting', { detail: { deviceId: '123456789' } }));
    rows.push(document.getElementById('qualityText').textContent);
    document.getElementById('qualityMeter').click();
    document.dispatchEvent(new CustomEvent('kestro:stats', { detail: { fps: 0, kbps: 0, rtt: 0.4, path: '', w: 0, h: 0, lost: 0, jitter: 0 } }));
    rows.push(Array.from(document.querySelectorAll('#qualityPop .qrow')).map((q) => q.textContent));
    return rows;
  });
  assert.deepEqual(r.slice(0, 4), [
    [29, 3, 'good', 3, 'Connection excellent', '29 ms · 30 fps · Relayed'],
    [30, 3, 'warn', 2, 'Connection fair', '30 ms · 30 fps · Relayed'],
    [79, 3, 'warn', 2, 'Connection fair', '79 ms · 30 fps · Relayed'],
    [80, 2, 'bad', 1, 'Connection poor', '80 ms · 30 fps · Relayed'],
  ]);
  assert.equal(r[4], 'Measuring…');
  assert.deepEqual(r[5], ['Round trip…', 'Frame rate…', 'Bitrate…', 'Resolution…', 'Route…', 'CodecH.264', 'EncryptionDTLS-SRTP']);
});

test('"?relay" makes the peer connection use relayed candidates only', async () => {
  for (const [query, policy] of [['?relay', 'relay'], ['', 'all']]) {
    await page.goto(srv.base + '/connect' + query);
    const got = await page.evaluate(async () => {
      const offerer = new RTCPeerConnection();
      offerer.createDataChannel('input');
      const offer = await offerer.createOffer();
      await kestroViewerSession.onOffer(offer.sdp);
      const p = kestroViewerSession.pc.getConfiguration().iceTransportPolicy;
      offerer.close();
      kestroViewerSession.teardown(true);
      return p;
    });
    assert.equal(got, policy);
  }
});

test('at 500 px during a session: brand, device ID and Disconnect on one row, tools below', async () => {
  const p = await br.context.newPage();
  await p.setViewportSize({ width: 500, height: 700 });
  await p.goto(srv.base + '/connect');
  const r = await p.evaluate(() => {
    document.body.classList.add('live');
    const top = (sel) => Math.round(document.querySelector(sel).getBoundingClientRect().top);
    return {
      brand: top('.brand'), peer: top('.peer'), end: top('#disconnectBtn'), keys: top('#keysBtn'), chat: top('#chatBtn'),
      status: getComputedStyle(document.getElementById('status')).display,
    };
  });
  assert.ok(Math.abs(r.brand - r.peer) < 8 && Math.abs(r.peer - r.end) < 8, JSON.stringify(r));
  assert.ok(r.keys > r.end + 10 && Math.abs(r.keys - r.chat) < 8, JSON.stringify(r));
  assert.equal(r.status, 'none');
  await p.close();
});
