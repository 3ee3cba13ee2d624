// Kestro viewer: runs one outgoing session inside the page that loads it.
//
// How a page includes it: <script src="viewer.js"></script> at the end of the body, after
// the elements it uses. The script defines two globals. window.kestroViewer is what the pages
// use, frozen: connect(id, password, options), disconnect(), setStatus(text, cls),
// friendlyError(text), transferFailure(reason), queryPresence(ids), loadThumb(id),
// forgetThumb(id), fmtId(id), sendCombo(codes) with COMBOS, sysButton(button),
// queueFiles(files, options), pathFile(path, name, size), enterFullscreen(), exitFullscreen()
// and, read only, fsActive.
// window.kestroViewerSession is the session itself for the tests and the shell's checks: the
// script's functions and tables and, as live accessors, its state (pc, dc, fdc, ws,
// connectedAt, currentDeviceId, perms, prefs...); its members may change. Page hooks
// (window.KESTRO_SIGNAL_URL, kestroAccount, kestroClipboardRead/Write, kestroFullscreen,
// deliverDownload) and the "kestro:" DOM events are as before.
/* global LANG */
(function () {
'use strict';

// ---------------------------------------------------------------- page scope state
let ws = null;                 // signalling socket of the current attempt
let pc = null;                 // RTCPeerConnection
let dc = null;                 // control channel ("input")
let fdc = null;                // file channel ("files")
let iceServers = [];
let connectedAt = 0;
let currentDeviceId = '';
const heldKeys = new Set();
let perms = { input: true, files: true, clipboard: true };
let inputPaused = false;
let fsActive = false;

const KEY_QUALITY = 'quality';
const KEY_SCALE = 'scale';
const KEY_NETSTATS = 'netstats';
const KEY_TOUCH_MODE = 'kestro-touch-mode';

// Storage may be refused (private mode, blocked cookies): never let that stop the script.
function storeGet(key, fallback) {
  try {
    const v = window.localStorage.getItem(key);
    return v === null ? fallback : v;
  } catch (e) {
    return fallback;
  }
}
function storeSet(key, value) {
  try { window.localStorage.setItem(key, value); } catch (e) { /* storage unavailable */ }
}
function storeRemove(key) {
  try { window.localStorage.removeItem(key); } catch (e) { /* storage unavailable */ }
}

const prefs = {
  quality: ['auto', 'high', 'medium', 'low'].includes(storeGet(KEY_QUALITY, 'auto')) ? storeGet(KEY_QUALITY, 'auto') : 'auto',
  scale: storeGet(KEY_SCALE, 'fit') === 'fill' ? 'fill' : 'fit',
};

// ---------------------------------------------------------------- small helpers
function byId(id) { return document.getElementById(id); }

// Translation when the engine is loaded; plain placeholder filling otherwise.
function tr(s, vars) {
  if (typeof window.t === 'function') return window.t(s, vars);
  if (!vars) return s;
  return String(s).replace(/\{(\w+)\}/g, (m, k) => (vars[k] === undefined || vars[k] === null ? m : String(vars[k])));
}

// Builds an element; string children become text nodes, so peer texts never become markup.
function mk(tag, attrs, ...children) {
  const node = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k === 'text') node.textContent = v;
      else if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
      else node.setAttribute(k, v === true ? '' : String(v));
    }
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    node.append(typeof c === 'string' ? document.createTextNode(c) : c);
  }
  return node;
}

function emit(name, detail) {
  document.dispatchEvent(new CustomEvent('kestro:' + name, { detail }));
}

function fmtId(id) {
  const d = String(id ?? '').replace(/\D/g, '');
  return d.replace(/(\d{3})(?=\d)/g, '$1 ');
}

// ---------------------------------------------------------------- status line
const FRIENDLY_ERRORS = [
  ['offline or unknown', "That computer is offline. Check the ID, or ask them to open Kestro."],
  ['Invalid ID or password', 'Wrong password. Check the password shown in their Kestro window.'],
  ['Declined', 'They declined the request.'],
  ['No answer', "No answer. They didn't respond within 30 seconds."],
  ['Too many failed', 'Too many wrong passwords, so that computer is blocking attempts for a minute. It now shows a new password.'],
  ['Too many attempts', 'Too many attempts from your network. Wait a minute, then try again.'],
  ['Cannot reach the server', "Can't reach the Kestro server. Check your internet connection."],
  ['Signaling closed', 'Lost the connection to the Kestro server.'],
  ['Replaced', 'Someone else connected to that computer.'],
  ['Connection failed', "Couldn't reach that computer. A firewall may be blocking it. Try again, or try another network."],
  ['Device went offline', 'That computer went offline.'],
  ['Ended by remote user', 'The person at that computer ended the session.'],
  ['Connection lost', 'The connection to that computer was lost.'],
  ['Agent error', "That computer couldn't start the session. Try again."],
];

function friendlyError(text) {
  const s = text === undefined || text === null ? '' : String(text);
  const lower = s.toLowerCase();
  for (const [pattern, sentence] of FRIENDLY_ERRORS) {
    if (lower.includes(pattern.toLowerCase())) return sentence;
  }
  return s.replace(/^(Rejected:|Session ended:)\s*/, '');
}

// Why a file transfer failed, as a sentence of the dictionary: the reasons come from the host,
// the program and this script in technical English (an operating-system error at the end of a
// chain). The pages show the sentence and keep the reason itself for the tooltip.
const OS_ERROR_SENTENCES = {
  1: "Access to that file or folder was refused.",
  13: "Access to that file or folder was refused.",
  2: "That file or folder doesn't exist.",
  20: "That file or folder doesn't exist.",
  5: "The disk reported an error.",
  21: 'That is a folder, not a file.',
  27: 'The file is too large for the disk.',
  28: 'The disk is full.',
  122: 'The disk is full.',
  30: 'The disk is read-only.',
  36: 'The file name is too long.',
};
const TRANSFER_FAILURES = [
  // The host's refusal is shown as it is worded.
  ['file transfer is not allowed in this session', 'File transfer is not allowed in this session'],
  ['file transfer is off for this session', 'File transfer is off for this session'],
  ['folder not found', "That folder doesn't exist."],
  ['not a full path', "That file or folder doesn't exist."],
  ['not a regular file', 'Only files can be sent.'],
  ['only files can be sent', 'Only files can be sent.'],
  ['connection lost', 'The connection was lost.'],
  ['file channel', 'The connection was lost.'],
  ['interrupted', 'The transfer was interrupted.'],
  ['cancelled', 'The transfer was cancelled.'],
  ['larger than announced', 'The file was larger than announced.'],
  ['incomplete', 'The file arrived incomplete.'],
  ['changed while sending', 'The file changed while it was being sent.'],
  ['not keeping up', "The disk couldn't keep up."],
];
function transferFailure(reason) {
  const s = reason === undefined || reason === null ? '' : String(reason);
  const os = /\(os error (\d+)\)\s*$/.exec(s);
  if (os && OS_ERROR_SENTENCES[os[1]]) return OS_ERROR_SENTENCES[os[1]];
  const lower = s.toLowerCase();
  for (const [pattern, sentence] of TRANSFER_FAILURES) {
    if (lower.includes(pattern)) return sentence;
  }
  return "The file couldn't be transferred.";
}

let statusNoteTimer = 0;
let sessionStatus = null; // the connection state a passing note gives the status line back to

function setStatus(text, cls) {
  clearTimeout(statusNoteTimer);
  cls = cls || '';
  let shown = text === undefined || text === null ? '' : String(text);
  if (cls === 'err') shown = friendlyError(shown);
  const box = byId('status');
  if (box) {
    // The page's own classes stay; only the state class changes.
    if (box.dataset.baseClass === undefined) box.dataset.baseClass = box.className;
    box.textContent = shown;
    // A line cut short by the bar's width can still be read whole.
    box.title = shown;
    box.className = (box.dataset.baseClass + ' ' + cls).trim();
  }
  emit('status', { text: shown, cls });
}

// The connection's own state ("Connected", "Connecting…"): notes come and go over it.
function setSessionStatus(text, cls) {
  sessionStatus = { text, cls };
  setStatus(text, cls);
}

// A passing message during a session: after ms the connection state shows again.
function noteStatus(text, cls, ms) {
  setStatus(text, cls);
  if (!sessionStatus) return;
  const back = sessionStatus;
  statusNoteTimer = setTimeout(() => { if (sessionStatus === back) setStatus(back.text, back.cls); }, ms || 6000);
}

// ---------------------------------------------------------------- signalling client
function signalUrl() {
  if (typeof window.KESTRO_SIGNAL_URL === 'string' && window.KESTRO_SIGNAL_URL) return window.KESTRO_SIGNAL_URL;
  return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws';
}

function sockSend(sock, message) {
  if (sock && sock.readyState === WebSocket.OPEN) sock.send(JSON.stringify(message));
}

function send(message) { sockSend(ws, message); }

function connect(id, password, options) {
  options = options || {};
  const idField = byId('deviceId');
  const pwField = byId('password');
  const deviceId = String(id ?? (idField ? idField.value : '')).replace(/\D/g, '');
  const pw = String(password ?? (pwField ? pwField.value : '')).trim();
  if (deviceId.length !== 9 || (!pw && options.account !== true)) {
    setStatus('Enter the 9-digit ID and the password.', 'err');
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
    const hello = { type: 'connect', device_id: deviceId, password: pw };
    if (account.token) hello.token = String(account.token);
    hello.client = account.client ? String(account.client) : 'web';
    sockSend(sock, hello);
    setStatus('Waiting for them to accept…', '');
  };
  sock.onmessage = (ev) => {
    let msg;
    try { msg = JSON.parse(ev.data); } catch (e) { return; }
    if (!msg || typeof msg !== 'object') return;
    enqueue(() => handleSignal(sock, msg));
  };
  sock.onerror = () => enqueue(() => {
    if (ws === sock) setStatus('Cannot reach the server', 'err');
  });
  sock.onclose = () => enqueue(() => {
    if (ws !== sock) return;
    if (pc) setStatus('Signaling closed', 'err');
    teardown(false);
  });

  const keepAlive = setInterval(() => {
    if (sock.readyState === WebSocket.OPEN) sockSend(sock, { type: 'ping' });
    else clearInterval(keepAlive);
  }, 30000);

  const cb = byId('connectBtn'); if (cb) cb.disabled = true;
  const db = byId('disconnectBtn'); if (db) db.disabled = false;
  const peer = byId('fsPeer'); if (peer) peer.textContent = fmtId(deviceId);
  emit('connecting', { deviceId });
}

async function handleSignal(sock, msg) {
  if (ws !== sock) return;
  switch (msg.type) {
    case 'pending':
      break;
    case 'offer':
      iceServers = Array.isArray(msg.ice_servers) ? msg.ice_servers : [];
      await onOffer(String(msg.sdp ?? ''));
      break;
    case 'ice':
      if (pc && msg.candidate) {
        try { await pc.addIceCandidate(msg.candidate); } catch (e) { console.warn('ICE', e); }
      }
      break;
    case 'reject':
      setStatus('Rejected: ' + String(msg.reason ?? ''), 'err');
      teardown(false);
      break;
    case 'end':
      setStatus('Session ended' + (msg.reason ? ': ' + String(msg.reason) : ''), 'err');
      teardown(false);
      break;
    case 'error':
      setStatus(String(msg.message ?? ''), 'err');
      teardown(false);
      break;
    default:
      break;
  }
}

function disconnect() {
  send({ type: 'end' });
  setStatus('Disconnected', '');
  teardown(false);
}

