// The session bar: who is connected, for how long, and Chat, Pause/Resume and End. It reads
// the state object like the main window and changes things only through commands.
/* global setLanguage */
/* exported panelPage */
'use strict';
const panelPage = (() => {
  const shell = window.kestroShell || null;
  const win = shell ? shell.window : null;
  const byId = (id) => document.getElementById(id);
  const EXPANDED = { width: 480, height: 34 };
  const COLLAPSED = { width: 120, height: 34 };
  const KEY_POS = 'kestro-panel-pos';
  const KEY_MIN = 'kestro-panel-min';
  let S = null;
  let lang = null;

  function storeGet(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }
  function storeSet(key, value) {
    try { window.localStorage.setItem(key, value); } catch (e) { /* storage refused */ }
  }
  function invoke(name, args) {
    if (!shell) return Promise.reject(new Error('native commands are not available'));
    return shell.invoke(name, args);
  }
  // Replies are not awaited: the bar shows a command's effect when the state changes.
  function fire(name, args) { invoke(name, args).catch(() => {}); }

  function paused() { return !!(S && S.perms && S.perms.input === false); }

  async function refresh() {
    let reply;
    try { reply = await invoke('get_state'); } catch (e) { return; }
    if (!reply || typeof reply !== 'object') return;
    S = reply;
    if (S.language !== lang) {
      lang = S.language;
      setLanguage(lang);
    }
    const p = paused();
    byId('who').textContent = S.session_from ? String(S.session_from) : 'Someone';
    byId('what').textContent = p ? 'is watching (control paused)' : 'is controlling this computer';
    byId('pause').textContent = p ? 'Resume' : 'Pause';
    byId('dot').classList.toggle('is-paused', p);
    tick();
  }

  function clock(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    const h = Math.floor(s / 3600);
    const m = Math.floor(s / 60) % 60;
    const sec = s % 60;
    const two = (n) => String(n).padStart(2, '0');
    return (h ? h + ':' : '') + two(m) + ':' + two(sec);
  }
  function tick() {
    if (!S || !S.session_started_ms) return;
    byId('timer').textContent = clock((Date.now() - Number(S.session_started_ms)) / 1000);
  }

  async function keepOnScreen() {
    if (!win) return;
    try {
      const monitor = await win.currentMonitor();
      if (!monitor) return;
      const [pos, size] = await Promise.all([win.outerPosition(), win.outerSize()]);
      const left = monitor.position.x;
      const top = monitor.position.y;
      let x = Math.max(pos.x, left);
      x = Math.min(x, left + monitor.size.width - size.width);
      let y = Math.max(pos.y, top);
      y = Math.min(y, top + monitor.size.height - size.height);
      if (x !== pos.x || y !== pos.y) await win.setPosition(x, y);
    } catch (e) { /* the window stays where it is */ }
  }

  async function setMin(on) {
    document.body.classList.toggle('min', !!on);
    storeSet(KEY_MIN, on ? '1' : '0');
    const size = on ? COLLAPSED : EXPANDED;
    if (win) {
      try {
        // The window API takes physical pixels; the bar's sizes are logical.
        const scale = Number(await win.scaleFactor()) || 1;
        await win.setSize(Math.round(size.width * scale), Math.round(size.height * scale));
      } catch (e) { /* size refused */ }
    }
    await keepOnScreen();
  }

  async function restore() {
    const stored = storeGet(KEY_POS);
    if (stored && win) {
      const parts = stored.split(',');
      const x = Number(parts[0]);
      const y = Number(parts[1]);
      if (parts.length === 2 && parts[0] !== '' && parts[1] !== '' && Number.isFinite(x) && Number.isFinite(y)) {
        try { await win.setPosition(x, y); } catch (e) { /* stays where the shell put it */ }
      }
    }
    if (storeGet(KEY_MIN) === '1') await setMin(true);
    else await keepOnScreen();
  }

  byId('collapse').addEventListener('click', () => setMin(true));
  byId('expand').addEventListener('click', () => setMin(false));
  byId('chat').addEventListener('click', () => fire('open_chat', {}));
  byId('pause').addEventListener('click', () => fire('set_input_paused', { paused: !!(S && S.perms && S.perms.input === true) }));
  byId('end').addEventListener('click', () => fire('end_session', {}));
  if (win && typeof win.onMoved === 'function') {
    win.onMoved((p) => { if (p && Number.isFinite(p.x) && Number.isFinite(p.y)) storeSet(KEY_POS, p.x + ',' + p.y); })
      .catch(() => {});
  }
  restore();
  if (shell) shell.listen('engine', () => refresh()).catch(() => {});
  refresh();
  setInterval(tick, 1000);

  return { refresh, tick, setMin, keepOnScreen, clock };
})();
