// The viewer's files: transfers both ways on the file channel, downloads to the page's sink,
// and the remote file browser.
(function () {
'use strict';
const parts = window.kestroViewerParts;
const { emit, byId, tr, mk, channelMessage, hostSends } = parts.core;

// A message of the file channel's table (channelMessage) as its text.
function fileMessage(type, members) { return JSON.stringify(channelMessage('files', type, members)); }
const { markOpenPanels } = parts.control;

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
  if (!parts.peer.fdc || parts.peer.fdc.readyState !== 'open') { parts.view.setStatus('Connect first to send files', 'err'); return; }
  if (!parts.control.perms.files) { parts.view.setStatus('File transfer is off for this session', 'err'); return; }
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
  const ch = parts.peer.fdc;
  const name = String(item.file.name ?? 'file');
  const size = Number(item.file.size) || 0;
  const key = 'up:' + name + ':' + Date.now();
  const usable = () => ch && ch === parts.peer.fdc && ch.readyState === 'open';
  try {
    if (!usable()) throw new Error('connection lost');
    ch.send(fileMessage('begin', { name, size, dir: item.dir ?? null, clip: item.clip ?? null }));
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
    ch.send(fileMessage('end'));
    transferDone(key, 'Sent', false);
    emit('file', { name, direction: 'out', ok: true });
    // The host handles its file channel in order, so a listing asked for now shows the file.
    const panel = byId('filePanel');
    const more = sendQueue.some((q) => q.dir === item.dir);
    if (item.dir && item.dir === curDir && !more && panel && panel.classList.contains('show')) lsDir(curDir);
  } catch (err) {
    const message = err && err.message ? err.message : String(err);
    if (ch && ch.readyState === 'open') {
      try { ch.send(fileMessage('cancel', { reason: message })); } catch (e) { /* ignore */ }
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
// and handed over whole at the end. The program's GUI thread converts each piece as it crosses
// the bridge, so a piece is kept small enough that it never holds a frame up for long.
const SINK_PIECE = 256 * 1024;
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
  if (tellHost && !cur.ended && parts.peer.fdc && parts.peer.fdc.readyState === 'open') {
    try { parts.peer.fdc.send(fileMessage('cancel', { reason })); } catch (e) { /* ignore */ }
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
  if (!msg || typeof msg !== 'object' || !hostSends('files', msg.t)) return;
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
        parts.view.setStatus(name + ': ' + tr(parts.view.transferFailure(reason)), 'err');
        emit('file', { name, direction: 'in', ok: false, error: reason });
        break;
      } else if (lsPending) {
        showListMessage(tr(parts.view.transferFailure(reason)), reason); // a refused listing says why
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
  row._pct.textContent = failed ? tr(parts.view.transferFailure(text)) : tr(text);
  if (failed) row.title = String(text ?? '');
  row._fill.style.width = '100%';
  row.classList.toggle('failed', !!failed);
  transferRows.delete(key);
  setTimeout(() => row.remove(), failed ? 8000 : 4000);
}

// Reads a local file through the native command bridge in blocks of PATH_BLOCK bytes (viewer
// window), small for the same reason as SINK_PIECE.
const PATH_BLOCK = 256 * 1024;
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
      // A chunk that runs past the block's end is cut there; the next one starts the next block.
      if (!block || a < blockStart || a >= blockStart + block.byteLength) {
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
  const names = String(path).split(/[\\/]/).filter(Boolean);
  return names.length ? names[names.length - 1] : String(path);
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
  if (!parts.peer.fdc || parts.peer.fdc.readyState !== 'open' || !parts.control.perms.files) return;
  const list = byId('fileList');
  if (list) list.replaceChildren(mk('div', { class: 'empty' }, 'Loading…'));
  lsPending = true;
  parts.peer.fdc.send(fileMessage('ls', { path: String(path ?? '') }));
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
  if (msg.error !== undefined && msg.error !== null) { showListMessage(tr(parts.view.transferFailure(msg.error)), String(msg.error)); return; }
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
        if (!parts.peer.fdc || parts.peer.fdc.readyState !== 'open' || !parts.control.perms.files) return;
        parts.peer.fdc.send(fileMessage('get', { path: full }));
        pendingGets.push(lastPathPart(full));
        // Progress shows in the transfer row; the connection state comes back on the line.
        parts.view.noteStatus(tr('Downloading {name}', { name: lastPathPart(full) }), '', 5000);
      });
      row.append(get);
    }
    rows.push(row);
  }
  list.replaceChildren(...rows);
}

// A download under way fails rather than stay at its last percentage; the queue, the
// listing and the panel start empty.
function reset() {
  failIncoming('connection lost', false);
  sendQueue.length = 0;
  sending = false;
  sendGeneration++;
  lsPending = false;
  pendingGets.length = 0;
  filesOpen(false);
  curDir = ''; curParent = null;
  const fl = byId('fileList'); if (fl) fl.replaceChildren();
}

parts.define('files', {
  CHUNK, HIGH_WATER, sendQueue, transferRows, pendingGets, queueFiles, uploadTo, readRange, pauseMs, pumpSendQueue,
  SINK_PIECE, SINK_BACKLOG, failDownload, failIncoming, takePiece, SINK_WRITES, pumpDownload, onFileMessage,
  defaultDeliverDownload, transferRow, transferProgress, transferDone, PATH_BLOCK, nativeInvoke, pathFile, fmtSize,
  hostSeparator, joinHostPath, lastPathPart, filesOpen, showListMessage, lsDir, renderDir, reset,
}, {
  sending: [() => sending, (v) => { sending = v; }],
  sendGeneration: [() => sendGeneration, (v) => { sendGeneration = v; }],
  incoming: [() => incoming, (v) => { incoming = v; }],
  curDir: [() => curDir, (v) => { curDir = v; }],
  curParent: [() => curParent, (v) => { curParent = v; }],
  lsPending: [() => lsPending, (v) => { lsPending = v; }],
});
})();