function teardown(silent) {
  const hadConnected = connectedAt > 0;
  // 1. last picture of the remote screen
  if (hadConnected) captureThumb(currentDeviceId);
  clearTimeout(thumbFirstTimer); clearInterval(thumbTimer);
  thumbFirstTimer = 0; thumbTimer = 0;
  // 2. nothing stays pressed on the remote
  releaseKeys();
  // 3. statistics
  clearInterval(statsTimer); statsTimer = 0;
  lastSample = { bytes: 0, ts: 0, kbps: 0 };
  // 4. channels and peer connection
  for (const ch of [dc, fdc]) { if (ch) { try { ch.close(); } catch (e) { /* already gone */ } } }
  if (pc) { try { pc.close(); } catch (e) { /* already gone */ } }
  dc = null; fdc = null; pc = null;
  // 5. signalling socket (its keep-alive stops at its next tick)
  if (ws) {
    const sock = ws;
    sock.onclose = null; sock.onerror = null; sock.onmessage = null; sock.onopen = null;
    try { sock.close(); } catch (e) { /* already closed */ }
  }
  ws = null;
  // 6. video
  const video = byId('screen');
  if (video) { try { video.srcObject = null; } catch (e) { /* ignore */ } }
  const stage = byId('stage'); if (stage) stage.classList.remove('has-video');
  sessionStatus = null;
  // 7. transfers and clipboard memory; a download under way fails rather than stay at its
  // last percentage
  failIncoming('connection lost', false);
  sendQueue.length = 0;
  sending = false;
  sendGeneration++;
  lsPending = false;
  pendingGets.length = 0;
  lastClipSent = ''; lastClipReceived = '';
  // 8. overlays
  cursorShapes.clear();
  remoteCursor = { x: 0, y: 0, visible: false, id: 0 };
  inputPaused = false;
  const banner = byId('pausedBanner'); if (banner) banner.classList.remove('show');
  renderMonitors([], 0);
  chatOpen(false);
  const list = byId('chatList');
  if (list) list.replaceChildren(mk('div', { class: 'chat-empty', id: 'chatEmpty' }, 'Messages you send appear on the remote computer.'));
  perms = { input: true, files: true, clipboard: true };
  showFileButtons(true);
  const note = byId('permNote'); if (note) { note.hidden = true; note.textContent = ''; }
  filesOpen(false);
  curDir = ''; curParent = null;
  const fl = byId('fileList'); if (fl) fl.replaceChildren();
  resetTouchView();
  placeCursor();
  // 9. buttons and lines
  if (video) video.style.cursor = '';
  const cb = byId('connectBtn'); if (cb) cb.disabled = false;
  const db = byId('disconnectBtn'); if (db) db.disabled = true;
  const fb = byId('fullscreenBtn'); if (fb) fb.disabled = true;
  if (fsActive) exitFullscreen();
  const nt = byId('netStatsText'); if (nt) nt.textContent = '';
  const ft = byId('fsStatsText'); if (ft) ft.textContent = '';
  // No figure of the ended session stays on the tool bars.
  paintBars(byId('netStats'), 0); paintBars(byId('fsStats'), 0);
  const tech = byId('stats'); if (tech && !tech.hasAttribute('data-static')) tech.textContent = '';
  const st = byId('sessionTime'); if (st) st.textContent = '';
  meterRecord = { fps: 0, kbps: 0, rtt: 0, path: '', w: 0, h: 0, lost: 0, jitter: 0 };
  renderMeter();
  // 10-11. report the end
  if (!silent) {
    emit('disconnected', { deviceId: currentDeviceId, durationMs: hadConnected ? Date.now() - connectedAt : 0 });
  }
  connectedAt = 0;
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
    sock.onopen = () => sockSend(sock, { type: 'presence', ids: list });
    sock.onmessage = (ev) => {
      let msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      if (msg && msg.type === 'presence') finish(Array.isArray(msg.online) ? msg.online : []);
    };
    sock.onerror = () => finish([]);
    sock.onclose = () => finish([]);
  });
}

// ---------------------------------------------------------------- peer connection
let statsTimer = 0;
let lastSample = { bytes: 0, ts: 0, kbps: 0 };
let thumbTimer = 0;
let thumbFirstTimer = 0;

async function onOffer(sdp) {
  const relay = new URLSearchParams(location.search).has('relay');
  let conn = pc;
  if (!conn) {
    conn = new RTCPeerConnection({ iceServers, iceTransportPolicy: relay ? 'relay' : 'all' });
    pc = conn;
    conn.ontrack = (ev) => {
      if (conn !== pc) return;
      const video = byId('screen');
      video.srcObject = ev.streams && ev.streams[0] ? ev.streams[0] : new MediaStream([ev.track]);
      // Remote control favours delay over smoothness: play frames as soon as they decode.
      // Older engines (Chromium 102 of the desktop shell) have only the earlier form.
      setNoPlayoutDelay(ev.receiver);
      const p = video.play(); if (p && p.catch) p.catch(() => {});
    };
    conn.ondatachannel = (ev) => { if (conn === pc) routeChannel(ev.channel); };
    conn.onicecandidate = (ev) => {
      if (conn === pc && ev.candidate) send({ type: 'ice', candidate: ev.candidate.toJSON() });
    };
    conn.onconnectionstatechange = () => { if (conn === pc) onPeerState(conn.connectionState); };
  }
  await conn.setRemoteDescription({ type: 'offer', sdp });
  const answer = await conn.createAnswer();
  await conn.setLocalDescription(answer);
  if (conn !== pc) return;
  send({ type: 'answer', sdp: answer.sdp });
  setSessionStatus('Connecting…', '');
}

function setNoPlayoutDelay(receiver) {
  if (!receiver) return;
  try {
    if ('jitterBufferTarget' in receiver) receiver.jitterBufferTarget = 0;
    else if ('playoutDelayHint' in receiver) receiver.playoutDelayHint = 0;
  } catch (e) { /* refused: the browser's own buffering stays */ }
}

// Only the host's two channels are taken; anything else a peer opens is refused.
function routeChannel(ch) {
  if (ch.label === 'files') {
    fdc = ch;
    ch.binaryType = 'arraybuffer';
    ch.onmessage = onFileMessage;
  } else if (ch.label === 'input') {
    dc = ch;
    ch.onmessage = onInputMessage;
    if (ch.readyState === 'open') sendQuality();
    else ch.onopen = () => sendQuality();
  } else {
    console.warn('ignoring data channel', ch.label);
    try { ch.close(); } catch (e) { /* ignore */ }
  }
}

function onPeerState(state) {
  if (state === 'connected') {
    connectedAt = Date.now();
    const stage = byId('stage'); if (stage) stage.classList.add('has-video');
    setSessionStatus('Connected', 'ok');
    const fb = byId('fullscreenBtn'); if (fb) fb.disabled = false;
    const video = byId('screen'); if (video) video.focus();
    startStats();
    clearTimeout(thumbFirstTimer); clearInterval(thumbTimer);
    thumbFirstTimer = setTimeout(() => captureThumb(currentDeviceId), 3000);
    thumbTimer = setInterval(() => captureThumb(currentDeviceId), 30000);
    emit('connected', { deviceId: currentDeviceId });
  } else if (state === 'failed') {
    setStatus('Connection failed (a TURN relay may be needed)', 'err');
    teardown(false);
  } else if (state === 'disconnected') {
    setSessionStatus('Connection interrupted. Reconnecting…', '');
  } else if (state === 'closed') {
    // nothing: teardown follows from whoever closed it
  } else {
    setSessionStatus('Connecting…', '');
  }
}

document.addEventListener('visibilitychange', () => {
  const video = byId('screen');
  if (document.visibilityState === 'visible' && video && video.srcObject && video.paused) {
    const p = video.play(); if (p && p.catch) p.catch(() => {});
  }
});

function startStats() {
  clearInterval(statsTimer);
  statsTimer = setInterval(statsTick, 1000);
}

function signalBars(rtt) { return rtt < 80 ? 3 : rtt < 200 ? 2 : 1; }

function paintBars(box, bars) {
  if (!box) return;
  const items = box.querySelectorAll('.bars > *');
  items.forEach((bar, i) => {
    const lit = i < bars;
    bar.classList.toggle('on', lit);
    bar.classList.toggle('warn', lit && bars === 1);
  });
}

async function statsTick() {
  const conn = pc;
  if (!conn) return;
  let report;
  try { report = await conn.getStats(); } catch (e) { return; }
  if (conn !== pc) return;
  let inbound = null;
  let pair = null;
  report.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s;
    if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pair = s;
  });
  const local = pair ? report.get(pair.localCandidateId) : null;
  const remote = pair ? report.get(pair.remoteCandidateId) : null;
  const bytes = (inbound && inbound.bytesReceived) || 0;
  const ts = (inbound && inbound.timestamp) || 0;
  let kbps = 0;
  if (lastSample.ts && ts > lastSample.ts) {
    kbps = ((bytes - lastSample.bytes) * 8) / (ts - lastSample.ts);
    lastSample = { bytes, ts, kbps };
  } else if (lastSample.ts && ts === lastSample.ts) {
    // The browser answered from its cache (two ticks close together): same report, same rate.
    kbps = lastSample.kbps || 0;
  } else {
    lastSample = { bytes, ts, kbps: 0 };
  }
  const emitted = (inbound && inbound.jitterBufferEmittedCount) || 0;
  const rec = {
    fps: (inbound && inbound.framesPerSecond) || 0,
    kbps,
    rtt: pair && pair.currentRoundTripTime ? pair.currentRoundTripTime * 1000 : 0,
    path: pair ? ((local && local.candidateType === 'relay') || (remote && remote.candidateType === 'relay') ? 'relay' : 'direct') : '',
    w: (inbound && inbound.frameWidth) || 0,
    h: (inbound && inbound.frameHeight) || 0,
    lost: (inbound && inbound.packetsLost) || 0,
    jitter: emitted ? (inbound.jitterBufferDelay / emitted) * 1000 : 0,
  };
  const bars = signalBars(rec.rtt);
  const line = Math.round(rec.rtt) + ' ms · ' + Math.round(rec.fps) + ' fps · ' + (rec.kbps / 1000).toFixed(1) + ' Mbit/s' +
    (rec.path === 'relay' ? ' · relay' : '');
  for (const [box, text] of [['netStats', 'netStatsText'], ['fsStats', 'fsStatsText']]) {
    const b = byId(box);
    if (!b) continue;
    paintBars(b, bars);
    const tx = byId(text); if (tx) tx.textContent = line;
  }
  const st = byId('sessionTime');
  if (st && connectedAt) {
    const mins = Math.floor((Date.now() - connectedAt) / 60000);
    st.textContent = tr('Connected {time}', { time: mins < 1 ? '<1 min' : mins + ' min' });
  }
  const tech = byId('stats');
  if (tech && !tech.hasAttribute('data-static')) {
    tech.textContent = rec.w + 'x' + rec.h + ' @ ' + Math.round(rec.fps) + ' fps · ' + Math.round(rec.kbps) + ' kbps · jitter ' +
      Math.round(rec.jitter) + ' ms · lost ' + rec.lost + ' · RTT ' + Math.round(rec.rtt) + ' ms · ' + rec.path;
  }
  emit('stats', rec);
}

// Quality meter of a toolbar ("qualityMeter" with three bars, "qualityText", optional
// "qualityPop" details popover); pages without it skip this.
function meterTone(rtt) { return rtt < 30 ? 'good' : rtt < 80 ? 'warn' : 'bad'; }

function meterText(rec) {
  const live = rec.fps > 0 || rec.kbps > 0;
  if (!live) return tr('Measuring…');
  const rtt = rec.rtt < 1 ? '<1 ms' : Math.round(rec.rtt) + ' ms';
  return rtt + ' · ' + Math.round(rec.fps) + ' fps · ' + (rec.path === 'relay' ? tr('Relayed') : tr('Direct'));
}

function meterRows(rec) {
  const live = rec.fps > 0 || rec.kbps > 0;
  const route = rec.path === 'relay' ? tr('Relayed') : rec.path === 'direct' ? tr('Direct') : '…';
  return [
    ['Round trip', live ? (rec.rtt < 1 ? '<1 ms' : Math.round(rec.rtt) + ' ms') : '…'],
    ['Frame rate', rec.fps ? Math.round(rec.fps) + ' fps' : '…'],
    ['Bitrate', rec.kbps ? (rec.kbps / 1000).toFixed(1) + ' Mbit/s' : '…'],
    ['Resolution', rec.w ? rec.w + ' × ' + rec.h : '…'],
    ['Route', route],
    ['Codec', 'H.264'],
    ['Encryption', 'DTLS-SRTP'],
  ];
}

let meterRecord = { fps: 0, kbps: 0, rtt: 0, path: '', w: 0, h: 0, lost: 0, jitter: 0 };
function renderMeter() {
  const meter = byId('qualityMeter');
  if (!meter) return;
  const tone = meterTone(meterRecord.rtt);
  meter.dataset.tone = tone;
  const lit = tone === 'good' ? 3 : tone === 'warn' ? 2 : 1;
  meter.querySelectorAll('.qbar').forEach((b, i) => {
    b.classList.toggle('on', i < lit);
    b.classList.toggle('good', i < lit && tone === 'good');
    b.classList.toggle('warn', i < lit && tone === 'warn');
    b.classList.toggle('bad', i < lit && tone === 'bad');
  });
  meter.setAttribute('aria-label', 'Connection ' + ({ good: 'excellent', warn: 'fair', bad: 'poor' })[tone]);
  const text = byId('qualityText'); if (text) text.textContent = meterText(meterRecord);
  const pop = byId('qualityPop');
  if (pop && !pop.hidden) {
    pop.replaceChildren(...meterRows(meterRecord).map(([k, v]) => mk('div', { class: 'qrow' }, mk('span', null, k), mk('b', { 'data-no-i18n': true }, v))));
  }
}
document.addEventListener('kestro:stats', (e) => { meterRecord = e.detail; renderMeter(); });
document.addEventListener('kestro:connecting', () => {
  meterRecord = { fps: 0, kbps: 0, rtt: 0, path: '', w: 0, h: 0, lost: 0, jitter: 0 };
  renderMeter();
});
document.addEventListener('kestro:disconnected', () => { const pop = byId('qualityPop'); if (pop) pop.hidden = true; });

// ---------------------------------------------------------------- thumbnails
function captureThumb(id) {
  try {
    const video = byId('screen');
    if (!id || !video || !video.videoWidth || !video.videoHeight) return;
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = Math.round((320 * video.videoHeight) / video.videoWidth);
    canvas.getContext('2d').drawImage(video, 0, 0, canvas.width, canvas.height);
    storeSet('thumb:' + id, canvas.toDataURL('image/jpeg', 0.6));
  } catch (e) { /* tainted canvas, storage full */ }
}
function loadThumb(id) { return storeGet('thumb:' + id, null); }
function forgetThumb(id) { storeRemove('thumb:' + id); }

