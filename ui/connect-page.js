// The browser viewer page (index.html, kestro-server's /connect): its language, the ID field's
// width, the keys menu, the ID from the address and the status line under the screen.
/* global t, setLanguage */
(function () {
  'use strict';
  const { sendCombo, COMBOS, sysButton, fmtId } = window.kestroViewer;
  const DROP_HINT = 'Drop files onto the screen, or paste them, to send them to the remote computer.';
  function readLang() {
    try {
      const v = window.localStorage.getItem('lang');
      return ['system', 'en', 'ms', 'zh'].includes(v) ? v : 'system';
    } catch (e) { return 'system'; }
  }
  const langSel = document.getElementById('langSel');
  const lang = readLang();
  langSel.value = lang;
  // The tab's title follows the language too.
  const TITLE = document.title;
  document.addEventListener('kestro:language', () => { document.title = t(TITLE); });
  setLanguage(lang);
  langSel.addEventListener('change', () => {
    try { window.localStorage.setItem('lang', langSel.value); } catch (e) { /* storage refused */ }
    setLanguage(langSel.value);
  });

  // The ID field is at least 214 px wide, and wide enough for its placeholder in the page's
  // language (where the toolbar gives it a fixed width).
  function fitIdField() {
    const field = document.getElementById('deviceId');
    const cs = getComputedStyle(field);
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = cs.fontWeight + ' ' + cs.fontSize + ' ' + cs.fontFamily;
    const room = ['paddingLeft', 'paddingRight', 'borderLeftWidth', 'borderRightWidth'].reduce((n, k) => n + (parseFloat(cs[k]) || 0), 0);
    field.style.setProperty('--id-fit', Math.ceil(Math.max(214, ctx.measureText(field.placeholder).width + room + 4)) + 'px');
  }
  fitIdField();
  document.addEventListener('kestro:language', fitIdField);
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(fitIdField);

  // Keys menu: combinations and system actions.
  const keysBtn = document.getElementById('keysBtn');
  const keysMenu = document.getElementById('menu-keys');
  keysBtn.addEventListener('click', (e) => {
    e.stopPropagation();
    const r = keysBtn.getBoundingClientRect();
    keysMenu.style.left = r.left + 'px';
    keysMenu.style.top = r.bottom + 4 + 'px';
    keysMenu.hidden = !keysMenu.hidden;
  });
  keysMenu.addEventListener('click', (e) => {
    const combo = e.target.closest('[data-combo]');
    const sys = e.target.closest('[data-sys]');
    if (combo) {
      sendCombo(COMBOS[combo.dataset.combo]);
      keysMenu.hidden = true;
    } else if (sys) {
      e.stopPropagation();
      if (sysButton(sys)) keysMenu.hidden = true;
    }
  });
  document.addEventListener('click', (e) => {
    if (!keysMenu.hidden && !keysMenu.contains(e.target) && !keysBtn.contains(e.target)) keysMenu.hidden = true;
  });

  // "/connect?id=123-456-789" fills the ID.
  const digits = (new URLSearchParams(location.search).get('id') || '').replace(/\D/g, '');
  if (digits.length === 9) {
    document.getElementById('deviceId').value = fmtId(digits);
    setTimeout(() => document.getElementById('password').focus(), 50);
  }

  const stats = document.getElementById('stats');
  document.addEventListener('kestro:connecting', (e) => {
    document.getElementById('peerLabel').textContent = fmtId(e.detail.deviceId);
    document.body.classList.add('live');
  });
  document.addEventListener('kestro:disconnected', () => {
    document.body.classList.remove('live');
    stats.textContent = DROP_HINT;
  });
  document.addEventListener('kestro:file', (e) => {
    const d = e.detail || {};
    if (d.direction === 'in' && d.ok) stats.textContent = t('{name} received (check your browser downloads)', { name: d.name });
  });
})();
