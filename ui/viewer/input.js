// The viewer's input: mouse, keyboard, key combinations and system actions, sent on the
// control channel.
(function () {
'use strict';
const parts = window.kestroViewerParts;
const { byId, prefs, tr, channelMessage } = parts.core;

// ---------------------------------------------------------------- input: mouse, keyboard, system actions
const heldKeys = new Set();

function controlOpen() { return !!parts.peer.dc && parts.peer.dc.readyState === 'open'; }

// A message of the control channel's table (channelMessage) to the host.
function sendCtl(type, members) {
  if (!controlOpen()) return false;
  parts.peer.dc.send(JSON.stringify(channelMessage('input', type, members)));
  return true;
}

function sendInput(type, members) {
  const vo = byId('viewOnly');
  if (vo && vo.checked) return false;
  return sendCtl(type, members);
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
  for (const code of heldKeys) sendCtl('key', { code, down: false });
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
  for (const code of list) sendInput('key', { code, down: true });
  for (const code of list.slice().reverse()) sendInput('key', { code, down: false });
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
    parts.view.noteStatus(SYS_UNAVAILABLE[a], 'err', 12000);
  } else if (msg.ok === true) {
    if (SYS_STATUS[a]) parts.view.noteStatus(SYS_STATUS[a], '', 8000);
  } else if (SYS_FAILED[a]) {
    parts.view.noteStatus(tr(SYS_FAILED[a], { reason: typeof msg.error === 'string' ? msg.error : '' }), 'err', 12000);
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
  if (!sendInput('sys', { a }) && SYS_STATUS[a]) parts.view.noteStatus('Nothing was sent: View only is on.', 'err', 6000);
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
    if (m) sendInput('move', { x: m.x, y: m.y });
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
  if (down) sendInput('wheel', { d: down > 0 ? -120 : 120 });
  if (right) sendInput('wheel', { h: right > 0 ? 120 : -120 });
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
    sendInput('down', { b: e.button, x: p.x, y: p.y });
  });
  video.addEventListener('pointerup', (e) => {
    if (e.pointerType === 'touch') return;
    const p = normalize(e);
    if (!p) return;
    e.preventDefault();
    sendInput('up', { b: e.button, x: p.x, y: p.y });
  });
  video.addEventListener('pointerenter', (e) => {
    if (e.pointerType === 'touch') return;
    pointerOverVideo = true; parts.control.placeCursor();
  });
  video.addEventListener('pointerleave', (e) => {
    if (e.pointerType === 'touch') return;
    pointerOverVideo = false; parts.control.placeCursor();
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
  if (parts.peer.pc && e.ctrlKey && e.shiftKey && e.code === 'KeyF') {
    e.preventDefault();
    if (down && !e.repeat) parts.view.toggleFullscreen();
    return;
  }
  const video = byId('screen');
  if (!parts.peer.dc || !video || document.activeElement !== video) return;
  if (e.ctrlKey && !e.altKey && e.code === 'KeyV') return; // left to the paste handling
  e.preventDefault();
  if (!e.code || !hostKnowsKey(e.code)) {
    // No physical key the host knows (another layout's extra keys, input methods): the
    // character itself is typed.
    const ch = typedCharacter(e);
    if (down && ch) sendInput('text', { s: ch });
    return;
  }
  const sent = sendInput('key', { code: e.code, down });
  if (down) { if (sent) heldKeys.add(e.code); } else heldKeys.delete(e.code);
}
window.addEventListener('keydown', onKey);
window.addEventListener('keyup', onKey);

// Nothing stays pressed on the remote.
function reset() { releaseKeys(); }

parts.define('input', {
  heldKeys, controlOpen, sendCtl, sendInput, normalize, releaseKeys, COMBOS, sendCombo, SYS_STATUS, SYS_FAILED,
  onSystemActionResult, sysArmed, sysButton, queueMove, WHEEL_NOTCH_PX, wheelAccum, wheelPixels, wheelNotch, onWheel,
  bindMouse, HOST_NAMED_KEYS, hostKnowsKey, typedCharacter, onKey, reset,
}, {
  pendingMove: [() => pendingMove, (v) => { pendingMove = v; }],
  moveFrame: [() => moveFrame, (v) => { moveFrame = v; }],
  pointerOverVideo: [() => pointerOverVideo, (v) => { pointerOverVideo = v; }],
});
})();