// ---------------------------------------------------------------- input: mouse, keyboard, system actions
function controlOpen() { return !!dc && dc.readyState === 'open'; }

function sendCtl(message) {
  if (!controlOpen()) return false;
  dc.send(JSON.stringify(message));
  return true;
}

function sendInput(message) {
  const vo = byId('viewOnly');
  if (vo && vo.checked) return false;
  return sendCtl(message);
}

function normalize(ev) {
  const video = byId('screen');
  if (!video) return null;
  const vw = video.videoWidth;
  const vh = video.videoHeight;
  if (!vw || !vh) return null;
  const r = video.getBoundingClientRect();
  let x;
  let y;
  if (prefs.scale === 'fill') {
    x = (ev.clientX - r.left) / r.width;
    y = (ev.clientY - r.top) / r.height;
  } else {
    const k = Math.min(r.width / vw, r.height / vh);
    const dw = vw * k;
    const dh = vh * k;
    x = (ev.clientX - r.left - (r.width - dw) / 2) / dw;
    y = (ev.clientY - r.top - (r.height - dh) / 2) / dh;
  }
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return null;
  return { x, y };
}

// Releases go straight to the channel: these keys were pressed on the remote, so
// they must come up there even when view only was switched on meanwhile.
function releaseKeys() {
  for (const code of heldKeys) sendCtl({ t: 'key', code, down: false });
  heldKeys.clear();
}

const COMBOS = {
  'alt-tab': ['AltLeft', 'Tab'],
  'win': ['MetaLeft'],
  'alt-f4': ['AltLeft', 'F4'],
  'ctrl-esc': ['ControlLeft', 'Escape'],
  'print': ['PrintScreen'],
  'win-d': ['MetaLeft', 'KeyD'],
};

function sendCombo(codes) {
  const list = Array.isArray(codes) ? codes : [];
  for (const code of list) sendInput({ t: 'key', code, down: true });
  for (const code of list.slice().reverse()) sendInput({ t: 'key', code, down: false });
  const video = byId('screen'); if (video) video.focus();
}

const SYS_STATUS = {
  cad: 'Sent Ctrl+Alt+Del. This works when Full control is on at the remote computer.',
  closeprompt: 'Asked the remote PC to close its administrator prompt.',
  taskmgr: '',
  lock: 'Remote computer locked. It has to be unlocked at that computer.',
  signout: 'Signing out of the remote computer. The session will end.',
};
// What the status says when the host reports that the action failed.
const SYS_FAILED = {
  cad: "Ctrl+Alt+Del didn't reach the remote computer: {reason}",
  closeprompt: "Couldn't close a security prompt on the remote computer: {reason}",
  lock: "Couldn't lock the remote computer: {reason}",
  signout: "Couldn't sign out of the remote computer: {reason}",
};

// What the status says when the host answers that its system has no such action at all.
const SYS_UNAVAILABLE = {
  cad: "Ctrl+Alt+Del isn't available: the remote computer's system (Linux with X11) has no such key sequence.",
};

// The host's answer to a system action: its outcome, not our hope, goes on the status line.
function onSystemActionResult(msg) {
  const a = typeof msg.a === 'string' ? msg.a : '';
  if (msg.ok !== true && msg.unavailable === true && SYS_UNAVAILABLE[a]) {
    noteStatus(SYS_UNAVAILABLE[a], 'err', 12000);
  } else if (msg.ok === true) {
    if (SYS_STATUS[a]) noteStatus(SYS_STATUS[a], '', 8000);
  } else if (SYS_FAILED[a]) {
    noteStatus(tr(SYS_FAILED[a], { reason: typeof msg.error === 'string' ? msg.error : '' }), 'err', 12000);
  }
}
const sysArmed = new WeakMap();

function sysButton(button) {
  const a = button && button.dataset ? button.dataset.sys : '';
  if (!a) return false;
  if (a === 'signout' && !sysArmed.has(button)) {
    const content = Array.from(button.childNodes);
    const timer = setTimeout(() => {
      sysArmed.delete(button);
      button.classList.remove('armed');
      button.replaceChildren(...content);
    }, 3000);
    sysArmed.set(button, { content, timer });
    button.classList.add('armed');
    button.textContent = 'Click again to sign out';
    return false;
  }
  const armed = sysArmed.get(button);
  if (armed) {
    clearTimeout(armed.timer);
    sysArmed.delete(button);
    button.classList.remove('armed');
    button.replaceChildren(...armed.content);
  }
  // The status follows the host's answer (onSystemActionResult).
  if (!sendInput({ t: 'sys', a }) && SYS_STATUS[a]) noteStatus('Nothing was sent: View only is on.', 'err', 6000);
  const video = byId('screen'); if (video) video.focus();
  return true;
}

let pendingMove = null;
let moveFrame = 0;
function queueMove(p) {
  pendingMove = p;
  if (moveFrame) return;
  moveFrame = requestAnimationFrame(() => {
    moveFrame = 0;
    const m = pendingMove;
    pendingMove = null;
    if (m) sendInput({ t: 'move', x: m.x, y: m.y });
  });
}

// Wheel: small deltas (touchpads, smooth scrolling) add up to notches; one event never
// sends more than one notch, so a fast flick stays one step.
// The horizontal wheel (tilt wheels, touchpads) goes as "h": 120 to the right, -120 to the left.
const WHEEL_NOTCH_PX = 50;
const wheelAccum = { x: 0, y: 0 };
function wheelPixels(e, delta) {
  if (e.deltaMode === 1) return delta * 33;
  if (e.deltaMode === 2) return delta * WHEEL_NOTCH_PX;
  return delta;
}
// One notch (-1, 1) once the axis has added up to one, else 0.
function wheelNotch(axis, px) {
  if (!px) return 0;
  if (Math.sign(px) !== Math.sign(wheelAccum[axis])) wheelAccum[axis] = 0;
  wheelAccum[axis] += px;
  if (Math.abs(wheelAccum[axis]) < WHEEL_NOTCH_PX) return 0;
  const notch = Math.sign(wheelAccum[axis]);
  wheelAccum[axis] = 0;
  return notch;
}
function onWheel(e) {
  e.preventDefault();
  const down = wheelNotch('y', wheelPixels(e, e.deltaY));
  const right = wheelNotch('x', wheelPixels(e, e.deltaX));
  if (down) sendInput({ t: 'wheel', d: down > 0 ? -120 : 120 });
  if (right) sendInput({ t: 'wheel', h: right > 0 ? 120 : -120 });
}

let pointerOverVideo = false;

function bindMouse(video) {
  video.addEventListener('pointermove', (e) => {
    if (e.pointerType === 'touch') return;
    const p = normalize(e);
    if (p) queueMove(p);
  });
  video.addEventListener('pointerdown', (e) => {
    if (e.pointerType === 'touch') return;
    video.focus();
    const p = normalize(e);
    if (!p) return;
    e.preventDefault();
    sendInput({ t: 'down', b: e.button, x: p.x, y: p.y });
  });
  video.addEventListener('pointerup', (e) => {
    if (e.pointerType === 'touch') return;
    const p = normalize(e);
    if (!p) return;
    e.preventDefault();
    sendInput({ t: 'up', b: e.button, x: p.x, y: p.y });
  });
  video.addEventListener('pointerenter', (e) => {
    if (e.pointerType === 'touch') return;
    pointerOverVideo = true; placeCursor();
  });
  video.addEventListener('pointerleave', (e) => {
    if (e.pointerType === 'touch') return;
    pointerOverVideo = false; placeCursor();
  });
  video.addEventListener('contextmenu', (e) => e.preventDefault());
  video.addEventListener('wheel', onWheel, { passive: false });
  video.addEventListener('blur', () => releaseKeys());
}

// The physical-key codes the host injects; others are typed as the character they give.
const HOST_NAMED_KEYS = new Set(['Escape', 'Minus', 'Equal', 'Backspace', 'Tab', 'BracketLeft', 'BracketRight',
  'Enter', 'NumpadEnter', 'ControlLeft', 'ControlRight', 'Semicolon', 'Quote', 'Backquote', 'ShiftLeft', 'Backslash',
  'Comma', 'Period', 'Slash', 'NumpadDivide', 'ShiftRight', 'NumpadMultiply', 'PrintScreen', 'AltLeft', 'AltRight',
  'Space', 'CapsLock', 'NumLock', 'ScrollLock', 'Numpad7', 'Home', 'Numpad8', 'ArrowUp', 'Numpad9', 'PageUp',
  'NumpadSubtract', 'Numpad4', 'ArrowLeft', 'Numpad5', 'Numpad6', 'ArrowRight', 'NumpadAdd', 'Numpad1', 'End',
  'Numpad2', 'ArrowDown', 'Numpad3', 'PageDown', 'Numpad0', 'Insert', 'NumpadDecimal', 'Delete', 'IntlBackslash',
  'MetaLeft', 'MetaRight', 'ContextMenu']);
function hostKnowsKey(code) {
  return /^Key[A-Z]$/.test(code) || /^Digit[0-9]$/.test(code) || /^F([1-9]|1[0-2])$/.test(code) || HOST_NAMED_KEYS.has(code);
}
// The one printable character a key event gives, or '' (named keys, dead keys, shortcuts).
function typedCharacter(e) {
  const k = typeof e.key === 'string' ? e.key : '';
  // eslint-disable-next-line no-control-regex -- control characters are exactly what is refused
  if (Array.from(k).length !== 1 || /[\u0000-\u001f\u007f-\u009f]/.test(k)) return '';
  const altGraph = typeof e.getModifierState === 'function' && e.getModifierState('AltGraph');
  if ((e.ctrlKey || e.metaKey || e.altKey) && !altGraph) return '';
  return k;
}

function onKey(e) {
  const down = e.type === 'keydown';
  if (pc && e.ctrlKey && e.shiftKey && e.code === 'KeyF') {
    e.preventDefault();
    if (down && !e.repeat) toggleFullscreen();
    return;
  }
  const video = byId('screen');
  if (!dc || !video || document.activeElement !== video) return;
  if (e.ctrlKey && !e.altKey && e.code === 'KeyV') return; // left to the paste handling
  e.preventDefault();
  if (!e.code || !hostKnowsKey(e.code)) {
    // No physical key the host knows (another layout's extra keys, input methods): the
    // character itself is typed.
    const ch = typedCharacter(e);
    if (down && ch) sendInput({ t: 'text', s: ch });
    return;
  }
  const sent = sendInput({ t: 'key', code: e.code, down });
  if (down) { if (sent) heldKeys.add(e.code); } else heldKeys.delete(e.code);
}
window.addEventListener('keydown', onKey);
window.addEventListener('keyup', onKey);

// ---------------------------------------------------------------- control-channel services
const CLIP_MAX = 512 * 1024;
const HOST_TEXT_MAX = 64 * 1024;
let lastClipSent = '';
let lastClipReceived = '';
let pendingClip = null;
let clipParts = null; // the parts of a long host text received so far
let chatUnread = 0;
const cursorShapes = new Map();
let remoteCursor = { x: 0, y: 0, visible: false, id: 0 };
const CURSOR_MAX_SIDE = 256;

function onInputMessage(ev) {
  if (typeof ev.data !== 'string') return;
  let msg;
  try { msg = JSON.parse(ev.data); } catch (e) { return; }
  if (!msg || typeof msg !== 'object') return;
  switch (msg.t) {
    case 'perms': applyPerms(msg); break;
    case 'monitors': renderMonitors(msg.list, msg.current); break;
    case 'cursor_shape': rememberShape(msg); break;
    case 'cursor':
      remoteCursor = {
        x: Number.isFinite(msg.x) ? msg.x : remoteCursor.x,
        y: Number.isFinite(msg.y) ? msg.y : remoteCursor.y,
        visible: msg.visible === true,
        id: msg.id,
      };
      placeCursor();
      break;
    case 'clip': {
      if (typeof msg.text !== 'string') break;
      // A text longer than one message comes in parts 1..parts, in order.
      if (Number.isInteger(msg.parts) && msg.parts > 1 && Number.isInteger(msg.part)) {
        if (msg.part === 1) clipParts = { parts: msg.parts, next: 1, pieces: [] };
        if (!clipParts || msg.part !== clipParts.next || msg.parts !== clipParts.parts) { clipParts = null; break; }
        clipParts.pieces.push(msg.text);
        clipParts.next += 1;
        if (msg.part < msg.parts) break;
        const whole = clipParts.pieces.join('');
        clipParts = null;
        receiveClip(whole);
        break;
      }
      clipParts = null;
      receiveClip(msg.text);
      break;
    }
    case 'clipfiles': onClipFiles(msg.files); break;
    case 'chat':
      if (typeof msg.text === 'string') addChat('them', msg.text);
      break;
    case 'sys': onSystemActionResult(msg); break;
    default: break;
  }
}

