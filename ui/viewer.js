// Kestro viewer: runs one outgoing session inside the page that loads it.
//
// How a page includes it: at the end of the body, after the elements it uses, the signalling
// and data-channel tables, the parts in viewer/ and then this script, in this order:
//   <script src="signalling-protocol.js"></script> the signalling messages (kestroSignalling)
//   <script src="channel-protocol.js"></script>    the data channels' messages (kestroChannels)
//   <script src="viewer/core.js"></script>        helpers; makes window.kestroViewerParts
//   <script src="viewer/signalling.js"></script>  signalling client, start and end of a session
//   <script src="viewer/peer.js"></script>        peer connection, statistics, thumbnails
//   <script src="viewer/input.js"></script>       mouse, keyboard, system actions
//   <script src="viewer/control.js"></script>     clipboard, chat, cursor, monitors, quality...
//   <script src="viewer/files.js"></script>       file transfer and the remote file browser
//   <script src="viewer/touch.js"></script>       touch input and the touch bar
//   <script src="viewer/view.js"></script>        status line, view menu, full screen, overlays
//   <script src="viewer.js"></script>             start-up wiring and the two globals below
// Each part owns its state and adds itself to kestroViewerParts, which no page uses.
// window.kestroViewer is what the pages use, frozen: connect(id, password, options),
// disconnect(), setStatus(text, cls), friendlyError(text), transferFailure(reason),
// queryPresence(ids), loadThumb(id), forgetThumb(id), fmtId(id), sendCombo(codes) with COMBOS,
// sysButton(button), queueFiles(files, options), pathFile(path, name, size), enterFullscreen(),
// exitFullscreen() and, read only, fsActive.
// window.kestroViewerSession is the session itself for the tests and the shell's checks: the
// parts' functions and tables and, as live accessors, their state (pc, dc, fdc, ws,
// connectedAt, currentDeviceId, perms, prefs...); its members may change. Page hooks
// (window.KESTRO_SIGNAL_URL, kestroAccount, kestroClipboardRead/Write, kestroFullscreen,
// deliverDownload) and the "kestro:" DOM events are as before.
(function () {
'use strict';
const parts = window.kestroViewerParts;
const PARTS = ['core', 'signalling', 'peer', 'input', 'control', 'files', 'touch', 'view'];
const { byId, fmtId, storeGet, KEY_NETSTATS, storeSet } = parts.core;
const { buildOverlays, bindViewMenu, toggleFullscreen } = parts.view;
const { buildTouchBar, bindTouch } = parts.touch;
const { bindMouse, releaseKeys } = parts.input;
const { placeCursor } = parts.control;
const { connect, disconnect } = parts.signalling;
const { renderMeter } = parts.peer;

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
// The parts' members side by side; state is reached through the owning part's accessors, so
// a reader always sees the current value. Each part's reset is the session's teardown's.
const session = {};
for (const name of PARTS) {
  const part = parts[name];
  for (const [key, desc] of Object.entries(Object.getOwnPropertyDescriptors(part))) {
    if (key === 'reset') continue;
    if (desc.get) {
      Object.defineProperty(session, key, {
        get: desc.get, set: desc.set, configurable: false, enumerable: true,
      });
    } else {
      Object.defineProperty(session, key, { value: desc.value, configurable: false, enumerable: true, writable: false });
    }
  }
}
Object.seal(session);

// What the pages use.
const FACADE = [
  'connect', 'disconnect', 'setStatus', 'friendlyError', 'transferFailure', 'queryPresence', 'loadThumb',
  'forgetThumb', 'fmtId', 'sendCombo', 'COMBOS', 'sysButton', 'queueFiles', 'pathFile', 'enterFullscreen',
  'exitFullscreen',
];

const facade = {};
for (const name of FACADE) facade[name] = session[name];
Object.defineProperty(facade, 'fsActive', { get: () => parts.view.fsActive, enumerable: true });
window.kestroViewer = Object.freeze(facade);
window.kestroViewerSession = session;
})();
