/* The main window page.

   Contract with the tab scripts (loaded after this script, before viewer.js):
   - Each tab script registers itself in the global registry window.KestroTabs under one of the
     names host, connect, settings, account, help, quick (KestroTabs.host = {...}), and may
     define any of these hooks; a missing hook is skipped, and a hook that throws is logged
     without stopping the others:
       init(app)                   once at start-up, before the first state is asked for;
       ready(app)                  once after the viewer script has loaded (connect: saved
                                   devices, recent list, suggestions, first presence query);
       render(state, app)          every render, in this order: host, (KESTRO_SIGNAL_URL set),
                                   settings, connect, account, help, quick, then the welcome;
       renderOnce(state, app)      at the first render only (settings: Display and Network);
       onShow(pageId, app)         when showTab shows this tab's page ("connect": presence);
       onEngine(event, app)        after the refresh that an "engine" event caused;
       onSession(report, app)      a viewer window's "session" report;
       onSessionClosed(id, app)    "session-closed" with the device ID;
       onDrop(paths, app)          files dropped on the window.
   - app is window.KestroApp: shell, invoke, refresh, state() (the last state or null), toast,
     errorText and errorToast (a command's failure as a sentence, the program's text kept as
     the detail), showTab, showPane, setLanguagePref, openDialog, closeDialog, focusLater, store (local
     storage: get, set, remove, list, setList; "devices" keeps 50 entries, "recent" 12), viewer
     (friendlyError, transferFailure, queryPresence, loadThumb, forgetThumb, whichever way
     the viewer script offers them), and the helpers esc, fmtIdLocal, fmtTime, fmtClock, fmtBytes, which are also
     globals of the page.
   - Pages: #hostPage, #connectPage, #quickPage, #settingsPage (class "page", shown with
     "is-on"); the tab scripts fill them. Settings panes are elements id "pane" + Name (class
     "ks-pane") with buttons in #settingsNav carrying data-pane="paneName"; the theme and
     language segments' buttons carry data-theme-choice and data-lang-choice.
   - Dialogs: #request, #passwordDialog, #deviceDialog are empty ks-overlay elements for the
     tab scripts to fill and show with openDialog/closeDialog. Escape presses the element
     marked data-escape inside the top one (Deny, Cancel), or hides it when there is none.
   - The main window has no viewer stage: the viewer script only lends its helpers here (and
     its dialog focus rule: Tab and Shift+Tab wrap inside the top open .ks-overlay) and wires
     no connection of its own; every outgoing session opens a viewer window. */
