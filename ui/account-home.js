// The browser account home: the recent list kept in this browser and, once signed in to a
// Kestro account, the account's own and saved computers and the support link with the people
// waiting on it; the sign-in dialog and the account button. Everything about the account comes
// from the account API on the page's own host; only the token and the recent list stay here.
/* global LANG, t */
(function () {
  'use strict';
  // The viewer script comes first on the page.
  const { fmtId, loadThumb, forgetThumb, connect } = window.kestroViewer;
  const LABEL = 'Web browser';
  const KEY_TOKEN = 'kestro-account';
  const KEY_RECENT = 'web-recent';
  const RECENT_MAX = 8;
  const UNREACHABLE = "Can't reach the Kestro server.";

  const $ = (id) => document.getElementById(id);
  const acc = { token: null, data: null, mode: 'signin', step: 'form', email: '', support: null };

  function store(key, value) {
    try {
      if (value === null) window.localStorage.removeItem(key);
      else window.localStorage.setItem(key, value);
    } catch (e) { /* storage refused */ }
  }
  function stored(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }
  const signedIn = () => !!(acc.token && acc.data);
  const list = (v) => (Array.isArray(v) ? v : []);
  const noScheme = (url) => String(url || '').replace(/^https?:\/\//, '');

  // The account API on the page's own host; a refused token is forgotten here.
  const api = window.kestroAccountClient.create({
    base: () => '',
    token: () => acc.token,
    label: LABEL,
    unreachable: UNREACHABLE,
    refused: () => setToken(null),
  });

  function setToken(token) {
    acc.token = token || null;
    if (!acc.token) { acc.data = null; acc.support = null; }
    store(KEY_TOKEN, acc.token);
    render();
  }

  let loading = null;
  async function load() {
    if (!acc.token) { render(); return; }
    try {
      const data = await api.account();
      if (acc.token) acc.data = data;
    } catch (e) { /* keep what is held */ }
    render();
    await loadSupport();
  }
  function reload() {
    if (!loading) loading = load().finally(() => { loading = null; });
    return loading;
  }

  // ---- Recent list ----
  function readRecent() {
    try {
      const v = JSON.parse(stored(KEY_RECENT) || '[]');
      return Array.isArray(v) ? v.filter((e) => e && typeof e.id === 'string') : [];
    } catch (e) { return []; }
  }
  function contactName(id) {
    const c = list(acc.data && acc.data.contacts).find((x) => x && x.device_id === id);
    return c && typeof c.name === 'string' ? c.name : '';
  }
  function remember(id) {
    const entries = readRecent().filter((e) => e.id !== id);
    entries.unshift({ id, name: contactName(id), when: Date.now() });
    store(KEY_RECENT, JSON.stringify(entries.slice(0, RECENT_MAX)));
  }
  function when(ms) {
    try {
      return new Date(ms).toLocaleString(LANG, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
    } catch (e) { return ''; }
  }

  // ---- Rows, built from text nodes only ----
  function el(tag, cls, text) {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function button(text, cls, attrs) {
    const b = el('button', cls, text);
    b.type = 'button';
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'disabled') b.disabled = !!v;
      else b.setAttribute(k, v);
    }
    return b;
  }
  function row({ id, thumb, dot, name, sub, buttons, pick }) {
    const r = el('div', 'acc-row');
    if (pick) r.dataset.pick = pick;
    if (thumb) {
      const src = typeof loadThumb === 'function' ? loadThumb(id) : null;
      if (src) {
        const img = el('img', 'acc-thumb');
        img.alt = '';
        img.src = src;
        r.appendChild(img);
      }
    }
    if (dot !== undefined) r.appendChild(el('span', dot ? 'dot' : 'dot off'));
    const col = el('div', 'acc-name');
    const n = el('b', '', name);
    n.setAttribute('data-no-i18n', '');
    // The ID and the date are never looked up; "offline" is a dictionary word of its own.
    const s = el('span', 'acc-sub');
    const plain = el('span', '', typeof sub === 'string' ? sub : sub.text);
    plain.setAttribute('data-no-i18n', '');
    s.appendChild(plain);
    if (sub && sub.offline) s.append(' · ', el('span', '', 'offline'));
    col.append(n, s);
    r.appendChild(col);
    for (const b of buttons || []) r.appendChild(b);
    return r;
  }
  const hintRow = (text) => el('div', 'acc-row acc-hint hint', text);

  function renderRecent() {
    const entries = readRecent();
    $('recentCard').hidden = entries.length === 0;
    const box = $('recentList');
    box.replaceChildren(...entries.map((e) => row({
      id: e.id, thumb: true, pick: e.id,
      name: e.name || fmtId(e.id),
      sub: { text: fmtId(e.id) + ' · ' + when(e.when) },
      buttons: [button('Use', 'btn ghost sm', { 'data-pick': e.id })],
    })));
    return entries.length;
  }

  function renderAccount() {
    const mine = list(acc.data.computers).filter((c) => c && typeof c.id === 'string');
    $('accMine').replaceChildren(...(mine.length ? mine.map((c) => row({
      id: c.id, thumb: true, dot: c.online === true,
      name: c.name || fmtId(c.id),
      sub: { text: fmtId(c.id), offline: c.online !== true },
      buttons: [button('Connect', c.online === true ? 'btn sm' : 'btn ghost sm',
        { 'data-connect': c.id, disabled: c.online !== true })],
    })) : [hintRow('To add a computer, sign in to this account in Kestro on that computer (Settings › Account).')]));

    const saved = list(acc.data.contacts).filter((c) => c && typeof c.device_id === 'string');
    const groupOf = (c) => (typeof c.group === 'string' ? c.group : '');
    const groups = [...new Set(saved.map(groupOf))].sort((a, b) => {
      if (a === '' || b === '') return a === b ? 0 : a === '' ? 1 : -1;
      return a.localeCompare(b);
    });
    const out = [];
    for (const g of groups) {
      if (groups.length > 1) {
        const h = el('div', 'acc-group', g || 'Other');
        if (g) h.setAttribute('data-no-i18n', '');
        out.push(h);
      }
      for (const c of saved.filter((x) => groupOf(x) === g)) {
        out.push(row({
          id: c.device_id, thumb: true, dot: c.online === true, pick: c.device_id,
          name: c.name || fmtId(c.device_id),
          sub: { text: fmtId(c.device_id), offline: c.online !== true },
          buttons: [button('Use', c.online === true ? 'btn sm' : 'btn ghost sm', { 'data-pick': c.device_id })],
        }));
      }
    }
    $('accSaved').replaceChildren(...(out.length ? out : [hintRow('Computers you save in the Kestro apps appear here.')]));
  }

  function render() {
    const inside = signedIn();
    document.body.classList.toggle('signed-in', inside);
    const recent = renderRecent();
    document.body.classList.toggle('has-home', recent > 0 || inside);
    $('supCard').hidden = !inside;
    $('accCard').hidden = !inside;
    const user = $('accUser');
    user.hidden = false;
    if (inside) {
      user.textContent = String(acc.data.email || '');
      user.setAttribute('data-no-i18n', '');
      user.title = t('Signed in. Click to sign out.');
    } else {
      user.removeAttribute('data-no-i18n');
      user.textContent = t('Sign in');
      user.title = t('Sign in to your Kestro account');
    }
    if (inside) renderAccount();
    else { $('accMine').replaceChildren(); $('accSaved').replaceChildren(); }
  }

  // ---- Support card ----
  async function loadSupport() {
    if (!signedIn()) return;
    let data;
    try { data = await api.support(); } catch (e) { return; }
    if (!signedIn()) return;
    acc.support = data;
    renderSupport();
  }
  function renderSupport() {
    const data = acc.support || {};
    $('supLink').textContent = data.link ? noScheme(data.link) : '…';
    const tickets = list(data.tickets).filter((x) => x && typeof x.code === 'string');
    $('supTickets').replaceChildren(...tickets.map((x) => {
      const r = row({
        name: x.note || t('One-off link'), sub: noScheme(x.url),
        buttons: [button('Copy', 'btn ghost sm', { 'data-copy': String(x.url || '') }),
          button('Delete', 'btn ghost sm', { 'data-ticket': x.code })],
      });
      if (!x.note) r.querySelector('b').removeAttribute('data-no-i18n');
      return r;
    }));
    const waiting = list(data.waiting).filter((x) => x && typeof x.device_id === 'string');
    $('supWaiting').replaceChildren(...(waiting.length ? waiting.map((x) => row({
      dot: x.online === true,
      name: x.note || x.name || fmtId(x.device_id),
      sub: fmtId(x.device_id) + ' · ' + t(x.online === true ? 'waiting' : 'left'),
      buttons: [button('Connect', 'btn sm', { 'data-connect': x.device_id, disabled: x.online !== true }),
        button('Remove', 'btn ghost sm', { 'data-waiting': x.device_id })],
    })) : [hintRow('No one waiting. People who open your link appear here.')]));
  }

  async function copied(btn, text) {
    try {
      await navigator.clipboard.writeText(text);
    } catch (e) {
      // The browser's own reason is English and technical.
      alert("Couldn't copy to the clipboard.");
      return;
    }
    btn.textContent = t('Copied');
    setTimeout(() => { btn.textContent = t('Copy'); }, 1500);
  }
  async function supportAction(work) {
    try {
      await work();
      await loadSupport();
    } catch (e) {
      alert(e.message);
    }
  }
  function onSupportClick(e) {
    const b = e.target.closest('button');
    if (!b || b.disabled) return;
    e.stopPropagation();
    if (b.id === 'supCopy') {
      if (acc.support && acc.support.link) copied(b, acc.support.link);
    } else if (b.id === 'supNew') {
      const note = prompt('Who is this link for? (optional, only you see it)', '');
      if (note === null) return;
      supportAction(() => api.newTicket(note));
    } else if (b.dataset.copy !== undefined) {
      copied(b, b.dataset.copy);
    } else if (b.dataset.ticket) {
      supportAction(() => api.deleteTicket(b.dataset.ticket));
    } else if (b.dataset.waiting) {
      supportAction(() => api.removeWaiting(b.dataset.waiting));
    } else if (b.dataset.connect) {
      connect(b.dataset.connect, '', { account: true });
    }
  }

  function onHomeClick(e) {
    if ($('supCard').contains(e.target)) return;
    if (e.target.closest('#recentClear')) {
      for (const entry of readRecent()) if (typeof forgetThumb === 'function') forgetThumb(entry.id);
      store(KEY_RECENT, null);
      render();
      return;
    }
    const conn = e.target.closest('[data-connect]');
    if (conn) {
      if (!conn.disabled) connect(conn.dataset.connect, '', { account: true });
      return;
    }
    const pick = e.target.closest('[data-pick]');
    if (pick) {
      $('deviceId').value = fmtId(pick.dataset.pick);
      $('password').focus();
    }
  }

  // ---- The dialog ----
  const STEPS = {
    signin: { show: ['accSeg', 'accEmail', 'accPassword', 'accForgot'], title: 'Sign in', submit: 'Sign in', focus: 'accEmail' },
    signup: { show: ['accSeg', 'accEmail', 'accPassword'], title: 'Create account', submit: 'Create account', focus: 'accEmail' },
    verify: { show: ['accCode', 'accResend', 'accBack'], title: 'Confirm your email', submit: 'Confirm', focus: 'accCode' },
    forgot: { show: ['accEmail', 'accBack'], title: 'Forgot password', submit: 'Send code', focus: 'accEmail' },
    reset: { show: ['accCode', 'accNewPw', 'accResend', 'accBack'], title: 'Choose a new password', submit: 'Save new password', focus: 'accCode' },
  };
  const NOTE = 'Your saved computers sync with your account, and computers you add to it open without a password.';
  const PARTS = ['accSeg', 'accEmail', 'accPassword', 'accCode', 'accNewPw', 'accForgot', 'accResend', 'accBack'];

  function message(text, ok) {
    const m = $('accMsg');
    m.className = ok ? 'ok-msg' : 'err-msg';
    m.textContent = text || '';
  }
  function enter(step) {
    acc.step = step;
    const view = STEPS[step === 'form' ? acc.mode : step];
    for (const id of PARTS) {
      const node = $(id);
      (node.closest('.acc-field') || node).hidden = !view.show.includes(id);
    }
    $('accTitle').textContent = t(view.title);
    let note = NOTE;
    if (step === 'verify') note = t('We sent a 6-digit code to {email}. Enter it here.', { email: acc.email });
    else if (step === 'forgot') note = "Enter your account's email and we'll send you a code.";
    else if (step === 'reset') note = t('Enter the code we sent to {email} and choose a new password.', { email: acc.email });
    $('accNote').textContent = t(note);
    $('accSubmit').textContent = t(view.submit);
    const pw = $('accPassword');
    const signup = step === 'form' && acc.mode === 'signup';
    pw.placeholder = t(signup ? 'Password (at least 8 characters)' : 'Password');
    pw.autocomplete = signup ? 'new-password' : 'current-password';
    for (const b of $('accSeg').querySelectorAll('[data-mode]')) b.classList.toggle('active', b.dataset.mode === acc.mode);
    message('');
    setTimeout(() => { const f = $(view.focus); if (f && isOpen()) f.focus(); }, 30);
  }
  const isOpen = () => $('accModal').classList.contains('show');
  function open() {
    acc.mode = 'signin';
    enter('form');
    $('accModal').classList.add('show');
  }
  function close() { $('accModal').classList.remove('show'); }

  function finish(answer) {
    acc.data = answer.account && typeof answer.account === 'object' ? answer.account : null;
    setToken(typeof answer.token === 'string' ? answer.token : null);
    close();
    $('accPassword').value = '';
    $('accCode').value = '';
    $('accNewPw').value = '';
    loadSupport();
  }

  async function submit(e) {
    e.preventDefault();
    const sub = $('accSubmit');
    sub.disabled = true;
    message('');
    const email = $('accEmail').value.trim();
    const password = $('accPassword').value;
    const code = $('accCode').value;
    const fresh = $('accNewPw').value;
    try {
      if (acc.step === 'form' && acc.mode === 'signup') {
        await api.signup(email, password);
        acc.email = email;
        enter('verify');
      } else if (acc.step === 'form') {
        try {
          finish(await api.login(email, password));
        } catch (err) {
          if (!err.verify) throw err;
          acc.email = email;
          enter('verify');
          message(err.message, true);
        }
      } else if (acc.step === 'verify') {
        finish(await api.verify(acc.email, code, password));
      } else if (acc.step === 'forgot') {
        await api.sendCode(email, 'reset');
        acc.email = email;
        enter('reset');
      } else if (acc.step === 'reset') {
        finish(await api.reset(acc.email, code, fresh));
      }
    } catch (err) {
      message(err.message, false);
    } finally {
      sub.disabled = false;
    }
  }

  async function resend() {
    try {
      await api.sendCode(acc.email, acc.step === 'reset' ? 'reset' : 'verify');
      message(t('If the email is right, a new code is on its way.'), true);
    } catch (err) {
      message(err.message, false);
    }
  }

  async function onAccountButton() {
    if (signedIn()) {
      if (!confirm(t('Sign out of {email} in this browser?', { email: acc.data.email || '' }))) return;
      try { await api.logout(); } catch (e) { /* forgotten locally all the same */ }
      setToken(null);
    } else {
      open();
    }
  }

  // ---- Wiring ----
  window.kestroAccount = () => (acc.token ? { token: acc.token, client: 'web' } : { client: 'web' });
  acc.token = stored(KEY_TOKEN) || null;

  $('accHome').addEventListener('click', onHomeClick);
  $('supCard').addEventListener('click', onSupportClick);
  $('accUser').addEventListener('click', onAccountButton);
  $('accForm').addEventListener('submit', submit);
  $('accSeg').addEventListener('click', (e) => {
    const b = e.target.closest('[data-mode]');
    if (!b) return;
    acc.mode = b.dataset.mode;
    enter('form');
  });
  $('accForgot').addEventListener('click', () => enter('forgot'));
  $('accBack').addEventListener('click', () => enter('form'));
  $('accResend').addEventListener('click', resend);
  $('accCancel').addEventListener('click', close);
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && isOpen()) close(); });

  document.addEventListener('kestro:connected', (e) => {
    const id = String((e.detail && e.detail.deviceId) || '');
    if (/^\d{9}$/.test(id)) remember(id);
  });
  document.addEventListener('kestro:disconnected', () => reload());
  const live = () => document.body.classList.contains('live');
  setInterval(() => { if (acc.token && !live()) reload(); }, 60000);
  setInterval(() => { if (signedIn() && !live()) loadSupport(); }, 5000);

  // Dates are written in the page's language: a new language writes them again.
  document.addEventListener('kestro:language', () => render());
  render();
  reload();
})();
