// The viewer's signalling client: the socket of one attempt, the session's start and end
// (teardown resets each part through its own reset), and presence queries.
(function () {
'use strict';
const parts = window.kestroViewerParts;
const { byId, fmtId, emit } = parts.core;
// The protocol's table (signalling-protocol.js, loaded before the parts).
const SIGNALLING = window.kestroSignalling;

// ---------------------------------------------------------------- signalling client
let ws = null;                 // signalling socket of the current attempt
let currentDeviceId = '';
let iceServers = [];           // as the last offer named them

function signalUrl() {
  if (typeof window.KESTRO_SIGNAL_URL === 'string' && window.KESTRO_SIGNAL_URL) return window.KESTRO_SIGNAL_URL;
  return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws';
}

function sockSend(sock, message) {
  if (sock && sock.readyState === WebSocket.OPEN) sock.send(JSON.stringify(message));
}

function send(message) { sockSend(ws, message); }

// A message to the server: its type and, in the table's order, those of the members the
// table names for it that are given.
function signalMessage(type, members) {
  const names = SIGNALLING.to_server[type];
  if (!names) throw new Error('the server takes no message ' + type);
  const message = { type };
  for (const name of names) {
    if (members && members[name] !== undefined) message[name] = members[name];
  }
  return message;
}

function connect(id, password, options) {
  options = options || {};
  const idField = byId('deviceId');
  const pwField = byId('password');
  const deviceId = String(id ?? (idField ? idField.value : '')).replace(/\D/g, '');
  const pw = String(password ?? (pwField ? pwField.value : '')).trim();
  if (deviceId.length !== 9 || (!pw && options.account !== true)) {
    parts.view.setStatus('Enter the 9-digit ID and the password.', 'err');
    return;
  }
  teardown(true);
  currentDeviceId = deviceId;
  let account = {};
  if (typeof window.kestroAccount === 'function') {
    try { account = window.kestroAccount() || {}; } catch (e) { account = {}; }
  }

  const sock = new WebSocket(signalUrl());
  ws = sock;
  // Every event of this socket goes through one queue, so a message is handled only
  // after the previous one has finished, asynchronous steps included.
  let queue = Promise.resolve();
  const enqueue = (step) => {
    queue = queue.then(step).catch((e) => console.error('signalling', e));
  };
  sock.onopen = () => {
    sockSend(sock, signalMessage('connect', {
      device_id: deviceId,
      password: pw,
      token: account.token ? String(account.token) : undefined,
      client: account.client ? String(account.client) : 'web',
    }));
    parts.view.setStatus('Waiting for them to accept…', '');
  };
  sock.onmessage = (ev) => {
    let msg;
    try { msg = JSON.parse(ev.data); } catch (e) { return; }
    if (!msg || typeof msg !== 'object') return;
    enqueue(() => handleSignal(sock, msg));
  };
  sock.onerror = () => enqueue(() => {
    if (ws === sock) parts.view.setStatus('Cannot reach the server', 'err');
  });
  sock.onclose = () => enqueue(() => {
    if (ws !== sock) return;
    if (parts.peer.pc) parts.view.setStatus('Signaling closed', 'err');
    teardown(false);
  });

  const keepAlive = setInterval(() => {
    if (sock.readyState === WebSocket.OPEN) sockSend(sock, signalMessage('ping'));
    else clearInterval(keepAlive);
  }, 30000);

  const cb = byId('connectBtn'); if (cb) cb.disabled = true;
  const db = byId('disconnectBtn'); if (db) db.disabled = false;
  const peer = byId('fsPeer'); if (peer) peer.textContent = fmtId(deviceId);
  emit('connecting', { deviceId });
}

async function handleSignal(sock, msg) {
  // A type the server does not send a viewer is ignored, as an unknown member is.
  if (ws !== sock || !Object.hasOwn(SIGNALLING.to_viewer, msg.type)) return;
  switch (msg.type) {
    case 'pending':
      break;
    case 'offer':
      iceServers = Array.isArray(msg.ice_servers) ? msg.ice_servers : [];
      await parts.peer.onOffer(String(msg.sdp ?? ''));
      break;
    case 'ice':
      if (parts.peer.pc && msg.candidate) {
        try { await parts.peer.pc.addIceCandidate(msg.candidate); } catch (e) { console.warn('ICE', e); }
      }
      break;
    case 'reject':
      parts.view.setStatus('Rejected: ' + String(msg.reason ?? ''), 'err');
      teardown(false);
      break;
    case 'end':
      parts.view.setStatus('Session ended' + (msg.reason ? ': ' + String(msg.reason) : ''), 'err');
      teardown(false);
      break;
    case 'error':
      parts.view.setStatus(String(msg.message ?? ''), 'err');
      teardown(false);
      break;
    default:
      break;
  }
}

function disconnect() {
  send(signalMessage('end'));
  parts.view.setStatus('Disconnected', '');
  teardown(false);
}

// Each part resets its own state; the order keeps the remote from seeing a key held or a
// channel used after its connection closed.
function teardown(silent) {
  const startedAt = parts.peer.connectedAt;
  parts.input.reset();
  parts.peer.reset(startedAt > 0);
  reset();
  parts.view.reset();
  parts.files.reset();
  parts.touch.reset();
  parts.control.reset();
  if (!silent) {
    emit('disconnected', { deviceId: currentDeviceId, durationMs: startedAt > 0 ? Date.now() - startedAt : 0 });
  }
}

// The signalling socket (its keep-alive stops at its next tick) and the buttons that start
// and end a session.
function reset() {
  if (ws) {
    const sock = ws;
    sock.onclose = null; sock.onerror = null; sock.onmessage = null; sock.onopen = null;
    try { sock.close(); } catch (e) { /* already closed */ }
  }
  ws = null;
  const cb = byId('connectBtn'); if (cb) cb.disabled = false;
  const db = byId('disconnectBtn'); if (db) db.disabled = true;
}

// Asks which devices are online, on a socket of its own.
function queryPresence(ids) {
  const list = Array.isArray(ids) ? ids.map(String) : [];
  if (!list.length) return Promise.resolve([]);
  return new Promise((resolve) => {
    let settled = false;
    let sock;
    const finish = (online) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      try { sock.close(); } catch (e) { /* ignore */ }
      resolve(online);
    };
    const timer = setTimeout(() => finish([]), 4000);
    try { sock = new WebSocket(signalUrl()); } catch (e) { finish([]); return; }
    sock.onopen = () => sockSend(sock, signalMessage('presence', { ids: list }));
    sock.onmessage = (ev) => {
      let msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      if (msg && msg.type === 'presence') finish(Array.isArray(msg.online) ? msg.online : []);
    };
    sock.onerror = () => finish([]);
    sock.onclose = () => finish([]);
  });
}

parts.define('signalling', {
  signalUrl, sockSend, send, signalMessage, connect, handleSignal, disconnect, teardown, queryPresence, reset,
}, {
  ws: [() => ws, (v) => { ws = v; }],
  currentDeviceId: [() => currentDeviceId, (v) => { currentDeviceId = v; }],
  iceServers: [() => iceServers, (v) => { iceServers = v; }],
});
})();
