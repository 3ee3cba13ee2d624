// The viewer window: its title bar, tool bar, keys menu, toasts, full screen and the
// session's course. The session itself is the shared viewer script's (kestroViewer).
/* global t, setLanguage */
/* exported viewerPage */
'use strict';
const viewerPage = (() => {
  const shell = window.kestroShell || null;
  const win = shell ? shell.window : null;
  const byId = (id) => document.getElementById(id);
  const viewer = () => window.kestroViewer;
  const HIDE_AFTER_MS = 2200;
  const HOLD_ESC_MS = 1000;
  const state = {
    ARGS: null,
    lastError: '',
    endedByUser: false,
    closing: false,
    pinned: false,
    savedWin: null,
  };

  function invoke(name, args, options) {
    if (!shell) return Promise.reject(new Error('native commands are not available'));
    return shell.invoke(name, args, options);
  }
  function errorText(e) {
    if (typeof e === 'string') return e;
    return e && e.message ? e.message : String(e);
  }

  // ------------------------------------------------------------ toasts
  function toast(text, kind, action) {
    const box = byId('toasts');
    const item = document.createElement('div');
    item.className = 'ks-toast ' + (kind === 'good' ? 'is-good' : kind === 'bad' ? 'is-bad' : 'is-info');
    const dot = document.createElement('span');
    dot.className = 'ks-status-dot';
    const body = document.createElement('span');
    body.className = 'ks-toast-text';
    body.textContent = String(text);
    item.append(dot, body);
    const remove = () => item.remove();
    if (action) {
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'link';
      btn.textContent = action.label;
      btn.addEventListener('click', () => { remove(); action.run(); });
      item.append(btn);
    }
    box.append(item);
    setTimeout(remove, action ? 12000 : 5000);
    return item;
  }

  // A file that could not be sent or received: its name and why, as a sentence of the
  // dictionary; the technical reason in the tooltip.
  function failureToast(name, reason) {
    const item = toast(name + ': ' + t(viewer().transferFailure(reason)), 'bad');
    item.title = reason;
  }

  // ------------------------------------------------------------ window
  async function closeWindow() {
    if (state.closing) return;
    state.closing = true;
    state.endedByUser = true;
    const end = byId('disconnectBtn');
    if (end && !end.disabled && viewer()) viewer().disconnect();
    closeNow();
  }
  function closeNow() {
    state.closing = true;
    if (win) win.close().catch((e) => console.error('close', e));
    else window.close();
  }
  function emitSession(detail) {
    if (!shell || !state.ARGS) return;
    const payload = Object.assign({ id: state.ARGS.session.id }, detail);
    shell.emitTo('main', 'session', payload).catch(() => {});
  }

  // ------------------------------------------------------------ tool bar
  const toolbar = byId('toolbar');
  let hideTimer = 0;
  let tbOffset = 0;
  // -1 or 1 while the bar is held against the left or right edge, 0 anywhere between.
  let tbEdge = 0;
  function menuOpen() {
    return !byId('menu-view').hidden || !byId('menu-keys').hidden || !byId('menu-more').hidden || !byId('qualityPop').hidden;
  }
  function fsOn() { return !!(viewer() && viewer().fsActive); }
  function armHide() {
    clearTimeout(hideTimer);
    hideTimer = setTimeout(() => {
      hideTimer = 0;
      if (fsOn() && !state.pinned && !toolbar.matches(':hover') && !menuOpen()) toolbar.classList.add('is-autohide');
    }, HIDE_AFTER_MS);
  }
  function showToolbar() {
    toolbar.classList.remove('is-autohide');
    if (fsOn() && !state.pinned) armHide();
  }
  function stopHiding() {
    clearTimeout(hideTimer);
    hideTimer = 0;
    toolbar.classList.remove('is-autohide');
  }
  // How far the centred bar may move either way: 8 px short of the stage's edges.
  function offsetLimit() {
    const stageWidth = byId('stage').getBoundingClientRect().width;
    return Math.max(0, (stageWidth - toolbar.getBoundingClientRect().width) / 2 - 8);
  }
  function setOffset(px) {
    tbOffset = px;
    toolbar.style.setProperty('--tb-x', px + 'px');
  }
  function setCollapsed(on) {
    toolbar.classList.toggle('is-collapsed', !!on);
    queueFit();
  }
  function bindToolbar() {
    const grip = byId('tbGrip');
    let drag = null;
    grip.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      try { grip.setPointerCapture(e.pointerId); } catch (err) { /* capture refused */ }
      drag = { id: e.pointerId, x: e.clientX, start: tbOffset };
      grip.classList.add('is-dragging');
    });
    grip.addEventListener('pointermove', (e) => {
      if (!drag || e.pointerId !== drag.id) return;
      const limit = offsetLimit();
      const wanted = drag.start + e.clientX - drag.x;
      tbEdge = limit > 0 && wanted <= -limit ? -1 : limit > 0 && wanted >= limit ? 1 : 0;
      setOffset(Math.min(limit, Math.max(-limit, wanted)));
    });
    const stop = (e) => {
      if (!drag || e.pointerId !== drag.id) return;
      drag = null;
      grip.classList.remove('is-dragging');
    };
    grip.addEventListener('pointerup', stop);
    grip.addEventListener('pointercancel', stop);
    byId('collapseBtn').addEventListener('click', () => setCollapsed(true));
    byId('tbExpand').addEventListener('click', () => setCollapsed(false));
    byId('pinBtn').addEventListener('click', () => {
      state.pinned = !state.pinned;
      const pin = byId('pinBtn');
      pin.setAttribute('aria-pressed', String(state.pinned));
      pin.classList.toggle('is-on', state.pinned);
      if (state.pinned) stopHiding();
      else if (fsOn()) armHide();
    });
    byId('viewOnlyBtn').addEventListener('click', () => {
      const box = byId('viewOnly');
      box.checked = !box.checked;
      box.dispatchEvent(new Event('change'));
      paintViewOnly();
    });
    // Any movement near the top edge, or over the tool bar, brings it back in full screen.
    document.addEventListener('mousemove', (e) => {
      if (!fsOn()) return;
      if (e.clientY <= 6 || toolbar.contains(e.target)) showToolbar();
    });
    byId('sendFileBtn').addEventListener('click', pickAndSend);
  }
  // A narrow window (640 px at the least) cannot hold the whole bar: first the quality text
  // and long names give way, then the labels (icons stay, with their titles), then the
  // tools of OVERFLOW_ORDER move, last one first, into the "more" menu. End, collapse, the
  // grip, Keys and the view menu always stay on the bar.
  const OVERFLOW_ORDER = ['pinBtn', 'sendFileBtn', 'viewOnlyBtn', 'fullscreenBtn', 'fileBtn', 'chatBtn'];
  const FIT_STEPS = ['is-compact', 'is-icons'];
  const EDGE_ROOM = 16;
  let fitQueued = false;
  function toolbarFits() {
    const room = byId('stage').clientWidth - EDGE_ROOM;
    return toolbar.offsetWidth <= room;
  }
  function fitToolbar() {
    fitQueued = false;
    toolbar.classList.remove(...FIT_STEPS, 'has-overflow');
    for (const id of OVERFLOW_ORDER) byId(id).classList.remove('is-overflow');
    if (!toolbar.classList.contains('is-collapsed')) {
      for (const step of FIT_STEPS) {
        if (toolbarFits()) break;
        toolbar.classList.add(step);
      }
      for (const id of OVERFLOW_ORDER) {
        if (toolbarFits()) break;
        byId(id).classList.add('is-overflow');
        toolbar.classList.add('has-overflow');
      }
    }
    if (!toolbar.classList.contains('has-overflow')) closeMoreMenu();
    // Unread chat stays in sight on the menu's button while Chat is in the menu.
    const chat = byId('chatBtn');
    const unread = chat.classList.contains('is-overflow') ? chat.getAttribute('data-unread') || '' : '';
    if (byId('moreBtn').getAttribute('data-unread') !== unread) byId('moreBtn').setAttribute('data-unread', unread);
    // A bar that got narrower or wider stays within the stage where it was dragged; one
    // dragged against an edge stays against it (its texts change its width every second).
    if (tbOffset || tbEdge) {
      const limit = offsetLimit();
      setOffset(tbEdge ? tbEdge * limit : Math.min(limit, Math.max(-limit, tbOffset)));
    }
  }
  function queueFit() {
    if (fitQueued) return;
    fitQueued = true;
    requestAnimationFrame(fitToolbar);
  }
  function closeMoreMenu() {
    byId('menu-more').hidden = true;
    byId('moreBtn').setAttribute('aria-expanded', 'false');
  }
  function openMoreMenu() {
    const menu = byId('menu-more');
    for (const entry of menu.querySelectorAll('[data-for]')) {
      const tool = byId(entry.dataset.for);
      entry.hidden = !tool.classList.contains('is-overflow');
      entry.disabled = tool.disabled;
      entry.classList.toggle('on', tool.getAttribute('aria-pressed') === 'true');
      if (tool.id === 'fullscreenBtn') entry.textContent = fsOn() ? 'Exit full screen' : 'Full screen';
    }
    placeMenu(menu, byId('moreBtn'), 220);
    byId('moreBtn').setAttribute('aria-expanded', 'true');
  }
  // Below its button, within the window: scrolled when the window is too low for it.
  // width: the room kept at the right; a menu whose texts are wider keeps its own width.
  function placeMenu(menu, btn, width) {
    const r = btn.getBoundingClientRect();
    menu.style.top = r.bottom + 6 + 'px';
    menu.style.maxHeight = Math.max(120, window.innerHeight - r.bottom - 14) + 'px';
    menu.hidden = false;
    const room = Math.max(width, menu.offsetWidth + 8);
    menu.style.left = Math.max(0, Math.min(r.left, window.innerWidth - room)) + 'px';
  }
  function bindMoreMenu() {
    const btn = byId('moreBtn');
    const menu = byId('menu-more');
    btn.addEventListener('click', (e) => {
      e.stopPropagation();
      if (!menu.hidden) closeMoreMenu();
      else openMoreMenu();
    });
    menu.addEventListener('click', (e) => {
      const entry = e.target.closest('[data-for]');
      if (!entry || entry.disabled) return;
      closeMoreMenu();
      byId(entry.dataset.for).click();
    });
    document.addEventListener('click', (e) => {
      if (!menu.hidden && !menu.contains(e.target) && !btn.contains(e.target)) closeMoreMenu();
    });
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && byId('qualityPop').hidden) closeMoreMenu();
    });
    // The bar's width follows the window, the texts (language, quality, labels) and the
    // monitor buttons.
    new ResizeObserver(queueFit).observe(byId('stage'));
    new MutationObserver(queueFit).observe(toolbar, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['hidden', 'data-unread'] });
    fitToolbar();
  }
  function paintViewOnly() {
    const on = byId('viewOnly').checked;
    const btn = byId('viewOnlyBtn');
    btn.setAttribute('aria-pressed', String(on));
    btn.classList.toggle('is-on', on);
  }

  // ------------------------------------------------------------ keys menu
  function bindKeysMenu() {
    const btn = byId('keysBtn');
    const menu = byId('menu-keys');
    btn.addEventListener('click', (e) => {
      e.stopPropagation();
      if (!menu.hidden) { menu.hidden = true; return; }
      placeMenu(menu, btn, 240);
    });
    menu.addEventListener('click', (e) => {
      const combo = e.target.closest('[data-combo]');
      const sys = e.target.closest('[data-sys]');
      if (combo) {
        viewer().sendCombo(viewer().COMBOS[combo.dataset.combo]);
        menu.hidden = true;
      } else if (sys) {
        e.stopPropagation();
        if (viewer().sysButton(sys)) menu.hidden = true;
      }
    });
    document.addEventListener('click', (e) => {
      if (!menu.hidden && !menu.contains(e.target) && !btn.contains(e.target)) menu.hidden = true;
    });
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape') return;
      const pop = byId('qualityPop');
      if (pop && !pop.hidden) return; // this Escape closes the details first
      menu.hidden = true;
    });
  }

  // ------------------------------------------------------------ full screen
  let hintTimer = 0;
  function showHint(ms) {
    const hint = byId('fsHint');
    hint.classList.add('is-on');
    clearTimeout(hintTimer);
    hintTimer = setTimeout(() => hint.classList.remove('is-on'), ms);
  }
  function hideHint() {
    clearTimeout(hintTimer);
    byId('fsHint').classList.remove('is-on');
  }
  async function fullscreenHook(on) {
    if (!win) throw new Error('no window');
    if (on) {
      const [max, pos, size] = await Promise.all([win.isMaximized(), win.outerPosition(), win.outerSize()]);
      state.savedWin = { max: !!max, pos, size };
      await win.setFullscreen(true);
      showHint(4000);
      toolbar.classList.remove('is-autohide');
      armHide();
      return;
    }
    stopHiding();
    hideHint();
    await win.setFullscreen(false);
    const saved = state.savedWin;
    if (!saved) return;
    state.savedWin = null;
    // The window manager settles the normal state first; the geometry is put back after it,
    // and leaving full screen ends only then, so a resize that follows is not undone by it.
    await new Promise((resolve) => setTimeout(resolve, 120));
    try {
      if (saved.max) {
        await win.maximize();
      } else {
        await win.setSize(saved.size.width, saved.size.height);
        await win.setPosition(saved.pos.x, saved.pos.y);
      }
    } catch (e) {
      console.error('restoring the window', e);
    }
  }

  // Holding Escape leaves full screen; a short press still reaches the remote PC.
  let escTimer = 0;
  function bindHoldEscape() {
    window.addEventListener('keydown', (e) => {
      if (e.code !== 'Escape' && e.key !== 'Escape') return;
      if (e.repeat || escTimer || !fsOn()) return;
      escTimer = setTimeout(() => {
        escTimer = 0;
        if (fsOn()) viewer().exitFullscreen();
      }, HOLD_ESC_MS);
    }, true);
    const cancel = (e) => {
      if (e && e.type === 'keyup' && e.code !== 'Escape' && e.key !== 'Escape') return;
      clearTimeout(escTimer);
      escTimer = 0;
    };
    window.addEventListener('keyup', cancel, true);
    window.addEventListener('blur', () => cancel());
  }

  // ------------------------------------------------------------ files
  async function queuePaths(paths) {
    const files = [];
    for (const path of paths) {
      try {
        const meta = await invoke('file_meta', { path });
        files.push(viewer().pathFile(path, meta.name, meta.size));
      } catch (e) {
        failureToast(String(path).split('/').pop(), errorText(e));
      }
    }
    if (files.length) viewer().queueFiles(files);
  }
  async function pickAndSend() {
    try {
      const dialog = shell && shell.services && shell.services.dialog;
      if (!dialog) throw new Error('The file dialog is not available');
      const path = await dialog.open({ multiple: false, directory: false });
      if (typeof path !== 'string' || !path) return;
      await queuePaths([path]);
    } catch (e) {
      toast(errorText(e), 'bad');
    }
  }
  function bindDrops() {
    if (!win || typeof win.onDragDropEvent !== 'function') return;
    const stage = byId('stage');
    win.onDragDropEvent((e) => {
      if (e.type === 'drag-enter') stage.classList.add('drop');
      else if (e.type === 'drag-leave') stage.classList.remove('drop');
      else if (e.type === 'drop') {
        stage.classList.remove('drop');
        queuePaths(Array.isArray(e.paths) ? e.paths : []);
      }
    }).catch((err) => console.error('file drops', err));
  }
  // Received files go to disk through the program as they arrive, piece by piece.
  function downloadSink(name, size) {
    const opened = invoke('download_begin', { name, size });
    opened.catch(() => {});
    const id = async () => (await opened).id;
    return {
      write: async (bytes) => invoke('download_write', bytes, { headers: { 'x-download': await id() } }),
      finish: async () => invoke('download_finish', { id: await id() }),
      abort: async () => invoke('download_abort', { id: await id() }),
    };
  }

  // No file manager opened the folder: the sentence, then where the file is.
  function folderErrorText(err) {
    const [sentence, ...place] = String(err).split('\n');
    return t(sentence) + (place.length ? ' ' + place.join(' ') : '');
  }

  // The text says "Downloads/Kestro", the usual XDG download folder; where the file went
  // to another one (a translated folder name, say) it names that folder instead.
  const DOWNLOAD_FOLDER_WORDING = 'Downloads/Kestro';
  function nameDownloadFolder(text, path) {
    const folder = typeof path === 'string' ? path.split('/').slice(0, -1).filter(Boolean).slice(-2).join('/') : '';
    return folder ? text.split(DOWNLOAD_FOLDER_WORDING).join(folder) : text;
  }

  // ------------------------------------------------------------ the session's course
  function bindCourse() {
    document.addEventListener('kestro:status', (e) => {
      const d = e.detail || {};
      if (d.text === 'Disconnected') {
        state.endedByUser = true;
        state.lastError = '';
      } else if (d.cls === 'err' && !state.endedByUser) {
        state.lastError = d.text;
      }
    });
    document.addEventListener('kestro:connecting', () => {
      const box = byId('viewOnly');
      box.checked = !!(state.ARGS && state.ARGS.session.view_only);
      paintViewOnly();
      setCollapsed(false);
      stopHiding();
      setOffset(0);
    });
    document.addEventListener('kestro:connected', () => {
      emitSession({ kind: 'connected' });
      if (state.ARGS && state.ARGS.session.fullscreen) setTimeout(() => viewer().enterFullscreen(), 300);
    });
    document.addEventListener('kestro:disconnected', (e) => {
      const d = e.detail || {};
      const pop = byId('qualityPop'); if (pop) pop.hidden = true;
      if (state.endedByUser) {
        emitSession({ kind: 'ended', durationMs: d.durationMs || 0 });
        closeWindow();
      } else if (d.durationMs > 0) {
        emitSession({ kind: 'ended', durationMs: d.durationMs, error: state.lastError });
        viewer().setStatus(state.lastError ? viewer().friendlyError(state.lastError) : 'Session ended', '');
        byId('endedActions').hidden = false;
        byId('reconnectBtn').focus();
      } else {
        emitSession({ kind: 'failed', error: state.lastError });
        closeNow();
      }
    });
    document.addEventListener('kestro:file', (e) => {
      const d = e.detail || {};
      if (d.direction === 'in' && d.ok) {
        const path = d.path;
        toast(nameDownloadFolder(t('{name} saved to Downloads/Kestro', { name: d.name }), path), 'good',
          path ? { label: 'Show in folder', run: () => invoke('open_folder', { path }).catch((err) => toast(folderErrorText(err), 'bad')) } : null);
      } else if (!d.ok) {
        failureToast(String(d.name), String(d.error ?? ''));
      }
    });
  }

  function startSession() {
    const args = state.ARGS.session;
    state.lastError = '';
    state.endedByUser = false;
    byId('endedActions').hidden = true;
    viewer().connect(args.id, args.password, args.account ? { account: true } : {});
  }

  function showIdentity() {
    const s = state.ARGS.session;
    const digits = String(s.id ?? '').replace(/\D/g, '');
    const shown = digits.replace(/(\d{3})(?=\d)/g, '$1 ');
    const name = typeof s.name === 'string' ? s.name.trim() : '';
    const title = byId('winTitle');
    const mono = document.createElement('span');
    mono.className = 'mono ks-win-id' + (name ? '' : ' is-alone');
    mono.textContent = shown;
    if (name) title.replaceChildren(document.createTextNode(name), mono);
    else title.replaceChildren(mono);
    byId('peerName').textContent = name || shown;
    byId('deviceId').value = shown;
  }

  // ------------------------------------------------------------ start
  async function start() {
    const cb = byId('connectBtn');
    cb.onclick = null;
    const pw = byId('password');
    pw.onkeydown = null;
    let reply = null;
    try { reply = await invoke('take_session'); } catch (e) { reply = null; }
    if (!reply || typeof reply !== 'object' || !reply.session) {
      closeNow();
      return;
    }
    state.ARGS = reply;
    if (reply.theme === 'light' || reply.theme === 'dark') document.documentElement.setAttribute('data-theme', reply.theme);
    else document.documentElement.removeAttribute('data-theme');
    setLanguage(reply.language ? reply.language : 'system');
    window.KESTRO_SIGNAL_URL = reply.server;
    window.kestroAccount = () => ({ token: reply.token ? reply.token : undefined, client: 'windows' });
    showIdentity();
    startSession();
  }

  // Page hooks, read by the viewer script as it works.
  window.kestroFullscreen = fullscreenHook;
  if (shell) window.kestroDownloadSink = downloadSink;
  if (shell && shell.services && shell.services.clipboard) {
    window.kestroClipboardRead = () => shell.services.clipboard.readText();
    window.kestroClipboardWrite = (text) => shell.services.clipboard.writeText(text);
  }

  byId('winMin').addEventListener('click', () => { if (win) win.minimize().catch(() => {}); });
  byId('winMax').addEventListener('click', () => { if (win) win.toggleMaximize().catch(() => {}); });
  byId('winClose').addEventListener('click', closeWindow);
  byId('closeWindowBtn').addEventListener('click', closeWindow);
  byId('reconnectBtn').addEventListener('click', () => startSession());
  bindToolbar();
  bindKeysMenu();
  bindMoreMenu();
  bindHoldEscape();
  bindDrops();
  bindCourse();

  return { state, start, toast, showToolbar };
})();
