// The Kestro account in the main window: the account HTTP client (accApi, made with the
// shared account-client.js), the Account pane of the settings page (sign-in, sign-up, the
// mailed-code steps, the signed-in view with history, password change and deletion), and the
// connect tab's "My computers" and "Support" cards.
// The native side keeps the token (set_account); nothing of the account is stored here.
(function () {
  'use strict';
  const A = window.KestroApp;
  const M = window.KestroMarkup;
  const { $, t } = M;

  const DEFAULT_SERVER = 'wss://kestro.app/ws';
  // The name the server keeps for this program's sign-ins.
  const LABEL = 'Linux app';
  const GENERIC = 'Something went wrong. Try again.';
  const UNREACHABLE = "Can't reach the Kestro server. Check your internet connection.";
  const ACCOUNT_EVERY_MS = 60000;
  const SUPPORT_EVERY_MS = 5000;
  const HISTORY_MAX = 30;

  const acc = { token: null, data: null, mode: 'signin', step: 'form', email: '', support: null };
  const esc = (v) => A.esc(v);
  const list = (v) => (Array.isArray(v) ? v : []);
  const signedIn = () => !!(acc.token && acc.data);
  const connect = () => window.KestroTabs.connect || {};
  const NOT_SAVED = "Kestro couldn't save this on this computer.";
  // The account server answers with sentences of the dictionary. Any other text (the
  // program's own error when it could not keep the sign-in, say) is said as a sentence of the
  // dictionary too, and kept for the tooltip: [text, tooltip].
  function errParts(e) {
    const raw = String((e && e.message) || e || '');
    if (!raw) return [t(GENERIC), ''];
    if (typeof window.i18nKnows !== 'function' || window.i18nKnows(raw)) return [t(raw), ''];
    return [t(/\(os error \d+\)/.test(raw) ? NOT_SAVED : GENERIC), raw];
  }
  function sayError(id, e, good) {
    const [text, detail] = errParts(e);
    say(id, text, good);
    $(id).title = detail;
  }
  function toastError(e) {
    const [text, detail] = errParts(e);
    const item = A.toast(text, 'bad');
    if (item && detail) item.title = detail;
  }

  // ----------------------------------------------------------------- the HTTP client
  // The API lives on the host of the state's signalling server.
  const apiBase = (server) => window.kestroAccountClient.apiBase(server || DEFAULT_SERVER);
  const api = window.kestroAccountClient.create({
    base: () => apiBase((A.state() || {}).server),
    token: () => acc.token,
    label: LABEL,
    unreachable: UNREACHABLE,
    translate: t,
    // The native sign-in goes at once; the page follows at the next state.
    refused() {
      A.invoke('set_account', { token: null, email: null }).catch(() => {});
      A.toast(t('You were signed out of your account. Sign in again.'), 'info');
    },
  });
  const accApi = api.call;

  // ----------------------------------------------------------------- formatting
  function fmtWhen(seconds) {
    try {
      return new Date(Number(seconds) * 1000).toLocaleString(window.LANG || 'en', { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
    } catch (e) {
      return '';
    }
  }
  function fmtDur(started, ended) {
    if (ended === null || ended === undefined || ended === '') return t('in progress');
    const m = Math.round((Number(ended) - Number(started)) / 60);
    if (m < 1) return '<1 min';
    if (m < 60) return m + ' min';
    return Math.floor(m / 60) + ' h ' + (m % 60) + ' min';
  }
  function clientName(client) {
    const names = { windows: 'Linux app', android: 'Android app', web: 'web browser' };
    return names[client] ? t(names[client]) : String(client ?? '');
  }

  // ----------------------------------------------------------------- markup
  const row = (title, hint, control, attrs) =>
    '<div class="ks-setting-row"' + (attrs || '') + '><div><div class="t">' + title + '</div><div class="ks-hint"' + (hint.id ? ' id="' + hint.id + '"' : '') + '>' +
    (hint.text ?? hint) + '</div></div>' + (control || '') + '</div>';
  const field = (id, label, attrs) =>
    '<label class="ds-field" id="' + id + 'Row"><span class="ds-field-label">' + label + '</span><span class="ds-field-control"><input class="ds-input" id="' + id + '"' + attrs + '></span></label>';

  const paneHtml = `
<div id="accOut">
  <p class="ks-hint">Sign in to keep your saved devices on every computer and phone, connect to your own computers without a password, and see your connection history.</p>
  <div class="ds-seg" id="accSeg" role="group"><button type="button" class="ds-seg-item" data-mode="signin">Sign in</button><button type="button" class="ds-seg-item" data-mode="signup">Create account</button></div>
  <form id="accForm" class="ks-acc-form" novalidate>
    <div class="ks-hint" id="accStepText" hidden></div>
    ${field('accEmail', 'Email', ' type="email" autocomplete="username"')}
    ${field('accPassword', 'Password', ' type="password" autocomplete="current-password"')}
    ${field('accCode', '6-digit code', ' inputmode="numeric" maxlength="7" autocomplete="one-time-code"')}
    ${field('accNewPassword', 'New password', ' type="password" autocomplete="new-password" placeholder="At least 8 characters"')}
    <div class="ks-hint" id="accMsg" role="status"></div>
    <button type="submit" class="ds-btn ds-btn-primary" id="accSubmit">Sign in</button>
    <div class="ks-acc-links">
      <button type="button" class="link" id="accForgot">Forgot password?</button>
      <button type="button" class="link" id="accResend">Send a new code</button>
      <button type="button" class="link" id="accBack">Back</button>
    </div>
  </form>
</div>
<div id="accIn" hidden>
  ${row('<span id="accWho" data-no-i18n></span>', 'Your saved devices sync with this account.', '<button type="button" class="ds-btn" id="accSignOut">Sign out</button>')}
  ${row('Add this computer to my account', { id: 'accLinkHint', text: '' }, M.toggle('accLink', '', ' aria-label="Add this computer to my account"'))}
  ${row('Let my account connect without a password', "When you're signed in to this account on another device, you can open this computer without its password or the Allow prompt.", M.toggle('accTrust', '', ' aria-label="Let my account connect without a password"'))}
  <div class="ks-acc-block"><div class="t">Connection history</div><div class="ks-acc-history" id="accHistory"></div></div>
  <form class="ks-acc-block ks-acc-form" id="accPwForm" novalidate><div class="t">Change password</div>
    ${field('accCurrent', 'Current password', ' type="password" autocomplete="current-password"')}
    ${field('accNew', 'New password', ' type="password" autocomplete="new-password" placeholder="At least 8 characters"')}
    <div><button type="submit" class="ds-btn" id="accPwBtn">Change password</button></div>
    <div class="ks-hint" id="accPwMsg" role="status"></div>
  </form>
  <form class="ks-acc-block ks-acc-form" id="accDelForm" novalidate><div class="t">Delete account</div>
    <div class="ks-hint">Removes your account, address book and history. Your computers keep working with their ID and password.</div>
    ${field('accDelPassword', 'Password', ' type="password" autocomplete="current-password"')}
    <div><button type="submit" class="ds-btn ks-danger" id="accDelBtn">Delete account</button></div>
    <div class="ks-hint" id="accDelMsg" role="status"></div>
  </form>
</div>`;

  const cardsHtml = {
    support: `
<div class="ks-card flush" id="supportCard" hidden>
  <div class="ks-card-head"><div class="ks-eyebrow">Support</div>
    <button type="button" class="ds-btn ds-btn-sm ds-btn-ghost" id="supNew">${M.icon('i-plus')}<span>One-off link</span></button></div>
  <div class="ks-sup-link"><span class="ks-hint">Your support link</span>
    <span class="ks-mono ks-sup-url" id="supLink" data-no-i18n>…</span>
    <button type="button" class="ks-iconbtn sm" id="supCopy" aria-label="Copy support link" title="Copy link">${M.icon('i-copy')}</button>
    <button type="button" class="link" id="supChange">Change</button></div>
  <div class="ks-devices" id="supTickets"></div>
  <div class="ks-devices" id="supWaiting"></div>
</div>`,
    computers: `
<div class="ks-card flush" id="myComputersCard" hidden>
  <div class="ks-card-head"><div class="ks-eyebrow">My computers</div><span class="ks-hint">In your account</span></div>
  <div class="ks-devices" id="myComputers"></div>
</div>`,
  };

  // ----------------------------------------------------------------- messages
  function say(id, text, good) {
    const el = $(id);
    el.textContent = text || '';
    el.title = '';
    el.classList.toggle('err-text', !!text && !good);
    el.classList.toggle('ok-text', !!text && !!good);
  }

  // ----------------------------------------------------------------- form steps
  const STEPS = {
    form: { email: true, password: true },
    verify: { code: true, text: 'We sent a 6-digit code to {email}. Enter it to confirm your email.' },
    forgot: { email: true, text: "Enter your account's email and we'll send you a code to choose a new password." },
    reset: { code: true, newPassword: true, text: 'Enter the code we sent to {email} and choose a new password.' },
  };
  function accStep(step) {
    acc.step = step;
    const s = STEPS[step];
    const create = step === 'form' && acc.mode === 'signup';
    $('accSeg').hidden = step !== 'form';
    $('accSeg').querySelectorAll('[data-mode]').forEach((b) => b.classList.toggle('is-on', b.dataset.mode === acc.mode));
    $('accEmailRow').hidden = !s.email;
    $('accPasswordRow').hidden = !s.password;
    $('accCodeRow').hidden = !s.code;
    $('accNewPasswordRow').hidden = !s.newPassword;
    const pw = $('accPassword');
    pw.autocomplete = create ? 'new-password' : 'current-password';
    pw.placeholder = create ? t('At least 8 characters') : '';
    const text = $('accStepText');
    text.hidden = !s.text;
    text.textContent = s.text ? t(s.text, { email: acc.email }) : '';
    $('accForgot').hidden = !(step === 'form' && !create);
    $('accResend').hidden = !(step === 'verify' || step === 'reset');
    $('accBack').hidden = step === 'form';
    const submit = { verify: 'Confirm', forgot: 'Send code', reset: 'Save new password' }[step] || (create ? 'Create account' : 'Sign in');
    $('accSubmit').textContent = t(submit);
    say('accMsg', '');
    A.focusLater(s.code ? '#accCode' : '#accEmail', 30);
  }

  async function submit() {
    const button = $('accSubmit');
    const email = $('accEmail').value.trim();
    button.disabled = true;
    try {
      if (acc.step === 'form' && acc.mode === 'signup') {
        await api.signup(email, $('accPassword').value);
        acc.email = email;
        accStep('verify');
      } else if (acc.step === 'form') {
        try {
          await signedInWith(await api.login(email, $('accPassword').value));
        } catch (e) {
          if (!e.verify) throw e;
          acc.email = email;
          accStep('verify');
          sayError('accMsg', e, true);
        }
      } else if (acc.step === 'verify') {
        await signedInWith(await api.verify(acc.email, $('accCode').value, $('accPassword').value));
      } else if (acc.step === 'forgot') {
        await api.sendCode(email, 'reset');
        acc.email = email;
        accStep('reset');
      } else if (acc.step === 'reset') {
        await signedInWith(await api.reset(acc.email, $('accCode').value, $('accNewPassword').value));
      }
    } catch (e) {
      sayError('accMsg', e);
    } finally {
      button.disabled = false;
    }
  }

  async function resend() {
    try {
      await api.sendCode(acc.email, acc.step === 'reset' ? 'reset' : 'verify');
      say('accMsg', t('If the email is right, a new code is on its way. Codes can be sent once a minute.'), true);
    } catch (e) {
      sayError('accMsg', e);
    }
  }

  // ----------------------------------------------------------------- signing in and out
  async function signedInWith(answer) {
    const account = (answer && answer.account) || {};
    await A.invoke('set_account', { token: answer.token, email: account.email });
    acc.token = answer.token;
    acc.data = account;
    // The devices saved on this computer move into the account (without their groups).
    const local = A.store.list('devices').filter((d) => d && /^\d{9}$/.test(String(d.id)));
    for (const d of local) {
      if (list(acc.data.contacts).some((c) => c && String(c.device_id) === String(d.id))) continue;
      try {
        acc.data = await api.storeContact(String(d.id), String(d.name || ''));
      } catch (e) {
        break;
      }
    }
    for (const id of ['accPassword', 'accCode', 'accNewPassword']) $(id).value = '';
    accStep('form');
    await A.refresh();
    await loadAccount();
    A.toast(t('Signed in as {email}', { email: account.email || '' }), 'good');
  }

  async function signedOut(message) {
    await A.invoke('set_account', { token: null, email: null }).catch(() => {});
    acc.token = null;
    acc.data = null;
    acc.support = null;
    startOver();
    await A.refresh();
    await loadAccount();
    A.toast(t(message), 'info');
  }

  async function signOut() {
    await api.logout().catch(() => {});
    await signedOut('Signed out');
  }

  // ----------------------------------------------------------------- loading
  function relist() {
    const c = connect();
    for (const f of ['renderDevices', 'renderRecent', 'fillSuggestions']) if (typeof c[f] === 'function') c[f]();
  }
  async function loadAccount() {
    if (!acc.token) {
      acc.data = null;
      acc.support = null;
      renderSignedOut();
      relist();
      $('supportCard').hidden = true;
      $('myComputersCard').hidden = true;
      return;
    }
    try {
      const data = await api.account();
      if (acc.token) acc.data = data;
    } catch (e) {
      if (!acc.token) acc.data = null;
    }
    if (!signedIn()) {
      renderSignedOut();
      relist();
      return;
    }
    renderAccount();
    relist();
    if (typeof connect().refreshPresence === 'function') connect().refreshPresence();
    await loadSupport();
  }

  // The signed-out view starts over at the sign-in form.
  function startOver() {
    acc.mode = 'signin';
    accStep('form');
  }

  function renderSignedOut() {
    $('accOut').hidden = false;
    $('accIn').hidden = true;
    $('supportCard').hidden = true;
    $('myComputersCard').hidden = true;
  }

  function syncAccountFromState(state) {
    const token = state.account_token || null;
    if (token !== acc.token) {
      const wasIn = signedIn();
      acc.token = token;
      if (!token) acc.data = null;
      if (wasIn && !token) startOver();
      loadAccount();
    }
    $('accLink').checked = !!state.account_link;
    $('accTrust').checked = !!state.account_trust;
    $('accTrust').disabled = !state.account_link;
    const [linkError, linkDetail] = state.account_error ? errParts(state.account_error) : ['', ''];
    $('accLinkHint').title = linkDetail;
    $('accLinkHint').textContent = linkError
      ? linkError
      : state.computer_account
        ? t('This computer is in your account, so it shows under My computers on your other devices.')
        : state.account_link
          ? t('Adding this computer…')
          : t('This computer is not in your account.');
  }

  // ----------------------------------------------------------------- signed-in view
  async function renderAccount() {
    $('accOut').hidden = true;
    $('accIn').hidden = false;
    $('accWho').textContent = t('Signed in as {email}', { email: acc.data.email || '' });
    renderMyComputers();
    let answer;
    try {
      answer = await api.history();
    } catch (e) {
      return;
    }
    const entries = list(answer.history).slice(0, HISTORY_MAX);
    $('accHistory').innerHTML = entries.length
      ? entries.map((h) => {
        const out = h.direction === 'out';
        const app = clientName(h.client);
        const line = out ? t('You connected from the {app}', { app }) : t('{who} connected from the {app}', { who: h.by || t('Someone not signed in'), app });
        return '<div class="ks-acc-entry">' + M.icon(out ? 'i-chev-up' : 'i-chev-down') + '<div><div class="ks-device-name" data-no-i18n>' + esc(h.device_name || A.fmtIdLocal(h.device_id)) +
          '</div><div class="ks-hint" data-no-i18n>' + esc(line) + '</div><div class="ks-hint" data-no-i18n>' + esc(fmtWhen(h.started) + ' · ' + fmtDur(h.started, h.ended)) + '</div></div></div>';
      }).join('')
      : '<div class="ks-hint">' + esc(t('No connections yet.')) + '</div>';
  }

  // One device row in the look of the connect tab's lists.
  function deviceRow({ id, name, sub, online, status, seen, buttons, key }) {
    return '<div class="ks-device' + (online ? '' : ' is-offline') + '" data-key="' + esc(key || id) + '">' + '<span class="ks-device-os">' + M.icon('i-windows', 'ic-fill') + '</span>' +
      '<div class="ks-device-text"><div class="ks-device-name" data-no-i18n>' + esc(name) + '</div><div class="ks-device-id ks-mono" data-no-i18n>' + esc(sub) + '</div></div>' +
      '<span class="ks-status ' + (online ? 'is-online' : 'is-offline') + '"><span class="ks-status-dot"></span>' + esc(status) + '</span>' +
      '<div class="ks-device-seen">' + esc(seen) + '</div>' + buttons + '<div class="ks-device-extra"></div></div>';
  }

  function renderMyComputers() {
    const card = $('myComputersCard');
    const state = A.state() || {};
    const own = signedIn() ? list(acc.data.computers).filter((c) => c && String(c.id) !== String(state.device_id || '')) : [];
    card.hidden = own.length === 0;
    const presence = typeof connect().presence === 'function' ? connect().presence() : new Set();
    $('myComputers').innerHTML = own.map((c) => {
      const id = String(c.id);
      const online = presence.has(id) || !!c.online;
      const name = c.name || A.fmtIdLocal(id);
      const connectBtn = online
        ? '<button type="button" class="ds-btn ds-btn-sm ds-btn-primary" data-act="connect">' + esc(t('Connect')) + '</button>'
        : '<button type="button" class="ds-btn ds-btn-sm ds-btn-ghost" disabled>' + esc(t('Offline')) + '</button>';
      const remove = '<button type="button" class="ks-iconbtn sm ks-danger" data-act="remove" aria-label="' + esc(t('Remove {name} from my account', { name })) + '" title="' +
        esc(t('Remove from my account')) + '">' + M.icon('i-end') + '</button>';
      return deviceRow({ id, name, sub: A.fmtIdLocal(id), online, status: t(online ? 'Online' : 'Offline'), seen: t('No password needed'), buttons: connectBtn + remove });
    }).join('');
  }

  async function removeComputer(id) {
    if (!window.confirm(t('Remove this computer from your account? It keeps working with its ID and password.'))) return;
    try {
      acc.data = await api.removeComputer(id);
      renderMyComputers();
      relist();
    } catch (e) {
      toastError(e);
    }
  }

  // ----------------------------------------------------------------- support card
  async function loadSupport() {
    if (!signedIn()) {
      $('supportCard').hidden = true;
      return;
    }
    try {
      acc.support = await api.support();
    } catch (e) {
      return;
    }
    renderSupport();
  }

  function renderSupport() {
    const desk = acc.support || {};
    $('supportCard').hidden = !signedIn();
    $('supLink').textContent = desk.link ? String(desk.link) : '…';
    $('supTickets').innerHTML = list(desk.tickets).map((k) =>
      '<div class="ks-sup-ticket" data-code="' + esc(k.code) + '">' + M.icon('i-pin') + '<div class="ks-device-text"><div class="ks-mono" data-no-i18n>' + esc(String(k.url || '').replace(/^https?:\/\//, '')) +
      '</div><div class="ks-hint" data-no-i18n>' + esc((k.note || t('One-off link')) + ' · ' + t('expires') + ' ' + fmtWhen(k.expires)) + '</div></div>' +
      '<button type="button" class="ds-btn ds-btn-sm ds-btn-ghost" data-act="copy">' + esc(t('Copy')) + '</button>' +
      '<button type="button" class="ks-iconbtn sm ks-danger" data-act="delete" aria-label="' + esc(t('Delete link')) + '" title="' + esc(t('Delete link')) + '">' + M.icon('i-end') + '</button></div>').join('');
    const waiting = list(desk.waiting);
    $('supWaiting').innerHTML = waiting.length
      ? waiting.map((w) => {
        const id = String(w.device_id);
        const online = !!w.online;
        const sub = A.fmtIdLocal(id) + (w.note && w.name ? ' · ' + w.name : '');
        const connectBtn = '<button type="button" class="ds-btn ds-btn-sm ds-btn-primary" data-act="connect"' + (online ? '' : ' disabled') + '>' + esc(t('Connect')) + '</button>';
        const remove = '<button type="button" class="ks-iconbtn sm ks-danger" data-act="remove" aria-label="' + esc(t('Remove from list')) + '" title="' + esc(t('Remove from list')) + '">' + M.icon('i-end') + '</button>';
        return deviceRow({ id, name: w.note || w.name || A.fmtIdLocal(id), sub, online, status: t(online ? 'Waiting' : 'Left'), seen: t('since') + ' ' + A.fmtTime(Number(w.since) * 1000), buttons: connectBtn + remove });
      }).join('')
      : '<div class="ks-sup-empty"><b>' + esc(t('No one waiting')) + '</b><div class="ks-hint">' + esc(t('Send your link. People who open it appear here, ready to connect.')) + '</div></div>';
  }

  async function supportChange(change) {
    try {
      acc.support = await change();
      renderSupport();
      await loadSupport();
      return true;
    } catch (e) {
      toastError(e);
      return false;
    }
  }

  async function copy(text, message) {
    try {
      await A.invoke('copy_text', { text });
      A.toast(t(message), 'good');
    } catch (e) {
      toastError(e);
    }
  }

  async function newTicket() {
    const note = window.prompt(t('Who is this link for? (optional, only you see it)'), '');
    if (note === null) return;
    if (!(await supportChange(() => api.newTicket(note)))) return;
    const first = list(acc.support && acc.support.tickets)[0];
    if (!first) return;
    try {
      await A.invoke('copy_text', { text: String(first.url) });
      A.toast(t('One-off link created and copied. It works for 24 hours.'), 'good');
    } catch (e) {
      toastError(e);
    }
  }

  async function changeLink() {
    const desk = acc.support || {};
    const name = window.prompt(t('Name people see when they open your link'), desk.name || (acc.data && acc.data.email) || '');
    if (name === null) return;
    const handle = window.prompt(t('Link name (letters, numbers and dashes)'), desk.handle || '');
    if (handle === null) return;
    if (await supportChange(() => api.changeLink(name, handle))) A.toast(t('Support link updated'), 'good');
  }

  function openAccountSession(id) {
    if (typeof connect().openSession === 'function') connect().openSession(id, '', { account: true });
  }

  // ----------------------------------------------------------------- switches and forms
  async function setSwitch(command, input) {
    try {
      await A.invoke(command, { enabled: input.checked });
      await A.refresh();
    } catch (e) {
      toastError(e);
      await A.refresh();
    }
  }

  async function changePassword() {
    try {
      await api.changePassword($('accCurrent').value, $('accNew').value);
      $('accCurrent').value = '';
      $('accNew').value = '';
      say('accPwMsg', t('Password changed. Other devices were signed out.'), true);
    } catch (e) {
      sayError('accPwMsg', e);
    }
  }

  async function deleteAccount() {
    if (!window.confirm(t('Delete your Kestro account? Your address book and history are removed. This cannot be undone.'))) return;
    try {
      await api.deleteAccount($('accDelPassword').value);
      $('accDelPassword').value = '';
      say('accDelMsg', '');
      await signedOut('Account deleted');
    } catch (e) {
      sayError('accDelMsg', e);
    }
  }

  // ----------------------------------------------------------------- hooks
  function visibleIdle() {
    return M.shownPage() === 'connectPage' && !$('connectPage').classList.contains('is-live');
  }

  function init() {
    $('paneAccount').insertAdjacentHTML('beforeend', paneHtml);
    $('supportCardSlot').innerHTML = cardsHtml.support;
    $('myComputersSlot').innerHTML = cardsHtml.computers;
    $('accSeg').querySelectorAll('[data-mode]').forEach((b) => b.addEventListener('click', () => {
      acc.mode = b.dataset.mode;
      accStep('form');
    }));
    $('accForm').addEventListener('submit', (e) => {
      e.preventDefault();
      submit();
    });
    $('accForgot').addEventListener('click', () => accStep('forgot'));
    $('accBack').addEventListener('click', () => accStep('form'));
    $('accResend').addEventListener('click', resend);
    $('accSignOut').addEventListener('click', signOut);
    $('accLink').addEventListener('change', (e) => setSwitch('set_account_link', e.target));
    $('accTrust').addEventListener('change', (e) => setSwitch('set_account_trust', e.target));
    $('accPwForm').addEventListener('submit', (e) => {
      e.preventDefault();
      changePassword();
    });
    $('accDelForm').addEventListener('submit', (e) => {
      e.preventDefault();
      deleteAccount();
    });
    $('myComputers').addEventListener('click', (e) => {
      const btn = e.target.closest('button[data-act]');
      const rowEl = e.target.closest('.ks-device');
      if (!btn || !rowEl) return;
      if (btn.dataset.act === 'connect') openAccountSession(rowEl.dataset.key);
      else if (btn.dataset.act === 'remove') removeComputer(rowEl.dataset.key);
    });
    $('supCopy').addEventListener('click', () => copy(String((acc.support && acc.support.link) || ''), 'Support link copied'));
    $('supChange').addEventListener('click', changeLink);
    $('supNew').addEventListener('click', newTicket);
    $('supTickets').addEventListener('click', (e) => {
      const btn = e.target.closest('button[data-act]');
      const code = btn && btn.closest('[data-code]').dataset.code;
      if (!btn) return;
      const ticket = list(acc.support && acc.support.tickets).find((k) => String(k.code) === code);
      if (btn.dataset.act === 'copy' && ticket) copy(String(ticket.url), 'Link copied');
      else if (btn.dataset.act === 'delete') supportChange(() => api.deleteTicket(code));
    });
    $('supWaiting').addEventListener('click', (e) => {
      const btn = e.target.closest('button[data-act]');
      const rowEl = e.target.closest('.ks-device');
      if (!btn || !rowEl) return;
      if (btn.dataset.act === 'connect') openAccountSession(rowEl.dataset.key);
      else if (btn.dataset.act === 'remove') supportChange(() => api.removeWaiting(rowEl.dataset.key));
    });
    accStep('form');
    renderSignedOut();
    setInterval(() => { if (acc.token && visibleIdle()) loadAccount(); }, ACCOUNT_EVERY_MS);
    setInterval(() => { if (signedIn() && visibleIdle()) loadSupport(); }, SUPPORT_EVERY_MS);
  }

  if (!window.KestroTabs.account) window.KestroTabs.account = {
    init,
    render: (state) => syncAccountFromState(state || {}),
    onShow: () => { if (signedIn()) loadSupport(); },
    signedIn,
    contacts: () => (signedIn() ? list(acc.data.contacts) : []),
    // The connect tab matches own computers by device_id.
    computers: () => (signedIn() ? list(acc.data.computers).map((c) => ({ ...c, device_id: String(c.id) })) : []),
    async storeContact(id, name, group) {
      acc.data = await api.storeContact(id, name, group);
    },
    async removeContact(id) {
      acc.data = await api.forgetContact(id);
    },
    renderMyComputers,
    accApi,
    apiBase,
    fmtDur,
  };
})();