(function () {
  'use strict';

  const shell = window.kestroShell || null;
  const byId = (id) => document.getElementById(id);
  const TAB_ORDER = ['host', 'connect', 'settings', 'account', 'help', 'quick'];
  const PAGES = { host: 'hostPage', connect: 'connectPage', settings: 'settingsPage', quick: 'quickPage' };
  const LIST_LIMITS = { devices: 50, recent: 12 };
  const TOAST_MS = 5000;
  const TOAST_ACTION_MS = 12000;

  const page = {
    lastState: null,
    settingsLoaded: false,
    langPref: undefined,
    welcomeShown: false,
  };

  window.KestroTabs = window.KestroTabs || {};

  // ------------------------------------------------------------ formatting helpers
  function esc(value) {
    if (value === null || value === undefined) return '';
    return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }
  function fmtIdLocal(id) {
    const digits = String(id ?? '').replace(/\D/g, '');
    if (digits.length < 9) return digits;
    return digits.slice(0, 3) + ' ' + digits.slice(3, 6) + ' ' + digits.slice(6, 9);
  }
  const two = (n) => String(n).padStart(2, '0');
  function fmtTime(ms) {
    const d = new Date(Number(ms) || 0);
    return two(d.getHours()) + ':' + two(d.getMinutes());
  }
  function fmtClock(seconds) {
    const s = Math.max(0, Math.floor(Number(seconds) || 0));
    const h = Math.floor(s / 3600);
    const rest = two(Math.floor((s % 3600) / 60)) + ':' + two(s % 60);
    return h > 0 ? h + ':' + rest : rest;
  }
  function fmtBytes(n) {
    n = Number(n) || 0;
    if (n >= 1e9) return (n / 1e9).toFixed(1) + ' GB';
    if (n >= 1e6) return (n / 1e6).toFixed(1) + ' MB';
    if (n >= 1e3) return Math.round(n / 1e3) + ' KB';
    return n + ' B';
  }
  const tr = (s, vars) => (typeof window.t === 'function' ? window.t(s, vars) : String(s).replace(/\{(\w+)\}/g, (m, k) => (vars && vars[k] != null ? String(vars[k]) : m)));

  // ------------------------------------------------------------ local storage
  const store = {
    get(key, fallback = null) {
      try {
        const v = window.localStorage.getItem(key);
        return v === null ? fallback : v;
      } catch (e) {
        return fallback;
      }
    },
    set(key, value) {
      try { window.localStorage.setItem(key, String(value)); } catch (e) { /* storage unavailable */ }
    },
    remove(key) {
      try { window.localStorage.removeItem(key); } catch (e) { /* storage unavailable */ }
    },
    // A stored list that is missing, unreadable or not a list reads as empty.
    list(key) {
      const text = store.get(key, null);
      if (text === null) return [];
      try {
        const v = JSON.parse(text);
        return Array.isArray(v) ? v : [];
      } catch (e) {
        return [];
      }
    },
    setList(key, list) {
      let items = Array.isArray(list) ? list : [];
      if (LIST_LIMITS[key] !== undefined) items = items.slice(0, LIST_LIMITS[key]);
      store.set(key, JSON.stringify(items));
      return items;
    },
  };

  // ------------------------------------------------------------ the shell
  function invoke(name, args) {
    if (!shell || typeof shell.invoke !== 'function') return Promise.reject('The Kestro shell is not available');
    return shell.invoke(name, args || {});
  }
  function windowCall(method) {
    if (!shell || !shell.window || typeof shell.window[method] !== 'function') return;
    Promise.resolve(shell.window[method]()).catch((e) => console.error(method, e));
  }

  // The viewer script's helpers, wherever it keeps them.
  function viewerFn(name) {
    for (const ns of [window.KestroViewer, window.kestroViewer]) {
      if (ns && typeof ns[name] === 'function') return ns[name].bind(ns);
    }
    return typeof window[name] === 'function' ? window[name] : null;
  }
  const viewer = {
    friendlyError(text) {
      const f = viewerFn('friendlyError');
      return f ? f(text) : String(text ?? '');
    },
    // The sentence of the dictionary for why a file transfer failed.
    transferFailure(reason) {
      const f = viewerFn('transferFailure');
      return f ? f(reason) : "The file couldn't be transferred.";
    },
    queryPresence(ids) {
      const f = viewerFn('queryPresence');
      return f ? Promise.resolve(f(ids)) : Promise.resolve([]);
    },
    loadThumb(id) {
      const f = viewerFn('loadThumb');
      return f ? f(id) : store.get('thumb:' + id, null);
    },
    forgetThumb(id) {
      const f = viewerFn('forgetThumb');
      if (f) f(id); else store.remove('thumb:' + id);
    },
  };

  // ------------------------------------------------------------ tab hooks
  function tabEntries() {
    const reg = window.KestroTabs || {};
    const names = TAB_ORDER.filter((n) => reg[n]).concat(Object.keys(reg).filter((n) => !TAB_ORDER.includes(n)));
    return names.map((n) => [n, reg[n]]).filter(([, entry]) => entry && typeof entry === 'object');
  }
  function callHook(name, hook, ...args) {
    const entry = (window.KestroTabs || {})[name];
    if (!entry || typeof entry[hook] !== 'function') return undefined;
    try {
      return entry[hook](...args);
    } catch (e) {
      console.error('tab ' + name + ' ' + hook + ':', e);
      return undefined;
    }
  }
  function callAll(hook, ...args) {
    for (const [name] of tabEntries()) callHook(name, hook, ...args);
  }

  // ------------------------------------------------------------ focus and dialogs
  function focusLater(target, ms) {
    setTimeout(() => {
      const el = typeof target === 'string' ? document.querySelector(target) : target;
      if (el && typeof el.focus === 'function') el.focus();
    }, ms || 0);
  }
  function overlay(id) {
    return typeof id === 'string' ? byId(id) : id;
  }
  function openDialog(id) {
    const el = overlay(id);
    if (!el) return;
    el.classList.add('is-on');
    el.setAttribute('aria-hidden', 'false');
  }
  function closeDialog(id) {
    const el = overlay(id);
    if (!el) return;
    el.classList.remove('is-on');
    el.setAttribute('aria-hidden', 'true');
  }
  const isOpen = (id) => !!(byId(id) && byId(id).classList.contains('is-on'));

  // ------------------------------------------------------------ toasts
  function toast(text, kind, action) {
    const box = byId('toasts');
    if (!box) return null;
    const tone = kind === 'good' ? 'is-good' : kind === 'bad' ? 'is-bad' : 'is-info';
    const item = document.createElement('div');
    item.className = 'ks-toast ' + tone;
    item.innerHTML = '<span class="ks-status-dot"></span><span class="ks-toast-text">' + esc(text) + '</span>';
    let timer = 0;
    const remove = () => {
      clearTimeout(timer);
      item.remove();
    };
    if (action && action.label) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'link';
      button.textContent = action.label;
      button.addEventListener('click', () => {
        remove();
        try {
          if (typeof action.run === 'function') action.run();
        } catch (e) {
          console.error(e);
        }
      });
      item.append(button);
    }
    box.append(item);
    timer = setTimeout(remove, action && action.label ? TOAST_ACTION_MS : TOAST_MS);
    return item;
  }

  // A command's failure as a sentence of the dictionary. The program answers either a
  // sentence of the dictionary (its reason, if any, on the lines after it) or its own
  // technical English (an OS error at the end of a chain): that is said as `fallback` (the
  // caller knows what failed; the general sentence when not given), and the text itself is
  // kept for the tooltip. Returns { text, detail }.
  const NOT_SAVED = "Kestro couldn't save this on this computer.";
  const GENERIC = 'Something went wrong. Try again.';
  const knows = (s) => typeof window.i18nKnows === 'function' && window.i18nKnows(s);
  function errorText(err, fallback) {
    const raw = String((err && err.message) || err || '').trim();
    const [first, ...rest] = raw.split('\n');
    if (first && knows(first.trim())) return { text: tr(first.trim()), detail: rest.join('\n').trim() };
    return { text: tr(fallback || GENERIC), detail: raw };
  }
  // The sentence as a bad toast, its detail in the toast's tooltip.
  function errorToast(err, fallback) {
    const { text, detail } = errorText(err, fallback);
    const item = toast(text, 'bad');
    if (item && detail) item.title = detail;
    return item;
  }

  // Shows a file or a folder in the file manager; when none opens it, the toast says
  // where it is (the program's answer: the sentence, then the place on its own line). Any
  // other failure is the folder's sentence, with the program's text in the tooltip.
  function openFolder(path) {
    return invoke('open_folder', { path: path === undefined ? null : path }).catch((err) => {
      const [sentence, ...place] = String(err).split('\n');
      if (knows(sentence)) toast(tr(sentence) + (place.length ? ' ' + place.join(' ') : ''), 'bad');
      else errorToast(err, "The folder couldn't be opened.");
    });
  }

  function engineToast(event) {
    if (!event || typeof event !== 'object') return;
    if (event.type === 'file' && event.event && typeof event.event === 'object') {
      const f = event.event;
      const name = String(f.name ?? '');
      if (f.type === 'received') {
        const path = String(f.path ?? '');
        toast(tr('{name} received', { name }), 'good', {
          label: tr('Show in folder'),
          run: () => openFolder(path),
        });
      } else if (f.type === 'sent') {
        toast(tr('{name} sent to the viewer', { name }), 'good');
      } else if (f.type === 'failed') {
        // The sentence; the technical reason in the tooltip.
        const reason = String(f.reason ?? '');
        const item = toast(name + ': ' + tr(viewer.transferFailure(reason)), 'bad');
        if (item) item.title = reason;
      }
    } else if (event.type === 'session_started') {
      toast(tr('Session started with {name}', { name: String(event.from ?? '') }), 'info');
    } else if (event.type === 'session_ended') {
      const reason = String(event.reason ?? '');
      toast(tr('Session ended: {reason}', { reason: tr(reason) }), 'info');
    }
  }

  // ------------------------------------------------------------ tabs and panes
  function pageIdOf(name) {
    if (PAGES[name]) return PAGES[name];
    return Object.values(PAGES).includes(name) ? name : null;
  }
  function showTab(name) {
    const pageId = pageIdOf(String(name ?? ''));
    if (!pageId) return;
    for (const id of Object.values(PAGES)) {
      const el = byId(id);
      if (el) el.classList.toggle('is-on', id === pageId);
    }
    for (const tab of document.querySelectorAll('.ks-tab[data-tab]')) {
      const on = PAGES[tab.dataset.tab] === pageId;
      tab.classList.toggle('is-on', on);
      if (on) tab.setAttribute('aria-current', 'page'); else tab.removeAttribute('aria-current');
    }
    const tabName = Object.keys(PAGES).find((k) => PAGES[k] === pageId);
    if (tabName === 'connect') {
      const connect = byId('connectPage');
      if (!connect || !connect.classList.contains('is-live')) focusLater('#deviceId', 0);
    }
    callHook(tabName, 'onShow', pageId, KestroApp);
    if (tabName === 'connect') callHook('account', 'onShow', pageId, KestroApp);
  }
  function showPane(name) {
    const raw = String(name ?? '');
    const paneId = raw.startsWith('pane') ? raw : 'pane' + raw.charAt(0).toUpperCase() + raw.slice(1);
    const settings = byId('settingsPage');
    if (!settings || !byId(paneId)) return;
    for (const pane of settings.querySelectorAll('.ks-pane')) pane.classList.toggle('is-on', pane.id === paneId);
    for (const button of settings.querySelectorAll('#settingsNav [data-pane]')) {
      const on = button.dataset.pane === paneId;
      button.classList.toggle('is-on', on);
      if (on) button.setAttribute('aria-current', 'true'); else button.removeAttribute('aria-current');
    }
  }

  // ------------------------------------------------------------ language
  function applyLanguage(pref) {
    page.langPref = pref || 'system';
    if (typeof window.setLanguage === 'function') window.setLanguage(page.langPref);
    const resolved = typeof window.LANG === 'string' ? window.LANG : 'en';
    invoke('set_language', { language: page.langPref, resolved }).catch(() => {});
    markChoice('data-lang-choice', page.langPref);
  }
  function markChoice(attr, value) {
    for (const el of document.querySelectorAll('[' + attr + ']')) {
      const on = el.getAttribute(attr) === value;
      el.classList.toggle('is-on', on);
      el.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
  }

  // ------------------------------------------------------------ the title bar's pill
  function renderPill(state) {
    const pill = byId('connPill');
    const text = byId('connPillText');
    if (!pill || !text) return;
    const status = String((state && state.status) || '');
    let tone;
    let label;
    let title;
    if (state && state.online) {
      tone = 'is-online';
      label = 'Online';
      title = 'Connected to the Kestro server';
    } else if (!state || /^connecting/i.test(status)) {
      tone = 'is-connecting';
      label = 'Connecting…';
      title = '';
    } else {
      tone = 'is-offline';
      label = 'Offline';
      title = status.replace(/^\s*Offline:\s*/, '').trim();
    }
    pill.classList.remove('is-online', 'is-connecting', 'is-offline', 'is-live');
    pill.classList.add(tone);
    if (text.textContent !== label) text.textContent = label;
    if (title) pill.setAttribute('title', title); else pill.removeAttribute('title');
  }

  // ------------------------------------------------------------ the first-run welcome
  function maybeWelcome(state) {
    if (page.welcomeShown) return;
    if (store.get('welcomed', null) === '1') return;
    if (store.list('devices').length || store.list('recent').length) return;
    if (state.account_token) return;
    if (state.quick) return;
    page.welcomeShown = true;
    const autostart = byId('welcomeAutostart');
    if (autostart) autostart.checked = !!state.autostart;
    openDialog('welcome');
    focusLater('#welcome .ks-welcome-choice', 50);
  }
  function closeWelcome() {
    closeDialog('welcome');
    store.set('welcomed', '1');
  }

  // ------------------------------------------------------------ render
  function render(state) {
    if (!state || typeof state !== 'object') return;
    // 1. the last state
    page.lastState = state;
    // 2. theme
    const theme = state.theme === 'light' || state.theme === 'dark' ? state.theme : null;
    if (theme) document.documentElement.setAttribute('data-theme', theme);
    else document.documentElement.removeAttribute('data-theme');
    markChoice('data-theme-choice', theme || 'system');
    // 3. language
    const pref = state.language || 'system';
    if (pref !== page.langPref) applyLanguage(pref);
    document.body.classList.toggle('quick', !!state.quick);
    // 4. the host tab, with the title bar's pill
    renderPill(state);
    callHook('host', 'render', state, KestroApp);
    // 5. the signalling URL the viewer helpers use
    window.KESTRO_SIGNAL_URL = String(state.server || '');
    // 6. settings, 7. connect, account, help, support edition, then the welcome
    for (const [name] of tabEntries()) {
      if (name !== 'host') callHook(name, 'render', state, KestroApp);
    }
    maybeWelcome(state);
    // 8. once per page load
    if (!page.settingsLoaded) {
      page.settingsLoaded = true;
      callAll('renderOnce', state, KestroApp);
    }
    markNarrowLists();
  }

  async function refresh() {
    let state;
    try {
      state = await invoke('get_state', {});
    } catch (e) {
      console.error('get_state failed:', e);
      return null;
    }
    render(state);
    return state;
  }

  // Device lists of at most 560 px drop two columns. desktop.css does it with a container
  // query where the engine has them; the mark serves the shell's older engine.
  const narrowWatch = typeof ResizeObserver === 'function'
    ? new ResizeObserver((entries) => {
      for (const e of entries) e.target.classList.toggle('is-narrow', e.contentRect.width <= 560);
    })
    : null;
  const watchedLists = new WeakSet();
  function markNarrowLists() {
    if (!narrowWatch) return;
    for (const list of document.querySelectorAll('.ks-devices')) {
      if (watchedLists.has(list)) continue;
      watchedLists.add(list);
      narrowWatch.observe(list);
    }
  }

  // ------------------------------------------------------------ keyboard
  const ESCAPE_ORDER = ['request', 'passwordDialog', 'deviceDialog', 'welcome'];
  function onEscape() {
    for (const id of ESCAPE_ORDER) {
      if (!isOpen(id)) continue;
      if (id === 'welcome') {
        closeWelcome();
        return true;
      }
      const target = byId(id).querySelector('[data-escape]');
      if (target && !target.disabled) target.click();
      else closeDialog(id);
      return true;
    }
    return false;
  }
  // ------------------------------------------------------------ native events
  function listen(event, handler) {
    if (!shell || typeof shell.listen !== 'function') return;
    Promise.resolve(shell.listen(event, (e) => handler(e ? e.payload : null))).catch((err) => console.error('listen ' + event, err));
  }
  function onNavigate(target) {
    const where = String(target ?? '');
    if (where === 'about') {
      showTab('settings');
      showPane('about');
    } else if (where === 'chat') {
      showTab('host');
      focusLater('#hostChatCard input, #hostChatCard textarea', 100);
    } else {
      showTab(where);
    }
  }

  function wire() {
    for (const tab of document.querySelectorAll('.ks-tab[data-tab]')) {
      tab.addEventListener('click', () => showTab(tab.dataset.tab));
    }
    byId('winMin').addEventListener('click', () => windowCall('minimize'));
    byId('winMax').addEventListener('click', () => windowCall('toggleMaximize'));
    byId('winClose').addEventListener('click', () => windowCall('hide'));

    for (const choice of document.querySelectorAll('[data-welcome]')) {
      choice.addEventListener('click', () => {
        closeWelcome();
        const where = choice.dataset.welcome;
        if (where === 'account') {
          showTab('settings');
          showPane('account');
        } else {
          showTab(where);
        }
      });
    }
    const autostart = byId('welcomeAutostart');
    autostart.addEventListener('change', () => {
      invoke('set_autostart', { enabled: autostart.checked }).catch((e) => errorToast(e, NOT_SAVED));
    });

    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && !e.defaultPrevented && onEscape()) e.preventDefault();
    });

    listen('engine', async (event) => {
      await refresh();
      engineToast(event);
      callAll('onEngine', event, KestroApp);
    });
    listen('navigate', onNavigate);
    listen('session', (report) => callAll('onSession', report, KestroApp));
    listen('session-closed', (id) => callAll('onSessionClosed', id, KestroApp));
    if (shell && shell.window && typeof shell.window.onDragDropEvent === 'function') {
      Promise.resolve(shell.window.onDragDropEvent((e) => {
        if (e && e.type === 'drop') callAll('onDrop', Array.isArray(e.paths) ? e.paths.map(String) : [], KestroApp);
      })).catch((err) => console.error('drop events', err));
    }
  }

  const KestroApp = {
    shell,
    invoke,
    refresh,
    state: () => page.lastState,
    toast,
    errorText,
    errorToast,
    openFolder,
    showTab,
    showPane,
    setLanguagePref: applyLanguage,
    openDialog,
    closeDialog,
    focusLater,
    store,
    viewer,
    esc,
    fmtIdLocal,
    fmtTime,
    fmtClock,
    fmtBytes,
    // start-up, run by the closing script
    _start() {
      wire();
      callAll('init', KestroApp);
      refresh();
    },
    _ready() {
      callAll('ready', KestroApp);
    },
    _page: page,
  };
  window.KestroApp = KestroApp;
  window.kestroAccount = () => ({ token: (page.lastState && page.lastState.account_token) || undefined, client: 'windows' });
  for (const [name, fn] of Object.entries({ esc, fmtIdLocal, fmtTime, fmtClock, fmtBytes })) {
    if (typeof window[name] !== 'function') window[name] = fn;
  }
})();
