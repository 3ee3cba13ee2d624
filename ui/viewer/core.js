// The viewer's shared helpers (storage, elements, events, IDs, the preferences). Loaded
// first: it makes the namespace (kestroViewerParts) the other parts add themselves to.
(function () {
'use strict';

// Each part adds itself under its name: its functions and tables as they are and its state as
// live accessors, so a reader always sees the current value. Every part with session state
// offers reset(), which the teardown calls. A part takes the functions and tables of the parts
// before it once, as it loads; those of the parts after it and any part's state through
// `parts` when it uses them.
const parts = {};
Object.defineProperty(parts, 'define', {
  value(name, members, state) {
    const part = {};
    for (const [key, value] of Object.entries(members)) {
      Object.defineProperty(part, key, { value, enumerable: true });
    }
    for (const [key, [get, set]] of Object.entries(state)) {
      Object.defineProperty(part, key, { get, set, enumerable: true });
    }
    parts[name] = Object.freeze(part);
  },
});
window.kestroViewerParts = parts;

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

// ---------------------------------------------------------------- data-channel protocol
// The table of the data channels' messages (channel-protocol.js, loaded before the parts).
const CHANNELS = window.kestroChannels;

// A message to the host on a data channel ('input' or 'files'): its type and, in the
// order given, those of the given members that the table names for it.
function channelMessage(channel, type, members) {
  const names = CHANNELS[channel].to_host[type];
  if (!names) throw new Error('the host takes no message ' + type + ' on ' + channel);
  const message = { t: type };
  for (const [name, value] of Object.entries(members || {})) {
    if (value !== undefined && names.includes(name)) message[name] = value;
  }
  return message;
}

// Whether the host sends messages of this type on the channel; others are ignored, as an
// unknown member is.
function hostSends(channel, type) {
  return typeof type === 'string' && Object.hasOwn(CHANNELS[channel].to_viewer, type);
}

parts.define('core', {
  KEY_QUALITY, KEY_SCALE, KEY_NETSTATS, KEY_TOUCH_MODE, storeGet, storeSet, storeRemove, prefs, byId, tr, mk, emit,
  fmtId, channelMessage, hostSends,
}, {});
})();
