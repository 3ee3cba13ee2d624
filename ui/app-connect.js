// The connect tab "Connect": the device-ID form with the password dialog, saved passwords
// (only which IDs have one is known here), saved devices with groups and search, recent
// connections, presence, and the reports that the viewer windows send back.
(function () {
  'use strict';
  const A = window.KestroApp;
  const M = window.KestroMarkup;
  const { $, t } = M;

  const MAX_DEVICES = 50;
  const MAX_RECENT = 12;
  const MAX_NAME = 60;
  const MAX_GROUP = 40;
  // The server answers presence for at most this many IDs per query.
  const PRESENCE_BATCH = 100;
  const REFUSED_PASSWORD = /wrong password|too many wrong passwords|invalid id or password|too many failed/i;

  const connectHtml = `
<div class="ks-card">
  <form class="ks-connect" id="connectForm" autocomplete="off" novalidate>
    <label class="ks-connect-label" for="deviceId">Remote device ID</label>
    <div class="ks-connect-row">
      <input class="ds-input ks-connect-input ks-mono" id="deviceId" placeholder="000 000 000" inputmode="numeric" list="idSuggest" aria-describedby="connectError">
      <datalist id="idSuggest"></datalist>
      <button type="submit" class="ds-btn ds-btn-primary ds-btn-lg" id="connectGo">Connect</button>
    </div>
    <div class="ks-hint">9 digits. Ask the other person to read it from their Kestro window.</div>
    <div class="err-text" id="connectError" hidden></div>
    <div class="ks-connect-opts">${M.toggle('optViewOnly', 'View only')}${M.toggle('optFullscreen', 'Open in full screen')}</div>
  </form>
</div>
<div id="supportCardSlot"></div>
<div id="myComputersSlot"></div>
<div class="ks-card flush">
  <div class="ks-card-head"><div class="ks-eyebrow">Saved devices</div>
    <button type="button" class="ds-btn ds-btn-sm ds-btn-ghost" id="addDeviceBtn">${M.icon('i-plus')}<span>Add device</span></button></div>
  <div class="ks-list-tools">
    <div class="ks-chips" id="groupChips" hidden></div>
    <label class="ks-search">${M.icon('i-search')}<input id="deviceSearch" placeholder="Search by name or ID" aria-label="Search saved devices"></label>
  </div>
  <div class="ks-devices" id="devices"></div>
</div>
<div class="ks-card flush">
  <div class="ks-card-head"><div class="ks-eyebrow">Recent</div></div>
  <div class="ks-devices" id="recent"></div>
</div>`;

  const passwordHtml = `
  <form class="ks-dialog" id="pwForm" role="dialog" aria-modal="true" aria-labelledby="pwTitle" autocomplete="off">
    <div class="ks-dialog-head"><span class="ks-dialog-icon">${M.icon('i-shield')}</span>
      <div class="ks-dialog-title" id="pwTitle"><span>Password for</span> <span class="ks-mono" id="pwTitleId" data-no-i18n></span></div></div>
    <div class="ks-hint">Ask for the one-time password shown in their Kestro window, or use your unattended password.</div>
    <div class="ds-field"><div class="ds-field-control">
      <input class="ds-input ks-mono" id="password" type="password" aria-label="Password" autocomplete="off">
      <button type="button" class="ks-iconbtn sm ds-field-affix" id="pwEye" aria-label="Show password" title="Show password">${M.icon('i-eye')}</button>
    </div></div>
    <div class="err-text" id="pwError" hidden></div>
    ${M.toggle('pwRemember', 'Remember password on this computer')}
    <div class="ks-hint">Next time, clicking the device connects straight away. Works best with an unattended password, because the one-time password changes.</div>
    <div class="ks-dialog-actions">
      <button type="button" class="ds-btn" id="pwCancel" data-escape>Cancel</button>
      <button type="submit" class="ds-btn ds-btn-primary" id="pwConnect">Connect</button>
    </div>
  </form>`;

  const deviceHtml = `
  <form class="ks-dialog" id="deviceForm" role="dialog" aria-modal="true" aria-labelledby="devTitle" autocomplete="off">
    <div class="ks-dialog-head"><span class="ks-dialog-icon">${M.icon('i-monitor')}</span>
      <div><div class="ks-dialog-title" id="devTitle">Add a device</div><div class="ks-hint" id="devSub"></div></div></div>
    <label class="ds-field" id="devIdRow"><span class="ds-field-label">Device ID</span>
      <span class="ds-field-control"><input class="ds-input ks-mono" id="devId" placeholder="000 000 000" inputmode="numeric"></span></label>
    <label class="ds-field"><span class="ds-field-label">Name</span>
      <span class="ds-field-control"><input class="ds-input" id="devName" maxlength="${MAX_NAME}" placeholder="e.g. Office computer"></span></label>
    <label class="ds-field"><span class="ds-field-label">Group (optional)</span>
      <span class="ds-field-control"><input class="ds-input" id="devGroup" maxlength="${MAX_GROUP}" placeholder="e.g. Office, Family" list="groupSuggest"></span></label>
    <datalist id="groupSuggest"></datalist>
    <div class="ks-form-row" id="devPwRow" hidden><span class="ks-hint">Password saved on this computer.</span>
      <button type="button" class="ds-btn ds-btn-sm ds-btn-ghost" id="devForgetPw">Forget password</button></div>
    <div class="err-text" id="devError" hidden></div>
    <div class="ks-dialog-actions">
      <button type="button" class="ds-btn" id="devCancel" data-escape>Cancel</button>
      <button type="submit" class="ds-btn ds-btn-primary">Save</button>
    </div>
  </form>`;

  // Page values.
  let presence = new Set();
  const savedPw = new Set();
  const autoPw = new Set();
  const rememberPw = new Map();
  const openIds = new Set();
  const liveSince = new Map();
  let pendingId = '';
  let groupFilter = '';
  let editingId = '';
  let refocus = null;

  // ----------------------------------------------------------------- storage
  const readList = (key) => A.store.list(key);
  const writeList = (key, list) => A.store.setList(key, list);

  // The account script, while signed in, offers its contacts and computers (signedIn,
  // contacts, computers, storeContact, removeContact, renderMyComputers).
  function account() {
    const a = window.KestroTabs.account;
    return a && typeof a.signedIn === 'function' && a.signedIn() ? a : null;
  }

  function loadDevices() {
    const a = account();
    if (a && typeof a.contacts === 'function') {
      return (a.contacts() || []).map((c) => ({ id: String(c.device_id || ''), name: c.name || '', group: c.group || '' }));
    }
    return readList('devices').filter((d) => d && /^\d{9}$/.test(String(d.id))).map((d) => ({ id: String(d.id), name: String(d.name || ''), group: String(d.group || '') }));
  }
  function loadRecent() {
    return readList('recent').filter((r) => r && /^\d{9}$/.test(String(r.id)));
  }
  function ownComputer(id) {
    const a = account();
    return !!(a && typeof a.computers === 'function' && (a.computers() || []).some((c) => String(c.device_id) === id));
  }
  function savedName(id) {
    const d = loadDevices().find((x) => x.id === id);
    return d ? d.name : '';
  }

  async function storeDevice(id, name, group) {
    const a = account();
    if (a && typeof a.storeContact === 'function') {
      try {
        await a.storeContact(id, name, group);
      } catch (e) {
        A.toast(String((e && e.message) || e), 'bad');
      }
    } else {
      const list = loadDevices().filter((d) => d.id !== id);
      list.unshift({ id, name: name.slice(0, MAX_NAME), group: group.slice(0, MAX_GROUP) });
      writeList('devices', list.slice(0, MAX_DEVICES));
    }
    renderDevices();
    renderRecent();
    fillSuggestions();
  }

  async function forgetDevice(id) {
    A.viewer.forgetThumb(id);
    if (savedPw.has(id)) {
      A.invoke('forget_password', { id }).catch(() => {});
      savedPw.delete(id);
    }
    const a = account();
    if (a && typeof a.removeContact === 'function') {
      try {
        await a.removeContact(id);
      } catch (e) {
        A.toast(String((e && e.message) || e), 'bad');
      }
    } else {
      writeList('devices', loadDevices().filter((d) => d.id !== id));
    }
    renderDevices();
    renderRecent();
    fillSuggestions();
  }

  function addRecent(id, durationMs) {
    const minutes = Math.round((Number(durationMs) || 0) / 60000);
    const list = loadRecent().filter((r) => r.id !== id);
    const when = new Date().toLocaleString(window.LANG || 'en', { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
    list.unshift({ id, name: savedName(id), dur: minutes < 1 ? '<1 min' : minutes + ' min', when });
    writeList('recent', list.slice(0, MAX_RECENT));
    fillSuggestions();
  }

  // ----------------------------------------------------------------- presence
  // Asks in batches of at most PRESENCE_BATCH IDs; a failed batch counts as nobody online.
  async function queryAll(ids) {
    const query = (list) => A.viewer.queryPresence(list);
    const batches = [];
    for (let i = 0; i < ids.length; i += PRESENCE_BATCH) batches.push(ids.slice(i, i + PRESENCE_BATCH));
    const answers = await Promise.all(batches.map((b) => Promise.resolve(query(b)).catch(() => [])));
    const online = new Set();
    answers.forEach((a) => (Array.isArray(a) ? a : []).forEach((id) => online.add(String(id))));
    return online;
  }

  async function refreshPresence() {
    const ids = [];
    const seen = new Set();
    const add = (id) => {
      id = String(id || '');
      if (id && !seen.has(id)) {
        seen.add(id);
        ids.push(id);
      }
    };
    loadDevices().forEach((d) => add(d.id));
    loadRecent().forEach((r) => add(r.id));
    const a = account();
    if (a && typeof a.computers === 'function') (a.computers() || []).forEach((c) => add(c.device_id));
    presence = ids.length ? await queryAll(ids) : new Set();
    renderDevices();
    renderRecent();
    if (a && typeof a.renderMyComputers === 'function') a.renderMyComputers();
  }

  // ----------------------------------------------------------------- rows
  function deviceRow(id, name, seen, extra) {
    const open = openIds.has(id);
    const online = presence.has(id) || open;
    const thumb = A.viewer.loadThumb(id);
    const pic = thumb && /^data:image\//.test(thumb)
      ? '<img class="ks-device-thumb" alt="" src="' + A.esc(thumb) + '">'
      : '<span class="ks-device-os">' + M.icon('i-windows', 'ic-fill') + '</span>';
    const text = name
      ? '<div class="ks-device-name" data-no-i18n>' + A.esc(name) + '</div><div class="ks-device-id ks-mono">' + A.esc(A.fmtIdLocal(id)) + '</div>'
      : '<div class="ks-device-name ks-mono">' + A.esc(A.fmtIdLocal(id)) + '</div><div class="ks-device-id">' + A.esc(t('Not saved')) + '</div>';
    const status = open
      ? '<span class="ks-status is-live"><span class="ks-status-dot"></span>' + A.esc(t('In session')) + '</span>'
      : online
        ? '<span class="ks-status is-online"><span class="ks-status-dot"></span>' + A.esc(t('Online')) + '</span>'
        : '<span class="ks-status is-offline"><span class="ks-status-dot"></span>' + A.esc(t('Offline')) + '</span>';
    const button = open
      ? '<button type="button" class="ds-btn ds-btn-sm" data-act="connect">' + A.esc(t('Show')) + '</button>'
      : online
        ? '<button type="button" class="ds-btn ds-btn-sm ds-btn-primary" data-act="connect">' + A.esc(t('Connect')) + '</button>'
        : '<button type="button" class="ds-btn ds-btn-sm ds-btn-ghost" disabled>' + A.esc(t('Offline')) + '</button>';
    return '<div class="ks-device' + (online ? ' is-clickable' : ' is-offline') + '" data-id="' + A.esc(id) + '"' + (online ? ' data-open' : '') + '>' + pic +
      '<div class="ks-device-text">' + text + '</div>' + status + '<div class="ks-device-seen">' + A.esc(seen || t('Not connected yet')) + '</div>' +
      button + '<div class="ks-device-extra">' + (extra || '') + '</div></div>';
  }

  function wireRows(box, handlers) {
    box.querySelectorAll('.ks-device').forEach((row) => {
      const id = row.dataset.id;
      row.addEventListener('click', (e) => {
        const btn = e.target.closest('button');
        if (btn) {
          const act = btn.dataset.act;
          if (act === 'connect') connectTo(id);
          else if (handlers[act]) handlers[act](id, btn);
          return;
        }
        if (row.classList.contains('is-clickable')) connectTo(id);
      });
    });
  }

  function connectTo(id) {
    $('deviceId').value = A.fmtIdLocal(id);
    startConnect(id);
  }

  function displayName(d) {
    return d.name || A.fmtIdLocal(d.id);
  }

  function renderDevices() {
    const box = $('devices');
    if (!box) return;
    const all = loadDevices();
    const raw = $('deviceSearch').value.trim().toLowerCase();
    const digits = raw.replace(/\D/g, '');
    const groups = Array.from(new Set(all.map((d) => d.group).filter(Boolean))).sort((a, b) => a.localeCompare(b));
    if (groupFilter && !groups.includes(groupFilter)) groupFilter = '';
    const chips = $('groupChips');
    chips.hidden = !groups.length;
    chips.innerHTML = groups.length
      ? '<button type="button" class="ks-chip' + (groupFilter ? '' : ' is-on') + '" data-group="">' + A.esc(t('All')) + '</button>' +
        groups.map((g) => '<button type="button" class="ks-chip' + (g === groupFilter ? ' is-on' : '') + '" data-group="' + A.esc(g) + '" data-no-i18n>' + A.esc(g) + '</button>').join('')
      : '';
    chips.querySelectorAll('[data-group]').forEach((c) => c.addEventListener('click', () => {
      groupFilter = c.dataset.group;
      renderDevices();
    }));
    $('groupSuggest').innerHTML = groups.map((g) => '<option value="' + A.esc(g) + '"></option>').join('');
    const recent = loadRecent();
    const list = all.filter((d) => {
      if (groupFilter && d.group !== groupFilter) return false;
      if (!raw) return true;
      if (d.name.toLowerCase().includes(raw) || d.group.toLowerCase().includes(raw)) return true;
      return !!digits && d.id.includes(digits);
    });
    if (!list.length) {
      box.innerHTML = all.length
        ? '<div class="ks-empty">' + A.esc(t('No saved device matches your search.')) + '</div>'
        : '<div class="ks-empty"><b>' + A.esc(t('No saved devices yet')) + '</b><br>' +
          A.esc(t('Choose Add device and enter its 9-digit ID, or save one from Recent after you connect.')) + '</div>';
      return;
    }
    box.innerHTML = list.map((d) => {
      const r = recent.find((x) => x.id === d.id);
      const seen = [d.group, savedPw.has(d.id) ? t('Password saved') : '', r ? r.when : ''].filter(Boolean).join(' · ');
      const n = displayName(d);
      const extra = '<button type="button" class="ks-iconbtn sm" data-act="edit" aria-label="' + A.esc(t('Edit {name}', { name: n })) + '" title="' + A.esc(t('Edit')) + '">' + M.icon('i-edit') + '</button>' +
        '<button type="button" class="ks-iconbtn sm danger" data-act="forget" aria-label="' + A.esc(t('Forget {name}', { name: n })) + '" title="' + A.esc(t('Forget')) + '">' + M.icon('i-end') + '</button>';
      return deviceRow(d.id, d.name, seen, extra);
    }).join('');
    wireRows(box, { edit: (id, btn) => promptSave(id, btn), forget: (id) => forgetDevice(id) });
  }

  function renderRecent() {
    const box = $('recent');
    if (!box) return;
    const list = loadRecent();
    const saved = loadDevices();
    if (!list.length) {
      box.innerHTML = '<div class="ks-empty"><b>' + A.esc(t('No connections yet')) + '</b><br>' + A.esc(t('Devices you connect to appear here.')) + '</div>';
      return;
    }
    box.innerHTML = list.map((r) => {
      const s = saved.find((d) => d.id === r.id);
      const name = r.name || (s ? s.name : '');
      const seen = [r.when, r.dur].filter(Boolean).join(' · ');
      const extra = s ? '' : '<button type="button" class="ks-iconbtn sm" data-act="save" aria-label="' + A.esc(t('Save') + ' ' + A.fmtIdLocal(r.id)) +
        '" title="' + A.esc(t('Save device')) + '">' + M.icon('i-plus') + '</button>';
      return deviceRow(r.id, name, seen, extra);
    }).join('');
    wireRows(box, { save: (id, btn) => promptSave(id, btn) });
  }

  function fillSuggestions() {
    const box = $('idSuggest');
    if (!box) return;
    const seen = new Set();
    const opts = [];
    loadDevices().concat(loadRecent()).forEach((d) => {
      if (seen.has(d.id)) return;
      seen.add(d.id);
      opts.push('<option value="' + A.esc(A.fmtIdLocal(d.id)) + '">' + A.esc(d.name || '') + '</option>');
    });
    box.innerHTML = opts.join('');
  }

  // ----------------------------------------------------------------- connecting
  // detail: the program's own words behind the sentence, kept for the tooltip.
  function showConnectError(text, detail) {
    const el = $('connectError');
    el.textContent = text || '';
    el.title = detail || '';
    el.hidden = !text;
    $('deviceId').classList.toggle('is-invalid', !!text);
  }

  async function startConnect(id) {
    const own = ownComputer(id);
    if (own || openIds.has(id)) {
      openSession(id, '', { account: own });
      return;
    }
    if (savedPw.has(id)) {
      try {
        const password = await A.invoke('get_saved_password', { id });
        if (password === null || password === undefined) {
          savedPw.delete(id);
          askPassword(id);
          return;
        }
        autoPw.add(id);
        openSession(id, String(password));
      } catch (e) {
        askPassword(id);
      }
      return;
    }
    askPassword(id);
  }

  async function openSession(id, password, options) {
    const o = options || {};
    const args = {
      id,
      password: password || '',
      account: !!o.account,
      name: savedName(id),
      view_only: $('optViewOnly').checked,
      fullscreen: $('optFullscreen').checked,
    };
    try {
      const opened = await A.invoke('open_session', { args });
      if (opened === false) {
        autoPw.delete(id);
        rememberPw.delete(id);
        return;
      }
      openIds.add(id);
      showConnectError('');
      renderDevices();
      renderRecent();
    } catch (e) {
      A.errorToast(e);
    }
  }

  function askPassword(id, error) {
    pendingId = id;
    $('pwTitleId').textContent = A.fmtIdLocal(id);
    const field = $('password');
    field.value = '';
    field.type = 'password';
    setEye(false);
    const err = $('pwError');
    err.textContent = error || '';
    err.hidden = !error;
    $('pwRemember').checked = false;
    A.openDialog('passwordDialog');
    A.focusLater(field, 30);
  }
  function setEye(plain) {
    const eye = $('pwEye');
    eye.setAttribute('aria-label', plain ? 'Hide password' : 'Show password');
    eye.setAttribute('title', plain ? 'Hide password' : 'Show password');
  }
  function closePassword() {
    A.closeDialog('passwordDialog');
  }
  function submitPassword() {
    const password = $('password').value.trim();
    if (!password) {
      const err = $('pwError');
      err.textContent = t('Enter the password.');
      err.hidden = false;
      return;
    }
    const id = pendingId;
    if ($('pwRemember').checked) rememberPw.set(id, password);
    else rememberPw.delete(id);
    autoPw.delete(id);
    closePassword();
    openSession(id, password);
  }

  // ----------------------------------------------------------------- device dialog
  function groupedDigits(value) {
    const d = String(value).replace(/\D/g, '').slice(0, 9);
    return d.replace(/(\d{3})(?=\d)/g, '$1 ');
  }

  function promptSave(id, from) {
    editingId = id || '';
    refocus = from || document.activeElement;
    const saved = id ? loadDevices().find((d) => d.id === id) : null;
    $('devTitle').textContent = !id ? 'Add a device' : saved ? 'Edit device' : 'Save device';
    $('devSub').textContent = id ? A.fmtIdLocal(id) : 'Enter its 9-digit Kestro ID.';
    $('devIdRow').hidden = !!id;
    $('devId').value = '';
    $('devName').value = saved ? saved.name : '';
    $('devGroup').value = saved ? saved.group : id ? '' : groupFilter;
    $('devPwRow').hidden = !(id && savedPw.has(id));
    $('devError').hidden = true;
    A.openDialog('deviceDialog');
    A.focusLater(id ? $('devName') : $('devId'), 30);
  }
  function closeDevice() {
    A.closeDialog('deviceDialog');
    if (refocus && typeof refocus.focus === 'function' && document.contains(refocus)) refocus.focus();
  }
  async function submitDevice() {
    const id = editingId || $('devId').value.replace(/\D/g, '');
    if (!/^\d{9}$/.test(id)) {
      const err = $('devError');
      err.textContent = t('A device ID has 9 digits.');
      err.hidden = false;
      return;
    }
    A.closeDialog('deviceDialog');
    await storeDevice(id, $('devName').value.trim(), $('devGroup').value.trim());
    refreshPresence();
  }

  // ----------------------------------------------------------------- viewer reports
  function onSessionReport(report) {
    if (!report || !report.id) return;
    const id = String(report.id);
    if (report.kind === 'connected') {
      liveSince.set(id, Date.now());
      autoPw.delete(id);
      if (rememberPw.has(id)) {
        const password = rememberPw.get(id);
        rememberPw.delete(id);
        A.invoke('save_password', { id, password }).then(() => {
          savedPw.add(id);
          renderDevices();
          A.toast(t('Password saved. Next time this device connects straight away.'), 'good');
        }, (e) => A.errorToast(e, "Kestro couldn't save this on this computer."));
      }
    } else if (report.kind === 'ended') {
      if (liveSince.has(id)) {
        liveSince.delete(id);
        addRecent(id, report.durationMs || 0);
      }
    } else if (report.kind === 'failed') {
      openIds.delete(id);
      rememberPw.delete(id);
      const usedSaved = autoPw.has(id);
      autoPw.delete(id);
      const win = A.shell && A.shell.window;
      if (win) {
        ['show', 'unminimize', 'setFocus'].forEach((m) => {
          if (typeof win[m] === 'function') Promise.resolve(win[m]()).catch(() => {});
        });
      }
      A.showTab('connect');
      const error = String(report.error || '');
      if (usedSaved && REFUSED_PASSWORD.test(error)) {
        A.invoke('forget_password', { id }).catch(() => {});
        savedPw.delete(id);
        askPassword(id, t("The saved password didn't work, so it was removed. Enter the current one."));
      } else if (error) {
        $('deviceId').value = A.fmtIdLocal(id);
        // A reason the viewer has no sentence for (a technical error) is said as the general
        // sentence, the reason itself in the tooltip.
        const { text: sentence, detail } = A.errorText(A.viewer.friendlyError(error));
        showConnectError(sentence, detail);
        $('deviceId').focus();
      }
    }
    renderDevices();
    renderRecent();
  }

  function onSessionClosed(id) {
    id = String(id || '');
    openIds.delete(id);
    autoPw.delete(id);
    rememberPw.delete(id);
    if (liveSince.has(id)) {
      addRecent(id, Date.now() - liveSince.get(id));
      liveSince.delete(id);
    }
    refreshPresence();
  }

  // ----------------------------------------------------------------- wiring
  function init() {
    M.mount('connectPage', connectHtml);
    M.fillDialog('passwordDialog', passwordHtml);
    M.fillDialog('deviceDialog', deviceHtml);
    const field = $('deviceId');
    field.addEventListener('input', () => {
      field.value = groupedDigits(field.value);
      showConnectError('');
    });
    $('connectForm').addEventListener('submit', (e) => {
      e.preventDefault();
      const digits = field.value.replace(/\D/g, '');
      if (digits.length !== 9) {
        showConnectError(t('Enter all 9 digits of the device ID.'));
        field.focus();
        return;
      }
      showConnectError('');
      startConnect(digits);
    });
    $('deviceSearch').addEventListener('input', renderDevices);
    $('addDeviceBtn').addEventListener('click', (e) => promptSave('', e.currentTarget));
    $('pwForm').addEventListener('submit', (e) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      submitPassword();
    });
    $('pwCancel').addEventListener('click', closePassword);
    $('pwEye').addEventListener('click', () => {
      const f = $('password');
      const plain = f.type === 'password';
      f.type = plain ? 'text' : 'password';
      setEye(plain);
    });
    $('deviceForm').addEventListener('submit', (e) => {
      e.preventDefault();
      submitDevice();
    });
    $('devCancel').addEventListener('click', closeDevice);
    $('devId').addEventListener('input', (e) => {
      e.target.value = groupedDigits(e.target.value);
    });
    $('devForgetPw').addEventListener('click', async () => {
      const id = editingId;
      try {
        await A.invoke('forget_password', { id });
      } catch (e) {
        return;
      }
      savedPw.delete(id);
      $('devPwRow').hidden = true;
      renderDevices();
      A.toast(t('Saved password removed'), 'info');
    });
    A.invoke('saved_password_ids').then((ids) => {
      (Array.isArray(ids) ? ids : []).forEach((id) => savedPw.add(String(id)));
      renderDevices();
    }, () => {});
    A.invoke('open_sessions').then((ids) => {
      (Array.isArray(ids) ? ids : []).forEach((id) => openIds.add(String(id)));
      renderDevices();
      renderRecent();
    }, () => {});
  }

  // After the viewer script has loaded: the lists, the suggestions and the first presence query.
  function ready() {
    // Enter in the password field goes through the dialog's form, never the viewer script's
    // own connect.
    $('password').onkeydown = null;
    renderDevices();
    renderRecent();
    fillSuggestions();
    refreshPresence();
    setInterval(() => {
      const page = $('connectPage');
      if (M.shownPage() === 'connectPage' && !page.classList.contains('is-live')) refreshPresence();
    }, 30000);
  }

  // A stand-in registered first (page tests of the page itself) keeps its place.
  if (!window.KestroTabs.connect) window.KestroTabs.connect = {
    init,
    ready,
    onShow: () => refreshPresence(),
    onSession: onSessionReport,
    onSessionClosed,
    startConnect,
    openSession,
    askPassword,
    refreshPresence,
    renderDevices,
    renderRecent,
    fillSuggestions,
    promptSave,
    onSessionReport,
    presence: () => presence,
  };
})();