// Shapes larger than a cursor can be, or with data that is not plain Base64, are dropped:
// the image also goes into a CSS cursor value.
function rememberShape(msg) {
  const w = Number(msg.w);
  const h = Number(msg.h);
  if (!Number.isInteger(w) || !Number.isInteger(h) || w < 1 || h < 1 || w > CURSOR_MAX_SIDE || h > CURSOR_MAX_SIDE) return;
  if (typeof msg.png !== 'string' || !/^[A-Za-z0-9+/]+=*$/.test(msg.png)) return;
  const hx = Math.min(Math.max(Math.round(Number(msg.hx) || 0), 0), w - 1);
  const hy = Math.min(Math.max(Math.round(Number(msg.hy) || 0), 0), h - 1);
  const shape = { url: 'data:image/png;base64,' + msg.png, w, h, hx, hy };
  // The picture itself must be no larger than announced either.
  const probe = new Image();
  probe.onload = () => {
    if (probe.naturalWidth > CURSOR_MAX_SIDE || probe.naturalHeight > CURSOR_MAX_SIDE) {
      cursorShapes.delete(msg.id);
      placeCursor();
    }
  };
  probe.src = shape.url;
  cursorShapes.set(msg.id, shape);
  placeCursor();
}

function sendQuality() { sendCtl({ t: 'quality', mode: prefs.quality }); }

function setQuality(mode) {
  if (!['auto', 'high', 'medium', 'low'].includes(mode)) return;
  prefs.quality = mode;
  storeSet(KEY_QUALITY, mode);
  sendQuality();
  updateViewMenu();
}

function readLocalClipboard() {
  if (typeof window.kestroClipboardRead === 'function') return Promise.resolve().then(() => window.kestroClipboardRead());
  if (!navigator.clipboard || !navigator.clipboard.readText) return Promise.reject(new Error('no clipboard'));
  return navigator.clipboard.readText();
}

function writeLocalClipboard(text) {
  if (typeof window.kestroClipboardWrite === 'function') return Promise.resolve().then(() => window.kestroClipboardWrite(text));
  if (!navigator.clipboard || !navigator.clipboard.writeText) return Promise.reject(new Error('no clipboard'));
  return navigator.clipboard.writeText(text);
}

function receiveClip(text) {
  lastClipReceived = text;
  writeLocalClipboard(text).then(() => {
    pendingClip = null;
    emit('clip', { direction: 'in' });
  }, () => { pendingClip = text; });
}

// The host is given local clipboard text only while the session allows the clipboard.
// force: sent even when it was sent before (a paste must find it on the remote clipboard,
// whatever was copied there since).
function sendClip(text, force) {
  if (!controlOpen() || !perms.clipboard) return false;
  if (typeof text !== 'string' || !text) return false;
  if (!force && (text === lastClipSent || text === lastClipReceived)) return false;
  if (new TextEncoder().encode(text).length > CLIP_MAX) {
    setStatus('Clipboard text too long for the remote computer (' + Math.round(CLIP_MAX / 1024) + ' KiB at most)', 'err');
    return false;
  }
  // The host takes text messages whole up to 64 KiB (and never above the size it
  // advertised): a longer text goes in parts.
  const limit = Math.min(HOST_TEXT_MAX, (pc && pc.sctp && pc.sctp.maxMessageSize) || HOST_TEXT_MAX);
  const messages = clipMessages(text, limit);
  if (!messages) {
    setStatus('Clipboard text could not be sent to the remote computer', 'err');
    return false;
  }
  lastClipSent = text;
  for (const m of messages) dc.send(m);
  emit('clip', { direction: 'out' });
  return true;
}

// Bytes of the UTF-16 unit at i inside a JSON string in UTF-8, and how many units it takes.
function jsonCharSize(text, i) {
  const c = text.charCodeAt(i);
  if (c === 0x22 || c === 0x5c || c === 0x08 || c === 0x0c || c === 0x0a || c === 0x0d || c === 0x09) return [2, 1];
  if (c < 0x20) return [6, 1];
  if (c < 0x80) return [1, 1];
  if (c < 0x800) return [2, 1];
  if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.length) {
    const d = text.charCodeAt(i + 1);
    if (d >= 0xdc00 && d < 0xe000) return [4, 2];
  }
  if (c >= 0xd800 && c < 0xe000) return [6, 1]; // a lone surrogate is written escaped
  return [3, 1];
}

// The "clip" messages of a text for a peer that takes at most limit bytes a message:
// one when it fits, else parts cut between characters; null when that cannot be done.
function clipMessages(text, limit) {
  const encoder = new TextEncoder();
  const whole = JSON.stringify({ t: 'clip', text });
  if (encoder.encode(whole).length <= limit) return [whole];
  const most = text.length;
  const frame = encoder.encode(JSON.stringify({ t: 'clip', text: '', part: most, parts: most })).length;
  const spans = [];
  let first = 0;
  let size = frame;
  for (let i = 0; i < text.length;) {
    const [cost, units] = jsonCharSize(text, i);
    if (size + cost > limit) {
      if (i === first) return null;
      spans.push([first, i]);
      first = i;
      size = frame;
      continue;
    }
    size += cost;
    i += units;
  }
  spans.push([first, text.length]);
  const messages = spans.map(([a, b], k) => JSON.stringify({ t: 'clip', text: text.slice(a, b), part: k + 1, parts: spans.length }));
  return messages.every((m) => encoder.encode(m).length <= limit) ? messages : null;
}

function syncClipboardToRemote() {
  const after = () => {
    if (!pc) return;
    readLocalClipboard().then((text) => sendClip(text), () => {});
  };
  if (pendingClip !== null) {
    const text = pendingClip;
    writeLocalClipboard(text).then(() => {
      if (pendingClip === text) pendingClip = null;
      emit('clip', { direction: 'in' });
    }, () => {}).then(after);
  } else {
    after();
  }
}
window.addEventListener('focus', syncClipboardToRemote);

document.addEventListener('paste', (e) => {
  if (!pc) return;
  const a = document.activeElement;
  if (a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.isContentEditable)) return;
  e.preventDefault();
  const data = e.clipboardData;
  const files = data && data.files ? Array.from(data.files) : [];
  if (files.length) {
    queueFiles(files, { clip: 'paste-' + Date.now() });
    return;
  }
  const text = data ? data.getData('text/plain') : '';
  if (text) sendClip(text, true);
  pasteOnRemote();
});

// Shift+Insert pastes in X applications and terminals alike (Ctrl+V is a literal key in a
// terminal); the host has put the text on both its clipboard and its primary selection,
// and handles the "clip" before this chord. A Ctrl still held here is let go on the remote
// for the chord and pressed again after it.
function pasteOnRemote() {
  const ctrl = ['ControlLeft', 'ControlRight'].filter((code) => heldKeys.has(code));
  for (const code of ctrl) sendInput({ t: 'key', code, down: false });
  sendCombo(['ShiftLeft', 'Insert']);
  for (const code of ctrl) sendInput({ t: 'key', code, down: true });
}

function setBadge(n) {
  for (const id of ['chatBtn', 'fsChat']) {
    const b = byId(id);
    if (b) b.setAttribute('data-unread', n ? String(n) : '');
  }
}

// With both panels open the chat moves beside the file panel instead of under it.
function markOpenPanels() {
  const stage = byId('stage');
  const chat = byId('chatPanel');
  const files = byId('filePanel');
  if (stage) stage.classList.toggle('both-panels', !!(chat && files && chat.classList.contains('show') && files.classList.contains('show')));
}

function chatOpen(on) {
  const panel = byId('chatPanel');
  if (!panel) return;
  panel.classList.toggle('show', !!on);
  markOpenPanels();
  if (on) {
    chatUnread = 0;
    setBadge(0);
    const input = byId('chatInput'); if (input) input.focus();
  }
}

function addChat(who, text) {
  const list = byId('chatList');
  if (!list) return;
  const empty = byId('chatEmpty'); if (empty) empty.remove();
  list.append(mk('div', { class: 'msg ' + (who === 'me' ? 'me' : 'them'), 'data-no-i18n': true }, String(text)));
  list.scrollTop = list.scrollHeight;
  const panel = byId('chatPanel');
  if (who !== 'me' && !(panel && panel.classList.contains('show'))) {
    chatUnread++;
    setBadge(chatUnread);
    emit('chat', { text: String(text) });
  }
}

