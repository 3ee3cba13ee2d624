// The viewer's control-channel services: what the host sends on it, the quality, the
// clipboard, chat, the remote cursor, monitors and the permissions.
(function () {
'use strict';
const parts = window.kestroViewerParts;
const { prefs, storeSet, KEY_QUALITY, emit, byId, mk, tr, channelMessage, hostSends } = parts.core;
const { onSystemActionResult, sendCtl, controlOpen, heldKeys, sendInput, sendCombo, releaseKeys } = parts.input;

// ---------------------------------------------------------------- control-channel services
let perms = { input: true, files: true, clipboard: true };
let inputPaused = false;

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
  if (!msg || typeof msg !== 'object' || !hostSends('input', msg.t)) return;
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

function sendQuality() { sendCtl('quality', { mode: prefs.quality }); }

function setQuality(mode) {
  if (!['auto', 'high', 'medium', 'low'].includes(mode)) return;
  prefs.quality = mode;
  storeSet(KEY_QUALITY, mode);
  sendQuality();
  parts.view.updateViewMenu();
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
    parts.view.setStatus('Clipboard text too long for the remote computer (' + Math.round(CLIP_MAX / 1024) + ' KiB at most)', 'err');
    return false;
  }
  // The host takes text messages whole up to 64 KiB (and never above the size it
  // advertised): a longer text goes in parts.
  const limit = Math.min(HOST_TEXT_MAX, (parts.peer.pc && parts.peer.pc.sctp && parts.peer.pc.sctp.maxMessageSize) || HOST_TEXT_MAX);
  const messages = clipMessages(text, limit);
  if (!messages) {
    parts.view.setStatus('Clipboard text could not be sent to the remote computer', 'err');
    return false;
  }
  lastClipSent = text;
  for (const m of messages) parts.peer.dc.send(m);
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
  const whole = JSON.stringify(channelMessage('input', 'clip', { text }));
  if (encoder.encode(whole).length <= limit) return [whole];
  const most = text.length;
  const frame = encoder.encode(JSON.stringify(channelMessage('input', 'clip', { text: '', part: most, parts: most }))).length;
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
  const messages = spans.map(([a, b], k) => JSON.stringify(channelMessage('input', 'clip', { text: text.slice(a, b), part: k + 1, parts: spans.length })));
  return messages.every((m) => encoder.encode(m).length <= limit) ? messages : null;
}

function syncClipboardToRemote() {
  const after = () => {
    if (!parts.peer.pc) return;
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
  if (!parts.peer.pc) return;
  const a = document.activeElement;
  if (a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.isContentEditable)) return;
  e.preventDefault();
  const data = e.clipboardData;
  const files = data && data.files ? Array.from(data.files) : [];
  if (files.length) {
    parts.files.queueFiles(files, { clip: 'paste-' + Date.now() });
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
  for (const code of ctrl) sendInput('key', { code, down: false });
  sendCombo(['ShiftLeft', 'Insert']);
  for (const code of ctrl) sendInput('key', { code, down: true });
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
      sendCtl('monitor', { index });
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
  if (!perms.files) parts.files.filesOpen(false);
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
  return !!parts.peer.dc && !(vo && vo.checked) && !inputPaused;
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
  if (video && parts.peer.pc) {
    if (!ctl) video.style.cursor = 'not-allowed';
    else if (shape) video.style.cursor = 'url("' + shape.url + '") ' + shape.hx + ' ' + shape.hy + ', default';
    else video.style.cursor = 'default';
  }
  if (!img) return;
  const rect = displayRect();
  if (!shape || !rect || !remoteCursor.visible || (ctl && parts.input.pointerOverVideo)) {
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
  parts.view.noteStatus(tr('{n} file(s) copied on the remote computer. Open Files to download them.', { n: files.length }), '', 10000);
}

// Where touch input has moved the pointer, ahead of the host's report of it.
function moveRemoteCursor(x, y) { remoteCursor = Object.assign({}, remoteCursor, { x, y }); }

// The clipboard memory, the overlays, the chat and the permissions of the ended session.
function reset() {
  lastClipSent = ''; lastClipReceived = '';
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
  placeCursor();
  const video = byId('screen'); if (video) video.style.cursor = '';
}

parts.define('control', {
  CLIP_MAX, HOST_TEXT_MAX, cursorShapes, CURSOR_MAX_SIDE, onInputMessage, rememberShape, sendQuality, setQuality,
  readLocalClipboard, writeLocalClipboard, receiveClip, sendClip, syncClipboardToRemote, pasteOnRemote, setBadge,
  markOpenPanels, chatOpen, addChat, renderMonitors, showFileButtons, applyPerms, controlling, displayRect,
  placeCursor, onClipFiles, moveRemoteCursor, reset,
}, {
  perms: [() => perms, (v) => { perms = v; }],
  inputPaused: [() => inputPaused, (v) => { inputPaused = v; }],
  lastClipSent: [() => lastClipSent, (v) => { lastClipSent = v; }],
  lastClipReceived: [() => lastClipReceived, (v) => { lastClipReceived = v; }],
  pendingClip: [() => pendingClip, (v) => { pendingClip = v; }],
  chatUnread: [() => chatUnread, (v) => { chatUnread = v; }],
  remoteCursor: [() => remoteCursor, (v) => { remoteCursor = v; }],
});
})();
