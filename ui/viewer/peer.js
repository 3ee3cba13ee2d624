// The viewer's peer connection: the offer and answer, the channels, the statistics and the
// quality meter, and the thumbnails of the remote screen.
(function () {
'use strict';
const parts = window.kestroViewerParts;
const { byId, emit, tr, mk, storeSet, storeGet, storeRemove } = parts.core;
const { send, signalMessage, teardown } = parts.signalling;

// ---------------------------------------------------------------- peer connection
let pc = null;                 // RTCPeerConnection
let dc = null;                 // control channel ("input")
let fdc = null;                // file channel ("files")
let connectedAt = 0;

let statsTimer = 0;
let lastSample = { bytes: 0, ts: 0, kbps: 0 };
let thumbTimer = 0;
let thumbFirstTimer = 0;

async function onOffer(sdp) {
  const relay = new URLSearchParams(location.search).has('relay');
  let conn = pc;
  if (!conn) {
    conn = new RTCPeerConnection({ iceServers: parts.signalling.iceServers, iceTransportPolicy: relay ? 'relay' : 'all' });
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
      if (conn === pc && ev.candidate) send(signalMessage('ice', { candidate: ev.candidate.toJSON() }));
    };
    conn.onconnectionstatechange = () => { if (conn === pc) onPeerState(conn.connectionState); };
  }
  await conn.setRemoteDescription({ type: 'offer', sdp });
  const answer = await conn.createAnswer();
  await conn.setLocalDescription(answer);
  if (conn !== pc) return;
  send(signalMessage('answer', { sdp: answer.sdp }));
  parts.view.setSessionStatus('Connecting…', '');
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
    ch.onmessage = parts.files.onFileMessage;
  } else if (ch.label === 'input') {
    dc = ch;
    ch.onmessage = parts.control.onInputMessage;
    if (ch.readyState === 'open') parts.control.sendQuality();
    else ch.onopen = () => parts.control.sendQuality();
  } else {
    console.warn('ignoring data channel', ch.label);
    try { ch.close(); } catch (e) { /* ignore */ }
  }
}

function onPeerState(state) {
  if (state === 'connected') {
    connectedAt = Date.now();
    const stage = byId('stage'); if (stage) stage.classList.add('has-video');
    parts.view.setSessionStatus('Connected', 'ok');
    const fb = byId('fullscreenBtn'); if (fb) fb.disabled = false;
    const video = byId('screen'); if (video) video.focus();
    startStats();
    clearTimeout(thumbFirstTimer); clearInterval(thumbTimer);
    thumbFirstTimer = setTimeout(() => captureThumb(parts.signalling.currentDeviceId), 3000);
    thumbTimer = setInterval(() => captureThumb(parts.signalling.currentDeviceId), 30000);
    emit('connected', { deviceId: parts.signalling.currentDeviceId });
  } else if (state === 'failed') {
    parts.view.setStatus('Connection failed (a TURN relay may be needed)', 'err');
    teardown(false);
  } else if (state === 'disconnected') {
    parts.view.setSessionStatus('Connection interrupted. Reconnecting…', '');
  } else if (state === 'closed') {
    // nothing: teardown follows from whoever closed it
  } else {
    parts.view.setSessionStatus('Connecting…', '');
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

// The last picture of the remote screen, the statistics, the channels and the connection,
// the video, and no figure of the ended session left on the tool bars.
function reset(hadConnected) {
  if (hadConnected) captureThumb(parts.signalling.currentDeviceId);
  clearTimeout(thumbFirstTimer); clearInterval(thumbTimer);
  thumbFirstTimer = 0; thumbTimer = 0;
  clearInterval(statsTimer); statsTimer = 0;
  lastSample = { bytes: 0, ts: 0, kbps: 0 };
  for (const ch of [dc, fdc]) { if (ch) { try { ch.close(); } catch (e) { /* already gone */ } } }
  if (pc) { try { pc.close(); } catch (e) { /* already gone */ } }
  dc = null; fdc = null; pc = null;
  const video = byId('screen');
  if (video) { try { video.srcObject = null; } catch (e) { /* ignore */ } }
  const stage = byId('stage'); if (stage) stage.classList.remove('has-video');
  const nt = byId('netStatsText'); if (nt) nt.textContent = '';
  const ft = byId('fsStatsText'); if (ft) ft.textContent = '';
  paintBars(byId('netStats'), 0); paintBars(byId('fsStats'), 0);
  const tech = byId('stats'); if (tech && !tech.hasAttribute('data-static')) tech.textContent = '';
  const st = byId('sessionTime'); if (st) st.textContent = '';
  meterRecord = { fps: 0, kbps: 0, rtt: 0, path: '', w: 0, h: 0, lost: 0, jitter: 0 };
  renderMeter();
  connectedAt = 0;
}

parts.define('peer', {
  onOffer, setNoPlayoutDelay, routeChannel, onPeerState, startStats, signalBars, paintBars, statsTick, meterTone,
  meterText, meterRows, renderMeter, captureThumb, loadThumb, forgetThumb, reset,
}, {
  pc: [() => pc, (v) => { pc = v; }],
  dc: [() => dc, (v) => { dc = v; }],
  fdc: [() => fdc, (v) => { fdc = v; }],
  connectedAt: [() => connectedAt, (v) => { connectedAt = v; }],
  statsTimer: [() => statsTimer, (v) => { statsTimer = v; }],
  lastSample: [() => lastSample, (v) => { lastSample = v; }],
  thumbTimer: [() => thumbTimer, (v) => { thumbTimer = v; }],
  thumbFirstTimer: [() => thumbFirstTimer, (v) => { thumbFirstTimer = v; }],
  meterRecord: [() => meterRecord, (v) => { meterRecord = v; }],
});
})();