function renderMonitors(list, current) {
  const box = byId('monitorBox');
  if (!box) return;
  box.replaceChildren();
  if (!Array.isArray(list) || list.length <= 1) { box.hidden = true; return; }
  box.hidden = false;
  for (const m of list) {
    if (!m || typeof m !== 'object') continue;
    const index = Number(m.index);
    if (!Number.isInteger(index) || index < 0) continue;
    let name = String(m.name ?? '').replace(/"/g, '');
    if (!name || /^unknown/i.test(name)) name = 'Monitor ' + (index + 1);
    const title = name + ' · ' + Number(m.width) + '×' + Number(m.height) + (m.primary ? ' · primary' : '');
    const btn = mk('button', { type: 'button', class: index === current ? 'active' : '', title, 'data-no-i18n': true },
      mk('i', { class: 'mon-ico' }), String(index + 1));
    btn.addEventListener('click', () => {
      sendCtl({ t: 'monitor', index });
      const video = byId('screen'); if (video) video.focus();
    });
    box.append(btn);
  }
}

function showFileButtons(on) {
  for (const id of ['fileBtn', 'fsFiles']) {
    const b = byId(id);
    if (b) b.hidden = !on;
  }
}

function applyPerms(msg) {
  perms = { input: msg.input === true, files: msg.files === true, clipboard: msg.clipboard === true };
  inputPaused = !perms.input;
  const banner = byId('pausedBanner'); if (banner) banner.classList.toggle('show', inputPaused);
  releaseKeys();
  placeCursor();
  showFileButtons(perms.files);
  if (!perms.files) filesOpen(false);
  const off = [];
  if (!perms.input) off.push(tr('control'));
  if (!perms.files) off.push(tr('file transfer'));
  if (!perms.clipboard) off.push(tr('clipboard'));
  const note = byId('permNote');
  if (note) {
    note.hidden = !off.length;
    note.textContent = off.length ? tr('Disabled by the remote computer:') + ' ' + off.join(', ') : '';
  }
}

function controlling() {
  const vo = byId('viewOnly');
  return !!dc && !(vo && vo.checked) && !inputPaused;
}

function displayRect() {
  const video = byId('screen');
  const stage = byId('stage');
  if (!video || !stage) return null;
  const vw = video.videoWidth;
  const vh = video.videoHeight;
  if (!vw || !vh) return null;
  const r = video.getBoundingClientRect();
  const s = stage.getBoundingClientRect();
  if (prefs.scale === 'fill') {
    return { x: r.left - s.left, y: r.top - s.top, w: r.width, h: r.height, k: r.width / vw };
  }
  const k = Math.min(r.width / vw, r.height / vh);
  const w = vw * k;
  const h = vh * k;
  return { x: r.left - s.left + (r.width - w) / 2, y: r.top - s.top + (r.height - h) / 2, w, h, k };
}

function placeCursor() {
  const video = byId('screen');
  const img = byId('rcursor');
  const shape = cursorShapes.get(remoteCursor.id);
  const ctl = controlling();
  if (video && pc) {
    if (!ctl) video.style.cursor = 'not-allowed';
    else if (shape) video.style.cursor = 'url("' + shape.url + '") ' + shape.hx + ' ' + shape.hy + ', default';
    else video.style.cursor = 'default';
  }
  if (!img) return;
  const rect = displayRect();
  if (!shape || !rect || !remoteCursor.visible || (ctl && pointerOverVideo)) {
    img.style.display = 'none';
    return;
  }
  if (img.getAttribute('src') !== shape.url) img.src = shape.url;
  img.style.width = shape.w * rect.k + 'px';
  img.style.left = rect.x + remoteCursor.x * rect.w - shape.hx * rect.k + 'px';
  img.style.top = rect.y + remoteCursor.y * rect.h - shape.hy * rect.k + 'px';
  img.style.display = 'block';
}

function onClipFiles(files) {
  if (!perms.files || !Array.isArray(files) || !files.length) return;
  emit('clipfiles', { files });
  noteStatus(tr('{n} file(s) copied on the remote computer. Open Files to download them.', { n: files.length }), '', 10000);
}

// ---------------------------------------------------------------- file transfer
const CHUNK = 15 * 1024;
const HIGH_WATER = 1024 * 1024;
const sendQueue = [];
let sending = false;
let sendGeneration = 0;
let incoming = null;
const transferRows = new Map();
let curDir = '';
let curParent = null;
let lsPending = false;
let lsParts = null; // the parts of a long listing received so far
// Names of host files asked for with "get" that have neither begun nor failed yet.
const pendingGets = [];

function queueFiles(files, options) {
  options = options || {};
  if (!fdc || fdc.readyState !== 'open') { setStatus('Connect first to send files', 'err'); return; }
  if (!perms.files) { setStatus('File transfer is off for this session', 'err'); return; }
  for (const file of Array.from(files || [])) sendQueue.push({ file, dir: null, clip: options.clip || null });
  pumpSendQueue();
}

function uploadTo(files, dir) {
  for (const file of Array.from(files || [])) sendQueue.push({ file, dir: dir || null, clip: null });
  pumpSendQueue();
}

function readRange(file, a, b) {
  if (typeof file.read === 'function') return file.read(a, b);
  return file.slice(a, b).arrayBuffer();
}

const pauseMs = (ms) => new Promise((r) => setTimeout(r, ms));

async function pumpSendQueue() {
  if (sending || !sendQueue.length) return;
  sending = true;
  const generation = sendGeneration;
  const item = sendQueue.shift();
  const ch = fdc;
  const name = String(item.file.name ?? 'file');
  const size = Number(item.file.size) || 0;
  const key = 'up:' + name + ':' + Date.now();
  const usable = () => ch && ch === fdc && ch.readyState === 'open';
  try {
    if (!usable()) throw new Error('connection lost');
    ch.send(JSON.stringify({ t: 'begin', name, size, dir: item.dir ?? null, clip: item.clip ?? null }));
    transferRow(key, name, false);
    transferProgress(key, 0, size);
    let offset = 0;
    while (offset < size) {
      if (!usable()) throw new Error('connection lost');
      if (ch.bufferedAmount > HIGH_WATER) { await pauseMs(20); continue; }
      let buf = await readRange(item.file, offset, offset + CHUNK);
      // A source that grew is cut at the announced size; one that stops giving bytes
      // would otherwise hold the queue forever.
      if (buf && buf.byteLength > size - offset) buf = buf.slice(0, size - offset);
      const n = buf ? buf.byteLength : 0;
      if (!n) throw new Error('file changed while sending');
      if (!usable()) throw new Error('connection lost');
      ch.send(buf);
      offset += n;
      transferProgress(key, offset, size);
    }
    ch.send(JSON.stringify({ t: 'end' }));
    transferDone(key, 'Sent', false);
    emit('file', { name, direction: 'out', ok: true });
    // The host handles its file channel in order, so a listing asked for now shows the file.
    const panel = byId('filePanel');
    const more = sendQueue.some((q) => q.dir === item.dir);
    if (item.dir && item.dir === curDir && !more && panel && panel.classList.contains('show')) lsDir(curDir);
  } catch (err) {
    const message = err && err.message ? err.message : String(err);
    if (ch && ch.readyState === 'open') {
      try { ch.send(JSON.stringify({ t: 'cancel', reason: message })); } catch (e) { /* ignore */ }
    }
    transferRow(key, name, false);
    transferDone(key, message, true);
    emit('file', { name, direction: 'out', ok: false, error: message });
  } finally {
    if (generation === sendGeneration) {
      sending = false;
      pumpSendQueue();
    }
  }
}

// Where the page offers a sink (the desktop program's viewer window), a received file goes
// to disk as it arrives: pieces of at most SINK_PIECE bytes, one write at a time, so memory
// holds only what the disk has not taken yet. Without a sink (a browser) the parts are kept
// and handed over whole at the end.
const SINK_PIECE = 1024 * 1024;
// More than this waiting for the disk: the disk cannot keep up, and the file fails.
const SINK_BACKLOG = 256 * 1024 * 1024;

function errorMessage(e) {
  return e && e.message ? e.message : String(e ?? '');
}

function failDownload(cur, reason, tellHost) {
  if (cur.failed) return;
  cur.failed = true;
  cur.queued = [];
  cur.queuedBytes = 0;
  if (incoming === cur) incoming = null;
  if (tellHost && !cur.ended && fdc && fdc.readyState === 'open') {
    try { fdc.send(JSON.stringify({ t: 'cancel', reason })); } catch (e) { /* ignore */ }
  }
  if (cur.sink) Promise.resolve().then(() => cur.sink.abort()).catch(() => {});
  transferDone(cur.key, reason, true);
  emit('file', { name: cur.name, direction: 'in', ok: false, error: reason });
}

function failIncoming(reason, tellHost) {
  if (incoming) failDownload(incoming, reason, tellHost);
}

// The next piece of the queued bytes, at most SINK_PIECE long, as one ArrayBuffer.
function takePiece(cur) {
  const piece = new Uint8Array(Math.min(cur.queuedBytes, SINK_PIECE));
  let filled = 0;
  while (filled < piece.length) {
    const head = cur.queued[0];
    const n = Math.min(head.byteLength, piece.length - filled);
    piece.set(n === head.byteLength ? head : head.subarray(0, n), filled);
    filled += n;
    if (n === head.byteLength) cur.queued.shift();
    else cur.queued[0] = head.subarray(n);
  }
  cur.queuedBytes -= filled;
  return piece.buffer;
}

// Up to SINK_WRITES pieces travel at once: the page encodes the next while the program
// takes the one before (the bridge keeps their order).
const SINK_WRITES = 3;
function pumpDownload(cur) {
  while (!cur.failed && cur.writing < SINK_WRITES && (cur.queuedBytes >= SINK_PIECE || (cur.ended && cur.queuedBytes > 0))) {
    cur.writing++;
    const piece = takePiece(cur);
    Promise.resolve()
      .then(() => cur.sink.write(piece))
      .then(() => { cur.writing--; pumpDownload(cur); }, (e) => failDownload(cur, errorMessage(e), true));
  }
  if (cur.failed || !cur.ended || cur.writing || cur.queuedBytes || cur.finishing) return;
  cur.finishing = true;
  Promise.resolve()
    .then(() => cur.sink.finish())
    .then((path) => {
      transferDone(cur.key, 'Received', false);
      emit('file', { name: cur.name, direction: 'in', ok: true, path });
    }, (e) => failDownload(cur, errorMessage(e), false));
}

function onFileMessage(ev) {
  if (typeof ev.data !== 'string') {
    if (!incoming) return;
    const len = ev.data.byteLength || 0;
    // Never hold more than the host announced.
    if (incoming.done + len > incoming.size) { failIncoming('larger than announced', true); return; }
    const cur = incoming;
    cur.done += len;
    transferProgress(cur.key, cur.done, cur.size);
    if (!cur.sink) {
      cur.parts.push(ev.data);
      return;
    }
    cur.queued.push(new Uint8Array(ev.data));
    cur.queuedBytes += len;
    if (cur.queuedBytes > SINK_BACKLOG) failDownload(cur, 'the disk is not keeping up', true);
    else pumpDownload(cur);
    return;
  }
  let msg;
  try { msg = JSON.parse(ev.data); } catch (e) { return; }
  if (!msg || typeof msg !== 'object') return;
  switch (msg.t) {
    case 'ls': {
      // A listing longer than one message comes in parts, joined before it is shown.
      if (Number.isInteger(msg.parts) && msg.parts > 1 && Number.isInteger(msg.part)) {
        if (msg.part === 1 || !lsParts || lsParts.path !== msg.path) lsParts = { path: msg.path, entries: [] };
        if (Array.isArray(msg.entries)) lsParts.entries.push(...msg.entries);
        if (msg.part < msg.parts) break;
        msg = { ...msg, entries: lsParts.entries };
        lsParts = null;
      }
      renderDir(msg);
      break;
    }
    case 'begin': {
      // A new file while one is still coming: the host gave up on the first.
      failIncoming('interrupted', false);
      const name = String(msg.name ?? '') || 'file';
      const asked = pendingGets.indexOf(name);
      if (asked >= 0) pendingGets.splice(asked, 1);
      const size = Number(msg.size);
      const total = Number.isFinite(size) && size >= 0 ? size : 0;
      const open = typeof window.kestroDownloadSink === 'function' ? window.kestroDownloadSink : null;
      incoming = {
        name, size: total, parts: [], done: 0, key: 'down:' + name + ':' + Date.now(),
        sink: open ? open(name, total) : null, queued: [], queuedBytes: 0, writing: 0, ended: false,
        finishing: false, failed: false,
      };
      transferRow(incoming.key, name, true);
      transferProgress(incoming.key, 0, incoming.size);
      break;
    }
    case 'end': {
      if (!incoming) break;
      const cur = incoming;
      incoming = null;
      if (cur.sink) {
        cur.ended = true;
        pumpDownload(cur);
        break;
      }
      const blob = new Blob(cur.parts);
      transferDone(cur.key, 'Received', false);
      const deliver = typeof window.deliverDownload === 'function' ? window.deliverDownload : defaultDeliverDownload;
      Promise.resolve().then(() => deliver(cur.name, blob)).catch((e) => console.error('download', e));
      break;
    }
    case 'cancel': {
      const reason = msg.reason ? String(msg.reason) : 'cancelled';
      if (incoming) {
        failIncoming(reason, false);
      } else if (pendingGets.length) {
        // The host answers in order: a get that could not start says why (asked before
        // any listing still pending, which is answered by an "ls" or by its own cancel).
        const name = pendingGets.shift();
        setStatus(name + ': ' + tr(transferFailure(reason)), 'err');
        emit('file', { name, direction: 'in', ok: false, error: reason });
        break;
      } else if (lsPending) {
        showListMessage(tr(transferFailure(reason)), reason); // a refused listing says why
      }
      lsPending = false;
      break;
    }
    default: break;
  }
}

function defaultDeliverDownload(name, blob) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.rel = 'noopener';
  a.style.display = 'none';
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  emit('file', { name, direction: 'in', ok: true, path: 'Browser downloads' });
}
if (typeof window.deliverDownload !== 'function') window.deliverDownload = defaultDeliverDownload;

function transferRow(key, name, isIncoming) {
  let row = transferRows.get(key);
  if (row) return row;
  const box = byId('transfers');
  const pct = mk('span', { class: 'pct', 'data-no-i18n': true }, '0%');
  const fill = mk('i');
  row = mk('div', { class: 'tr', 'data-no-i18n': true },
    mk('span', { class: 'name' }, (isIncoming ? '↓ ' : '↑ ') + name), mk('span', { class: 'bar' }, fill), pct);
  row._pct = pct;
  row._fill = fill;
  transferRows.set(key, row);
  if (box) box.append(row);
  return row;
}

function transferProgress(key, done, total) {
  const row = transferRows.get(key);
  if (!row) return;
  const pct = total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
  row._pct.textContent = pct + '%';
  row._fill.style.width = pct + '%';
}

// text: "Sent" or "Received", or for a failed transfer its reason, which is said as a
// sentence with the reason itself in the tooltip.
function transferDone(key, text, failed) {
  const row = transferRows.get(key);
  if (!row) return;
  row._pct.textContent = failed ? tr(transferFailure(text)) : tr(text);
  if (failed) row.title = String(text ?? '');
  row._fill.style.width = '100%';
  row.classList.toggle('failed', !!failed);
  transferRows.delete(key);
  setTimeout(() => row.remove(), failed ? 8000 : 4000);
}

// Reads a local file through the native command bridge in 1 MiB blocks (viewer window).
const PATH_BLOCK = 1024 * 1024;
function nativeInvoke(cmd, args) {
  const shell = window.kestroShell;
  if (!shell || typeof shell.invoke !== 'function') return Promise.reject(new Error('native commands are not available'));
  return shell.invoke(cmd, args);
}
function pathFile(path, name, size) {
  let block = null;
  let blockStart = 0;
  return {
    name,
    size,
    async read(a, b) {
      if (!block || a < blockStart || b > blockStart + block.byteLength) {
        const start = Math.floor(a / PATH_BLOCK) * PATH_BLOCK;
        const bytes = await nativeInvoke('read_chunk', { path, offset: start, len: PATH_BLOCK });
        block = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : new Uint8Array(bytes || []);
        blockStart = start;
      }
      const from = Math.max(a - blockStart, 0);
      const to = Math.min(b - blockStart, block.byteLength);
      return to > from ? block.slice(from, to).buffer : new ArrayBuffer(0);
    },
  };
}

// ---------------------------------------------------------------- remote file browser
function fmtSize(n) {
  n = Number(n) || 0;
  if (n >= 1e9) return (n / 1e9).toFixed(1) + ' GB';
  if (n >= 1e6) return (n / 1e6).toFixed(1) + ' MB';
  if (n >= 1e3) return (n / 1e3).toFixed(1) + ' KB';
  return n + ' B';
}

// Paths are joined with the host's own separator: a Windows host answers with
// backslashes, a Linux host with slashes.
function hostSeparator(path) {
  if (path.includes('\\')) return '\\';
  if (path.includes('/')) return '/';
  return '\\';
}
function joinHostPath(dir, name) {
  if (!dir) return name;
  return dir.replace(/[\\/]+$/, '') + hostSeparator(dir) + name;
}
function lastPathPart(path) {
  const parts = String(path).split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(path);
}

function filesOpen(on) {
  const panel = byId('filePanel');
  if (!panel) return;
  panel.classList.toggle('show', !!on);
  markOpenPanels();
  if (on) {
    const list = byId('fileList');
    if (!curDir && (!list || !list.children.length)) lsDir('');
  }
}

// detail: the technical reason behind the text, for the tooltip.
function showListMessage(text, detail) {
  const list = byId('fileList');
  const attrs = { class: 'empty', 'data-no-i18n': true };
  if (detail) attrs.title = String(detail);
  if (list) list.replaceChildren(mk('div', attrs, String(text)));
}

function lsDir(path) {
  if (!fdc || fdc.readyState !== 'open' || !perms.files) return;
  const list = byId('fileList');
  if (list) list.replaceChildren(mk('div', { class: 'empty' }, 'Loading…'));
  lsPending = true;
  fdc.send(JSON.stringify({ t: 'ls', path: String(path ?? '') }));
}

