// The viewer's touch input: trackpad and direct modes, zoom and pan, the touch bar and its
// keyboard.
(function () {
'use strict';
const parts = window.kestroViewerParts;
const { storeGet, KEY_TOUCH_MODE, byId, mk, storeSet } = parts.core;
const { sendInput, normalize } = parts.input;
const { placeCursor, displayRect, moveRemoteCursor } = parts.control;

// ---------------------------------------------------------------- touch input
const touchState = {
  mode: storeGet(KEY_TOUCH_MODE, 'trackpad') === 'direct' ? 'direct' : 'trackpad',
  zoom: 1, px: 0, py: 0, cx: 0.5, cy: 0.5,
  latched: [], lastTap: null, points: new Map(), gesture: null,
};
let touchMoveFrame = 0;

function tSend(type, extra) {
  return sendInput(type, Object.assign({ x: touchState.cx, y: touchState.cy }, extra || {}));
}
function tClick(b) { tSend('down', { b }); tSend('up', { b }); }

function tSetCursor(x, y) {
  touchState.cx = Math.min(Math.max(x, 0), 1);
  touchState.cy = Math.min(Math.max(y, 0), 1);
  moveRemoteCursor(touchState.cx, touchState.cy);
  if (!touchMoveFrame) {
    touchMoveFrame = requestAnimationFrame(() => {
      touchMoveFrame = 0;
      sendInput('move', { x: touchState.cx, y: touchState.cy });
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
  for (const m of mods) sendInput('key', { code: m, down: true });
  sendInput('key', { code, down: true });
  sendInput('key', { code, down: false });
  for (const m of mods.slice().reverse()) sendInput('key', { code: m, down: false });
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
    if (touchState.mode === 'trackpad' && parts.control.remoteCursor.visible) {
      touchState.cx = Math.min(Math.max(parts.control.remoteCursor.x, 0), 1);
      touchState.cy = Math.min(Math.max(parts.control.remoteCursor.y, 0), 1);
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
        sendInput('wheel', { d: 120 * sign });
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
  const guard = (fn) => (e) => { if (e.pointerType === 'touch' && parts.peer.dc) fn(e); };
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
      sendInput('text', { s: inserted });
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

function reset() { resetTouchView(); }

parts.define('touch', {
  touchState, tSend, tClick, tSetCursor, applyTouchView, clampPan, keepCursorInView, resetTouchView, tKey,
  renderLatches, tDist, tMid, vibrate, onTouchDown, onTouchMove, onTouchUp, bindTouch, SENTINEL, kbReset, kbInput,
  kbKeyDown, buildTouchBar, reset,
}, {
  touchMoveFrame: [() => touchMoveFrame, (v) => { touchMoveFrame = v; }],
  kbRemembered: [() => kbRemembered, (v) => { kbRemembered = v; }],
  kbComposing: [() => kbComposing, (v) => { kbComposing = v; }],
});
})();
