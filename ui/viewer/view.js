// The viewer's view: the status line and its wording of errors, the view menu and scaling,
// full screen, and the overlays built into the stage.
/* global LANG */
(function () {
'use strict';
const parts = window.kestroViewerParts;
const { byId, emit, prefs, tr, storeSet, KEY_SCALE, mk } = parts.core;
const { controlOpen, sendCtl } = parts.input;
const { placeCursor, setQuality, chatOpen, addChat } = parts.control;
const { filesOpen, lsDir, uploadTo, queueFiles } = parts.files;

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
let fsActive = false;
let fsBarTimer = 0;

function showBar(ms) {
  const bar = byId('fsbar');
  if (!bar) return;
  bar.classList.add('show');
  clearTimeout(fsBarTimer);
  fsBarTimer = setTimeout(() => { if (!bar.matches(':hover')) bar.classList.remove('show'); }, ms);
}

async function enterFullscreen() {
  if (!parts.peer.pc) return;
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
    sendCtl('chat', { text });
    addChat('me', text);
    chatInput.value = '';
  });
  filesClose.addEventListener('click', () => filesOpen(false));
  up.addEventListener('click', () => { if (parts.files.curParent !== null) lsDir(parts.files.curParent); });
  refresh.addEventListener('click', () => lsDir(parts.files.curDir));
  upload.addEventListener('click', () => fileInput.click());
  fileInput.addEventListener('change', () => {
    const chosen = Array.from(fileInput.files || []);
    fileInput.value = '';
    if (!chosen.length) return;
    if (!parts.files.curDir) { setStatus('Open a folder first', 'err'); return; }
    uploadTo(chosen, parts.files.curDir);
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

function reset() {
  sessionStatus = null;
  const fb = byId('fullscreenBtn'); if (fb) fb.disabled = true;
  if (fsActive) exitFullscreen();
}

parts.define('view', {
  FRIENDLY_ERRORS, friendlyError, OS_ERROR_SENTENCES, TRANSFER_FAILURES, transferFailure, setStatus,
  setSessionStatus, noteStatus, QUALITY_NAMES, updateViewMenu, setScale, placeMenu, bindViewMenu, showBar,
  enterFullscreen, exitFullscreen, toggleFullscreen, onStageMove, buildOverlays, reset,
}, {
  fsActive: [() => fsActive, (v) => { fsActive = v; }],
  statusNoteTimer: [() => statusNoteTimer, (v) => { statusNoteTimer = v; }],
  sessionStatus: [() => sessionStatus, (v) => { sessionStatus = v; }],
  fsBarTimer: [() => fsBarTimer, (v) => { fsBarTimer = v; }],
});
})();