function renderDir(msg) {
  lsPending = false;
  curDir = typeof msg.path === 'string' ? msg.path : '';
  curParent = typeof msg.parent === 'string' ? msg.parent : null;
  const pathLine = byId('filePath');
  if (pathLine) {
    // The line is right-to-left so a long path loses its start, not its end; the path
    // itself is isolated left-to-right, so "/tmp/a/" does not read "tmp/a//".
    if (curDir) pathLine.replaceChildren(mk('bdi', { dir: 'ltr' }, curDir));
    else pathLine.textContent = 'This computer';
    pathLine.title = curDir;
    pathLine.toggleAttribute('data-no-i18n', !!curDir);
  }
  const up = byId('fileUp'); if (up) up.disabled = !curDir;
  const list = byId('fileList');
  if (!list) return;
  if (msg.error !== undefined && msg.error !== null) { showListMessage(tr(transferFailure(msg.error)), String(msg.error)); return; }
  const entries = Array.isArray(msg.entries) ? msg.entries : [];
  if (!entries.length) { list.replaceChildren(mk('div', { class: 'empty' }, 'Empty folder.')); return; }
  const rows = [];
  for (const entry of entries.slice(0, 5000)) {
    if (!entry || typeof entry !== 'object') continue;
    const name = String(entry.n ?? '');
    if (!name) continue;
    const full = joinHostPath(curDir, name);
    const isDir = entry.d === true;
    const row = mk('div', { class: 'frow' + (isDir ? ' dir' : ''), tabindex: '0' },
      mk('span', { class: isDir ? 'ico folder' : 'ico file' }),
      mk('span', { class: 'fname', 'data-no-i18n': true, title: name }, name),
      mk('span', { class: 'fsize' }, isDir ? 'Folder' : fmtSize(entry.s)));
    if (isDir) {
      row.addEventListener('click', () => lsDir(full));
      row.addEventListener('keydown', (e) => { if (e.key === 'Enter') lsDir(full); });
    } else {
      const get = mk('button', { type: 'button', class: 'get link', title: 'Download' }, 'Download');
      get.addEventListener('click', (e) => {
        e.stopPropagation();
        if (!fdc || fdc.readyState !== 'open' || !perms.files) return;
        fdc.send(JSON.stringify({ t: 'get', path: full }));
        pendingGets.push(lastPathPart(full));
        // Progress shows in the transfer row; the connection state comes back on the line.
        noteStatus(tr('Downloading {name}', { name: lastPathPart(full) }), '', 5000);
      });
      row.append(get);
    }
    rows.push(row);
  }
  list.replaceChildren(...rows);
}

// ---------------------------------------------------------------- view menu and scaling
const QUALITY_NAMES = { auto: 'Auto', high: 'High', medium: 'Medium', low: 'Low' };

function updateViewMenu() {
  const menu = byId('menu-view');
  if (menu) {
    menu.querySelectorAll('[data-quality]').forEach((b) => b.classList.toggle('on', b.dataset.quality === prefs.quality));
    menu.querySelectorAll('[data-scale]').forEach((b) => b.classList.toggle('on', b.dataset.scale === prefs.scale));
  }
  const btn = byId('viewBtn');
  if (!btn) return;
  const lbl = btn.querySelector('.lbl') || btn;
  const q = QUALITY_NAMES[prefs.quality] || 'Auto';
  const s = prefs.scale === 'fill' ? 'Fill' : 'Fit';
  const english = q + ' · ' + s + ' ▾';
  // English is written as a whole, so the page's translation picks up the known key.
  lbl.textContent = typeof LANG === 'undefined' || LANG === 'en' ? english : tr(q) + ' · ' + tr(s) + ' ▾';
}
document.addEventListener('kestro:language', updateViewMenu);

function setScale(mode) {
  prefs.scale = mode === 'fill' ? 'fill' : 'fit';
  storeSet(KEY_SCALE, prefs.scale);
  const video = byId('screen');
  if (video) video.style.objectFit = prefs.scale === 'fill' ? 'fill' : 'contain';
  updateViewMenu();
  placeCursor();
}

function placeMenu(menu, button, width, gap) {
  const r = button.getBoundingClientRect();
  menu.style.left = Math.max(0, Math.min(r.left, window.innerWidth - width)) + 'px';
  menu.style.top = r.bottom + gap + 'px';
}

function bindViewMenu() {
  const menu = byId('menu-view');
  const btn = byId('viewBtn');
  if (!menu || !btn) return;
  btn.addEventListener('click', (e) => {
    e.stopPropagation();
    if (menu.hidden) { placeMenu(menu, btn, 230, 4); menu.hidden = false; } else menu.hidden = true;
  });
  menu.addEventListener('click', (e) => {
    const item = e.target.closest('[data-quality],[data-scale]');
    if (!item) return;
    if (item.dataset.quality) setQuality(item.dataset.quality);
    else setScale(item.dataset.scale);
    menu.hidden = true;
    const video = byId('screen'); if (video) video.focus();
  });
  document.addEventListener('click', (e) => {
    if (!menu.hidden && !menu.contains(e.target) && !btn.contains(e.target)) menu.hidden = true;
  });
  document.addEventListener('keydown', (e) => {
    const pop = byId('qualityPop');
    if (e.key === 'Escape' && !(pop && !pop.hidden)) menu.hidden = true;
  });
  setScale(prefs.scale);
}

// ---------------------------------------------------------------- full screen
let fsBarTimer = 0;

function showBar(ms) {
  const bar = byId('fsbar');
  if (!bar) return;
  bar.classList.add('show');
  clearTimeout(fsBarTimer);
  fsBarTimer = setTimeout(() => { if (!bar.matches(':hover')) bar.classList.remove('show'); }, ms);
}

async function enterFullscreen() {
  if (!pc) return;
  try {
    if (typeof window.kestroFullscreen === 'function') await window.kestroFullscreen(true);
    else if (!document.fullscreenElement) await byId('stage').requestFullscreen();
  } catch (e) { console.warn('full screen', e); return; }
  try { if (navigator.keyboard && navigator.keyboard.lock) await navigator.keyboard.lock(); } catch (e) { /* refused */ }
  fsActive = true;
  document.body.classList.add('fs');
  showBar(3000);
  const btn = byId('fullscreenBtn');
  if (btn) { (btn.querySelector('.lbl') || btn).textContent = 'Exit full screen'; btn.title = 'Exit full screen (Ctrl+Shift+F)'; }
  const video = byId('screen'); if (video) video.focus();
}

async function exitFullscreen() {
  try { if (navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock(); } catch (e) { /* ignore */ }
  try {
    if (typeof window.kestroFullscreen === 'function') await window.kestroFullscreen(false);
    else if (document.fullscreenElement) await document.exitFullscreen();
  } catch (e) { /* ignore */ }
  fsActive = false;
  document.body.classList.remove('fs');
  const bar = byId('fsbar'); if (bar) bar.classList.remove('show');
  const btn = byId('fullscreenBtn');
  if (btn) { (btn.querySelector('.lbl') || btn).textContent = 'Full screen'; btn.title = 'Full screen (Ctrl+Shift+F)'; }
}

function toggleFullscreen() { return fsActive ? exitFullscreen() : enterFullscreen(); }

document.addEventListener('fullscreenchange', () => {
  if (!document.fullscreenElement && fsActive && typeof window.kestroFullscreen !== 'function') exitFullscreen();
});

function onStageMove(e) {
  if (!fsActive) return;
  const stage = byId('stage');
  const r = stage.getBoundingClientRect();
  const y = e.clientY - r.top;
  const b = r.bottom - e.clientY;
  const xf = (e.clientX - r.left) / (r.width || 1);
  const bar = byId('fsbar');
  const pill = byId('fsStats');
  if (bar) {
    if (y <= 2 && xf > 0.35 && xf < 0.65) bar.classList.add('show');
    else if (y > 48 || xf < 0.25 || xf > 0.75) { if (!bar.matches(':hover')) bar.classList.remove('show'); }
  }
  if (pill) {
    if (b <= 2 && xf > 0.35 && xf < 0.65) pill.classList.add('show');
    else if (b > 48 || xf < 0.25 || xf > 0.75) pill.classList.remove('show');
  }
}

// ---------------------------------------------------------------- touch input
const touchState = {
  mode: storeGet(KEY_TOUCH_MODE, 'trackpad') === 'direct' ? 'direct' : 'trackpad',
  zoom: 1, px: 0, py: 0, cx: 0.5, cy: 0.5,
  latched: [], lastTap: null, points: new Map(), gesture: null,
};
let touchMoveFrame = 0;

function tSend(type, extra) {
  return sendInput(Object.assign({ t: type, x: touchState.cx, y: touchState.cy }, extra || {}));
}
function tClick(b) { tSend('down', { b }); tSend('up', { b }); }

function tSetCursor(x, y) {
  touchState.cx = Math.min(Math.max(x, 0), 1);
  touchState.cy = Math.min(Math.max(y, 0), 1);
  remoteCursor = Object.assign({}, remoteCursor, { x: touchState.cx, y: touchState.cy });
  if (!touchMoveFrame) {
    touchMoveFrame = requestAnimationFrame(() => {
      touchMoveFrame = 0;
      sendInput({ t: 'move', x: touchState.cx, y: touchState.cy });
    });
  }
  if (touchState.mode === 'trackpad') keepCursorInView(); else placeCursor();
}

function applyTouchView() {
  const video = byId('screen');
  if (!video) return;
  if (touchState.zoom > 1.001) {
    video.style.transformOrigin = '0 0';
    video.style.transform = 'translate(' + touchState.px + 'px,' + touchState.py + 'px) scale(' + touchState.zoom + ')';
  } else {
    video.style.transform = '';
  }
  placeCursor();
}

function clampPan() {
  const video = byId('screen');
  const w = video.offsetWidth;
  const h = video.offsetHeight;
  touchState.px = Math.min(0, Math.max(w - w * touchState.zoom, touchState.px));
  touchState.py = Math.min(0, Math.max(h - h * touchState.zoom, touchState.py));
}

function keepCursorInView() {
  const video = byId('screen');
  if (touchState.zoom > 1.001 && video) {
    const rect = displayRect();
    const s = byId('stage').getBoundingClientRect();
    const v = video.getBoundingClientRect();
    if (rect) {
      const margin = 40;
      const cx = s.left + rect.x + touchState.cx * rect.w - v.left;
      const cy = s.top + rect.y + touchState.cy * rect.h - v.top;
      const w = video.offsetWidth;
      const h = video.offsetHeight;
      if (cx < margin) touchState.px += margin - cx;
      else if (cx > w - margin) touchState.px -= cx - (w - margin);
      if (cy < margin) touchState.py += margin - cy;
      else if (cy > h - margin) touchState.py -= cy - (h - margin);
      clampPan();
      applyTouchView();
      return;
    }
  }
  placeCursor();
}

function resetTouchView() {
  touchState.zoom = 1; touchState.px = 0; touchState.py = 0;
  touchState.points.clear();
  if (touchState.gesture && touchState.gesture.timer) clearTimeout(touchState.gesture.timer);
  touchState.gesture = null;
  touchState.latched = [];
  renderLatches();
  const video = byId('screen'); if (video) video.style.transform = '';
}

function tKey(code) {
  const mods = touchState.latched.slice();
  for (const m of mods) sendInput({ t: 'key', code: m, down: true });
  sendInput({ t: 'key', code, down: true });
  sendInput({ t: 'key', code, down: false });
  for (const m of mods.slice().reverse()) sendInput({ t: 'key', code: m, down: false });
  touchState.latched = [];
  renderLatches();
}

function renderLatches() {
  document.querySelectorAll('#touchBar [data-mod]').forEach((b) => {
    b.setAttribute('aria-pressed', touchState.latched.includes(b.dataset.mod) ? 'true' : 'false');
  });
}

const tDist = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);
const tMid = (a, b) => ({ x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 });
function vibrate() { try { if (navigator.vibrate) navigator.vibrate(12); } catch (e) { /* ignore */ } }

function onTouchDown(e) {
  e.preventDefault();
  const video = byId('screen');
  try { video.setPointerCapture(e.pointerId); } catch (err) { /* ignore */ }
  document.body.classList.add('touch-ui');
  const pt = { x: e.clientX, y: e.clientY };
  touchState.points.set(e.pointerId, pt);
  const n = touchState.points.size;
  if (n === 1) {
    if (touchState.mode === 'trackpad' && remoteCursor.visible) {
      touchState.cx = Math.min(Math.max(remoteCursor.x, 0), 1);
      touchState.cy = Math.min(Math.max(remoteCursor.y, 0), 1);
    }
    const g = { kind: 'one', start: e.timeStamp, p0: pt, last: pt, remote: normalize(e), moved: false, drag: false, done: false, timer: 0 };
    g.timer = setTimeout(() => {
      g.timer = 0;
      if (g.moved || touchState.gesture !== g) return;
      if (touchState.mode === 'trackpad') {
        tSend('down', { b: 0 });
        g.drag = true;
      } else if (g.remote) {
        g.done = true;
        touchState.cx = g.remote.x; touchState.cy = g.remote.y;
        tSetCursor(g.remote.x, g.remote.y);
        tClick(2);
      }
      vibrate();
    }, touchState.mode === 'trackpad' ? 450 : 550);
    touchState.gesture = g;
  } else if (n === 2) {
    const g = touchState.gesture;
    if (g && g.kind === 'one') {
      clearTimeout(g.timer);
      if (g.drag) tSend('up', { b: 0 });
    }
    const [a, b] = Array.from(touchState.points.values());
    touchState.gesture = { kind: 'two', start: e.timeStamp, d0: tDist(a, b), m0: tMid(a, b), last: tMid(a, b), z0: touchState.zoom, px0: touchState.px, py0: touchState.py, mode: null, acc: 0 };
  } else {
    if (touchState.gesture && touchState.gesture.timer) clearTimeout(touchState.gesture.timer);
    touchState.gesture = { kind: 'rest' };
  }
}

function onTouchMove(e) {
  e.preventDefault();
  if (!touchState.points.has(e.pointerId)) return;
  const pt = { x: e.clientX, y: e.clientY };
  touchState.points.set(e.pointerId, pt);
  const g = touchState.gesture;
  if (!g) return;
  if (g.kind === 'one') {
    const step = { x: pt.x - g.last.x, y: pt.y - g.last.y };
    g.last = pt;
    if (!g.moved && tDist(pt, g.p0) > 8) { g.moved = true; clearTimeout(g.timer); g.timer = 0; }
    if (!g.moved || g.done) return;
    if (touchState.mode === 'trackpad') {
      const rect = displayRect();
      if (!rect) return;
      const speed = 1.6 * (1 + Math.min(Math.hypot(step.x, step.y) / 25, 1.5));
      tSetCursor(touchState.cx + (step.x * speed) / rect.w, touchState.cy + (step.y * speed) / rect.h);
    } else {
      const p = normalize(e);
      if (!p) return;
      if (!g.drag) {
        if (!g.remote) return;
        g.drag = true;
        tSetCursor(g.remote.x, g.remote.y);
        tSend('down', { b: 0 });
      }
      tSetCursor(p.x, p.y);
    }
  } else if (g.kind === 'two' && touchState.points.size === 2) {
    const [a, b] = Array.from(touchState.points.values());
    const d = tDist(a, b);
    const m = tMid(a, b);
    if (!g.mode) {
      if (Math.abs(d - g.d0) > 30) g.mode = 'pinch';
      else if (tDist(m, g.m0) > 14) g.mode = 'scroll';
    }
    if (g.mode === 'pinch') {
      const video = byId('screen');
      const r = video.getBoundingClientRect();
      const ox = r.left - touchState.px;
      const oy = r.top - touchState.py;
      touchState.zoom = Math.min(5, Math.max(1, (g.z0 * d) / (g.d0 || 1)));
      const ux = (g.m0.x - ox - g.px0) / g.z0;
      const uy = (g.m0.y - oy - g.py0) / g.z0;
      touchState.px = m.x - ox - ux * touchState.zoom;
      touchState.py = m.y - oy - uy * touchState.zoom;
      clampPan();
      applyTouchView();
    } else if (g.mode === 'scroll') {
      g.acc += m.y - g.last.y;
      while (Math.abs(g.acc) >= 30) {
        const sign = Math.sign(g.acc);
        sendInput({ t: 'wheel', d: 120 * sign });
        g.acc -= 30 * sign;
      }
    }
    g.last = m;
  }
}

function onTouchUp(e) {
  e.preventDefault();
  const isUp = e.type === 'pointerup';
  touchState.points.delete(e.pointerId);
  const g = touchState.gesture;
  if (!g) return;
  // Times are the events' own: a page busy between the two handlers must not turn a tap
  // into a hold.
  const quick = e.timeStamp - g.start < 300;
  if (g.kind === 'one') {
    clearTimeout(g.timer);
    if (g.drag) {
      if (touchState.mode === 'direct') tSend('up', { b: 0 });
      else tSend('up', { b: 0 });
    } else if (isUp && !g.moved && !g.done && quick) {
      if (touchState.mode === 'trackpad') {
        tClick(0);
      } else if (g.remote) {
        const now = e.timeStamp;
        let target = g.remote;
        const prev = touchState.lastTap;
        if (prev && now - prev.time < 400 && tDist(prev.p0, g.p0) < 24) target = prev.remote;
        touchState.lastTap = { time: now, p0: g.p0, remote: target };
        tSetCursor(target.x, target.y);
        tClick(0);
      }
    }
    touchState.gesture = null;
  } else if (g.kind === 'two') {
    if (!g.mode && quick && isUp) {
      if (touchState.mode === 'direct') {
        const p = normalize({ clientX: g.m0.x, clientY: g.m0.y });
        if (p) { touchState.cx = p.x; touchState.cy = p.y; }
      }
      tClick(2);
    }
    if (touchState.zoom < 1.05) { touchState.zoom = 1; touchState.px = 0; touchState.py = 0; applyTouchView(); }
    touchState.gesture = touchState.points.size ? { kind: 'rest' } : null;
  } else if (!touchState.points.size) {
    touchState.gesture = null;
  }
}

function bindTouch(video) {
  video.style.touchAction = 'none';
  const guard = (fn) => (e) => { if (e.pointerType === 'touch' && dc) fn(e); };
  video.addEventListener('pointerdown', guard(onTouchDown));
  video.addEventListener('pointermove', guard(onTouchMove));
  video.addEventListener('pointerup', guard(onTouchUp));
  video.addEventListener('pointercancel', guard(onTouchUp));
  try { if (window.matchMedia('(pointer: coarse)').matches) document.body.classList.add('touch-ui'); } catch (e) { /* ignore */ }
}

// Device keyboard: a hidden field whose value starts with a sentinel of zero-width
// spaces, so Backspace on a seemingly empty field is still noticed.
const SENTINEL = '\u200b\u200b\u200b\u200b';
let kbRemembered = SENTINEL;
let kbComposing = false;

function kbReset() {
  const kb = byId('touchKb');
  if (!kb) return;
  kb.value = SENTINEL;
  kbRemembered = SENTINEL;
  try { kb.setSelectionRange(SENTINEL.length, SENTINEL.length); } catch (e) { /* ignore */ }
}

function kbInput() {
  const kb = byId('touchKb');
  const now = kb.value;
  const old = kbRemembered;
  let i = 0;
  while (i < now.length && i < old.length && now[i] === old[i]) i++;
  for (let k = i; k < old.length; k++) tKey('Backspace');
  const inserted = now.slice(i);
  if (inserted) {
    if (touchState.latched.length && /^[A-Za-z0-9]$/.test(inserted)) {
      tKey(/[0-9]/.test(inserted) ? 'Digit' + inserted : 'Key' + inserted.toUpperCase());
    } else {
      sendInput({ t: 'text', s: inserted });
    }
  }
  kbRemembered = now;
  if (!kbComposing && (now.length < 2 || now.length > 64 || now.endsWith('\n'))) kbReset();
}

function kbKeyDown(e) {
  if (kbComposing || e.isComposing || !e.code) return;
  const c = e.code;
  if (/^Arrow/.test(c) || /^Page/.test(c) || /^F\d/.test(c) || ['Escape', 'Delete', 'Home', 'End', 'Tab'].includes(c)) {
    e.preventDefault();
    e.stopPropagation();
    tKey(c);
  }
}

function buildTouchBar(stage) {
  const style = mk('style', null,
    '#touchBar{position:absolute;left:50%;bottom:10px;transform:translateX(-50%);z-index:7;display:none;gap:4px;padding:4px;' +
    'border-radius:10px;background:rgba(23,26,38,.85);flex-wrap:wrap;justify-content:center;max-width:calc(100% - 16px)}' +
    'body.touch-ui #stage.has-video #touchBar{display:flex}' +
    '#touchBar button{min-width:36px;height:34px;border:0;border-radius:7px;background:rgba(255,255,255,.12);color:#fff;font:500 13px var(--font,sans-serif)}' +
    '#touchBar button[aria-pressed="true"]{background:#4F46E5}' +
    '#touchBar.collapsed>button:not(.tb-toggle){display:none}' +
    '#touchBar.collapsed .tb-toggle{transform:rotate(180deg)}' +
    '#touchKb{position:absolute;left:0;bottom:0;width:1px;height:1px;opacity:0;font-size:16px;border:0;padding:0;resize:none}');
  document.head.append(style);
  const bar = mk('div', { id: 'touchBar', role: 'toolbar', 'aria-label': 'Touch keys' });
  const keep = (b) => { b.addEventListener('pointerdown', (e) => e.preventDefault()); b.addEventListener('mousedown', (e) => e.preventDefault()); return b; };
  const toggle = keep(mk('button', { type: 'button', class: 'tb-toggle', 'aria-label': 'Hide touch keys' }, '⌄'));
  toggle.addEventListener('click', () => {
    const collapsed = bar.classList.toggle('collapsed');
    toggle.setAttribute('aria-label', collapsed ? 'Show touch keys' : 'Hide touch keys');
  });
  const kbBtn = keep(mk('button', { type: 'button' }, 'Keyboard'));
  kbBtn.addEventListener('click', () => {
    const kb = byId('touchKb');
    if (document.activeElement === kb) kb.blur();
    else { kbReset(); kb.focus(); }
  });
  const modeBtn = keep(mk('button', { type: 'button', class: 'tb-mode' }));
  const paintMode = () => {
    modeBtn.textContent = touchState.mode === 'trackpad' ? 'Trackpad' : 'Direct';
    modeBtn.title = touchState.mode === 'trackpad' ? 'Your finger moves the cursor. Tap to switch to direct touch.'
      : 'Taps land under your finger. Tap to switch to trackpad.';
  };
  paintMode();
  modeBtn.addEventListener('click', () => {
    touchState.mode = touchState.mode === 'trackpad' ? 'direct' : 'trackpad';
    storeSet(KEY_TOUCH_MODE, touchState.mode);
    paintMode();
  });
  bar.append(toggle, kbBtn, modeBtn);
  const key = (label, code, name) => {
    const b = keep(mk('button', { type: 'button', 'data-no-i18n': name ? null : true, 'aria-label': name || null }, label));
    b.addEventListener('click', () => tKey(code));
    bar.append(b);
  };
  key('Esc', 'Escape'); key('Tab', 'Tab');
  for (const [label, code] of [['Ctrl', 'ControlLeft'], ['Alt', 'AltLeft'], ['Super', 'MetaLeft'], ['Shift', 'ShiftLeft']]) {
    const b = keep(mk('button', { type: 'button', 'data-no-i18n': true, 'data-mod': code, 'aria-pressed': 'false' }, label));
    b.addEventListener('click', () => {
      const i = touchState.latched.indexOf(code);
      if (i >= 0) touchState.latched.splice(i, 1); else touchState.latched.push(code);
      renderLatches();
    });
    bar.append(b);
  }
  key('\u2190', 'ArrowLeft', 'Left arrow'); key('\u2191', 'ArrowUp', 'Up arrow');
  key('\u2193', 'ArrowDown', 'Down arrow'); key('\u2192', 'ArrowRight', 'Right arrow');
  key('Del', 'Delete'); key('Home', 'Home'); key('End', 'End');
  const kb = mk('textarea', { id: 'touchKb', 'aria-label': 'Type on the remote computer', autocapitalize: 'off', autocomplete: 'off', autocorrect: 'off', spellcheck: 'false' });
  kb.addEventListener('input', kbInput);
  kb.addEventListener('keydown', kbKeyDown);
  kb.addEventListener('compositionstart', () => { kbComposing = true; });
  kb.addEventListener('compositionend', () => { kbComposing = false; kbInput(); });
  kb.addEventListener('blur', kbReset);
  stage.append(bar, kb);
  kbReset();
}

// ---------------------------------------------------------------- overlays built into the stage
function buildOverlays(stage) {
  const bars4 = () => mk('span', { class: 'bars' }, mk('i'), mk('i'), mk('i'), mk('i'));
  const fsbar = mk('div', { id: 'fsbar' },
    mk('span', { id: 'fsPeer', class: 'mono', 'data-no-i18n': true }),
    mk('button', { type: 'button', id: 'fsFiles', class: 'tool' }, 'Files'),
    mk('button', { type: 'button', id: 'fsChat', class: 'tool' }, 'Chat'),
    mk('button', { type: 'button', id: 'fsExit', class: 'tool', title: 'Ctrl+Shift+F also exits' }, 'Exit full screen'));
  const handle = mk('div', { id: 'fsHandle', title: 'Show full-screen controls' }, '⌄');
  const pill = mk('div', { id: 'fsStats' }, bars4(), mk('span', { id: 'fsStatsText' }));
  const cursor = mk('img', { id: 'rcursor', alt: '', draggable: 'false' });
  const chatList = mk('div', { id: 'chatList', class: 'chat-list' },
    mk('div', { class: 'chat-empty', id: 'chatEmpty' }, 'Messages you send appear on the remote computer.'));
  const chatInput = mk('input', { id: 'chatInput', class: 'input', placeholder: 'Type a message…', autocomplete: 'off', maxlength: '2000' });
  const chatForm = mk('form', { id: 'chatForm', class: 'chat-form' }, chatInput, mk('button', { type: 'submit', class: 'btn sm' }, 'Send'));
  const chatClose = mk('button', { type: 'button', class: 'link' }, 'Close');
  const chat = mk('div', { id: 'chatPanel' }, mk('div', { class: 'panel-head' }, mk('b', null, 'Chat'), chatClose), chatList, chatForm);
  const banner = mk('div', { id: 'pausedBanner' }, 'The remote user paused your control. You can still watch.');
  const fileInput = mk('input', { type: 'file', id: 'fileInput', multiple: true, hidden: true });
  const filesClose = mk('button', { type: 'button', class: 'link' }, 'Close');
  const up = mk('button', { type: 'button', id: 'fileUp', class: 'btn ghost sm', disabled: true }, 'Up');
  const refresh = mk('button', { type: 'button', id: 'fileRefresh', class: 'btn ghost sm' }, 'Refresh');
  const upload = mk('button', { type: 'button', id: 'fileUpload', class: 'btn sm' }, 'Upload here…');
  const files = mk('div', { id: 'filePanel' },
    mk('div', { class: 'panel-head' }, mk('b', null, 'Files on the remote computer'), filesClose),
    mk('div', { id: 'filePath', class: 'fpath' }, 'This computer'),
    mk('div', { id: 'fileList', class: 'file-list' }),
    mk('div', { class: 'panel-foot' }, up, refresh, mk('span', { class: 'grow' }), upload, fileInput));
  const note = mk('div', { id: 'permNote', hidden: true });
  stage.append(fsbar, handle, pill, cursor, chat, banner, files, note);

  chatClose.addEventListener('click', () => chatOpen(false));
  chatForm.addEventListener('submit', (e) => {
    e.preventDefault();
    const text = chatInput.value.trim();
    if (!text || !controlOpen()) return;
    sendCtl({ t: 'chat', text });
    addChat('me', text);
    chatInput.value = '';
  });
  filesClose.addEventListener('click', () => filesOpen(false));
  up.addEventListener('click', () => { if (curParent !== null) lsDir(curParent); });
  refresh.addEventListener('click', () => lsDir(curDir));
  upload.addEventListener('click', () => fileInput.click());
  fileInput.addEventListener('change', () => {
    const chosen = Array.from(fileInput.files || []);
    fileInput.value = '';
    if (!chosen.length) return;
    if (!curDir) { setStatus('Open a folder first', 'err'); return; }
    uploadTo(chosen, curDir);
  });
  byId('fsExit').addEventListener('click', () => exitFullscreen());
  for (const id of ['chatBtn', 'fsChat']) {
    const b = byId(id);
    if (b) b.addEventListener('click', () => chatOpen(!chat.classList.contains('show')));
  }
  for (const id of ['fileBtn', 'fsFiles']) {
    const b = byId(id);
    if (b) b.addEventListener('click', () => filesOpen(!files.classList.contains('show')));
  }
  handle.addEventListener('pointerenter', () => showBar(2500));
  handle.addEventListener('click', () => showBar(4000));
  fsbar.addEventListener('pointerenter', () => { fsbar.classList.add('show'); clearTimeout(fsBarTimer); });
  fsbar.addEventListener('pointerleave', () => showBar(1200));
  stage.addEventListener('mousemove', onStageMove);

  // Files dropped on the stage are sent.
  stage.addEventListener('dragover', (e) => {
    if (!e.dataTransfer || !Array.from(e.dataTransfer.types || []).includes('Files')) return;
    e.preventDefault();
    stage.classList.add('drop');
  });
  stage.addEventListener('dragleave', (e) => { if (e.target === stage || !stage.contains(e.relatedTarget)) stage.classList.remove('drop'); });
  stage.addEventListener('drop', (e) => {
    stage.classList.remove('drop');
    if (!e.dataTransfer || !e.dataTransfer.files || !e.dataTransfer.files.length) return;
    e.preventDefault();
    queueFiles(Array.from(e.dataTransfer.files));
  });
}

// Tab stays inside the last open dialog.
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Tab') return;
  const dialogs = Array.from(document.querySelectorAll('.ks-overlay.is-on, .modal-bg.show'));
  const dialog = dialogs[dialogs.length - 1];
  if (!dialog) return;
  const items = Array.from(dialog.querySelectorAll('button, input, select, textarea, a[href], [tabindex]'))
    .filter((n) => n.getAttribute('tabindex') !== '-1' && !n.disabled && n.getClientRects().length > 0);
  if (!items.length) return;
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  if (!dialog.contains(active)) { e.preventDefault(); first.focus(); } else if (e.shiftKey && active === first) { e.preventDefault(); last.focus(); } else if (!e.shiftKey && active === last) { e.preventDefault(); first.focus(); }
});

// ---------------------------------------------------------------- start-up wiring
(function start() {
  const video = byId('screen');
  const stage = byId('stage');
  if (!video || !stage) return; // a page that only uses the helpers (presence, thumbnails)
  buildOverlays(stage);
  buildTouchBar(stage);
  bindMouse(video);
  bindTouch(video);
  bindViewMenu();
  video.addEventListener('resize', placeCursor);
  window.addEventListener('resize', placeCursor);

  const cb = byId('connectBtn'); if (cb) cb.onclick = () => connect();
  const pw = byId('password'); if (pw) pw.onkeydown = (e) => { if (e.key === 'Enter') connect(); };
  const db = byId('disconnectBtn'); if (db) db.addEventListener('click', () => disconnect());
  const fb = byId('fullscreenBtn'); if (fb) fb.addEventListener('click', () => toggleFullscreen());
  const id = byId('deviceId');
  if (id) {
    id.addEventListener('input', () => {
      const digits = id.value.replace(/\D/g, '').slice(0, 9);
      const shown = fmtId(digits);
      if (id.value !== shown) id.value = shown;
    });
  }
  const vo = byId('viewOnly');
  if (vo) vo.addEventListener('change', () => { releaseKeys(); placeCursor(); });

  const net = byId('netStats');
  const toggleNet = byId('netToggle');
  if (net && toggleNet) {
    const apply = () => {
      const hidden = storeGet(KEY_NETSTATS, 'shown') === 'hidden';
      net.hidden = hidden;
      toggleNet.textContent = hidden ? 'Show network' : 'Hide';
    };
    apply();
    toggleNet.addEventListener('click', () => {
      storeSet(KEY_NETSTATS, storeGet(KEY_NETSTATS, 'shown') === 'hidden' ? 'shown' : 'hidden');
      apply();
    });
  }
})();

// The meter's details popover: a click on the meter toggles it, a click elsewhere or
// Escape closes it.
document.addEventListener('click', (e) => {
  const meter = byId('qualityMeter');
  const pop = byId('qualityPop');
  if (!meter || !pop) return;
  if (meter.contains(e.target)) { pop.hidden = !pop.hidden; renderMeter(); } else if (!pop.hidden && !pop.contains(e.target)) pop.hidden = true;
});
document.addEventListener('keydown', (e) => {
  const pop = byId('qualityPop');
  if (e.key === 'Escape' && pop) pop.hidden = true;
});

// ---------------------------------------------------------------- the page's handle
// State is reached through accessors, so a reader always sees the current value.
const STATE = {
  ws: [() => ws, (v) => { ws = v; }],
  pc: [() => pc, (v) => { pc = v; }],
  dc: [() => dc, (v) => { dc = v; }],
  fdc: [() => fdc, (v) => { fdc = v; }],
  iceServers: [() => iceServers, (v) => { iceServers = v; }],
  connectedAt: [() => connectedAt, (v) => { connectedAt = v; }],
  currentDeviceId: [() => currentDeviceId, (v) => { currentDeviceId = v; }],
  perms: [() => perms, (v) => { perms = v; }],
  inputPaused: [() => inputPaused, (v) => { inputPaused = v; }],
  fsActive: [() => fsActive, (v) => { fsActive = v; }],
  statusNoteTimer: [() => statusNoteTimer, (v) => { statusNoteTimer = v; }],
  sessionStatus: [() => sessionStatus, (v) => { sessionStatus = v; }],
  statsTimer: [() => statsTimer, (v) => { statsTimer = v; }],
  lastSample: [() => lastSample, (v) => { lastSample = v; }],
  thumbTimer: [() => thumbTimer, (v) => { thumbTimer = v; }],
  thumbFirstTimer: [() => thumbFirstTimer, (v) => { thumbFirstTimer = v; }],
  meterRecord: [() => meterRecord, (v) => { meterRecord = v; }],
  pendingMove: [() => pendingMove, (v) => { pendingMove = v; }],
  moveFrame: [() => moveFrame, (v) => { moveFrame = v; }],
  pointerOverVideo: [() => pointerOverVideo, (v) => { pointerOverVideo = v; }],
  lastClipSent: [() => lastClipSent, (v) => { lastClipSent = v; }],
  lastClipReceived: [() => lastClipReceived, (v) => { lastClipReceived = v; }],
  pendingClip: [() => pendingClip, (v) => { pendingClip = v; }],
  chatUnread: [() => chatUnread, (v) => { chatUnread = v; }],
  remoteCursor: [() => remoteCursor, (v) => { remoteCursor = v; }],
  sending: [() => sending, (v) => { sending = v; }],
  sendGeneration: [() => sendGeneration, (v) => { sendGeneration = v; }],
  incoming: [() => incoming, (v) => { incoming = v; }],
  curDir: [() => curDir, (v) => { curDir = v; }],
  curParent: [() => curParent, (v) => { curParent = v; }],
  lsPending: [() => lsPending, (v) => { lsPending = v; }],
  fsBarTimer: [() => fsBarTimer, (v) => { fsBarTimer = v; }],
  touchMoveFrame: [() => touchMoveFrame, (v) => { touchMoveFrame = v; }],
  kbRemembered: [() => kbRemembered, (v) => { kbRemembered = v; }],
  kbComposing: [() => kbComposing, (v) => { kbComposing = v; }],
};
const MEMBERS = {
  storeGet, storeSet, storeRemove, byId, tr, mk, emit, fmtId, friendlyError, setStatus, setSessionStatus, noteStatus,
  signalUrl, sockSend, send, connect, handleSignal, disconnect, teardown, queryPresence, onOffer, routeChannel,
  onPeerState, setNoPlayoutDelay, startStats, signalBars, paintBars, statsTick, meterTone, meterText, meterRows,
  renderMeter, captureThumb, loadThumb, forgetThumb, controlOpen, sendCtl, sendInput, normalize, releaseKeys,
  sendCombo, onSystemActionResult, sysButton, queueMove, wheelPixels, wheelNotch, onWheel, bindMouse, hostKnowsKey,
  typedCharacter, onKey, onInputMessage, rememberShape, sendQuality, setQuality, readLocalClipboard,
  writeLocalClipboard, receiveClip, sendClip, syncClipboardToRemote, pasteOnRemote, setBadge, markOpenPanels,
  chatOpen, addChat, renderMonitors, showFileButtons, applyPerms, controlling, displayRect, placeCursor, onClipFiles,
  transferFailure, OS_ERROR_SENTENCES, TRANSFER_FAILURES, queueFiles, uploadTo, readRange, pumpSendQueue, failDownload, failIncoming, takePiece, pumpDownload, onFileMessage, defaultDeliverDownload, transferRow,
  transferProgress, transferDone, nativeInvoke, pathFile, fmtSize, hostSeparator, joinHostPath, lastPathPart,
  filesOpen, showListMessage, lsDir, renderDir, updateViewMenu, setScale, placeMenu, bindViewMenu, showBar,
  enterFullscreen, exitFullscreen, toggleFullscreen, onStageMove, tSend, tClick, tSetCursor, applyTouchView, clampPan,
  keepCursorInView, resetTouchView, tKey, renderLatches, vibrate, onTouchDown, onTouchMove, onTouchUp, bindTouch,
  kbReset, kbInput, kbKeyDown, buildTouchBar, buildOverlays, heldKeys, KEY_QUALITY, KEY_SCALE, KEY_NETSTATS,
  KEY_TOUCH_MODE, prefs, FRIENDLY_ERRORS, COMBOS, SYS_STATUS, SYS_FAILED, sysArmed, WHEEL_NOTCH_PX, wheelAccum,
  HOST_NAMED_KEYS, CLIP_MAX, HOST_TEXT_MAX, cursorShapes, CURSOR_MAX_SIDE, CHUNK, HIGH_WATER, SINK_PIECE, SINK_BACKLOG, SINK_WRITES, sendQueue, transferRows,
  pendingGets, pauseMs, PATH_BLOCK, QUALITY_NAMES, touchState, tDist, tMid, SENTINEL,
};

// What the pages use.
const FACADE = [
  'connect', 'disconnect', 'setStatus', 'friendlyError', 'transferFailure', 'queryPresence', 'loadThumb',
  'forgetThumb', 'fmtId', 'sendCombo', 'COMBOS', 'sysButton', 'queueFiles', 'pathFile', 'enterFullscreen',
  'exitFullscreen',
];

const session = {};
for (const [name, value] of Object.entries(MEMBERS)) {
  Object.defineProperty(session, name, { value, configurable: false, enumerable: true, writable: false });
}
for (const [name, [get, set]] of Object.entries(STATE)) {
  Object.defineProperty(session, name, { get, set, configurable: false, enumerable: true });
}
Object.seal(session);

const facade = {};
for (const name of FACADE) facade[name] = MEMBERS[name];
Object.defineProperty(facade, 'fsActive', { get: () => fsActive, enumerable: true });
window.kestroViewer = Object.freeze(facade);
window.kestroViewerSession = session;
})();
