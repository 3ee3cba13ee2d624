// The host tab "Allow remote control": this computer's ID and one-time password, the
// connection state, the running session with its live permissions, chat, transfers and the
// activity log, and the incoming-request dialog that lies above every page.
(function () {
  'use strict';
  const A = window.KestroApp;
  const M = window.KestroMarkup;
  const { $, t } = M;

  const SUPPORT_SUFFIX = ' (support)';
  const REQUEST_SECONDS = 30;

  const hostHtml = `
<div class="ks-grid2">
  <div class="ks-card ks-idcard">
    <div class="ks-eyebrow">Your device ID</div>
    <div class="ks-id-row"><span class="ks-id ks-mono selectable" id="deviceIdBig">··· ··· ···</span>
      <button type="button" class="ks-iconbtn" id="copyIdBtn" aria-label="Copy device ID" title="Copy">${M.icon('i-copy')}</button></div>
    <div class="ks-hint">Give this to the person who will connect.</div>
  </div>
  <div class="ks-card ks-idcard">
    <div class="ks-eyebrow">One-time password</div>
    <div class="ks-id-row"><span class="ks-otp ks-mono selectable" id="passwordBig">········</span>
      <button type="button" class="ks-iconbtn" id="copyPwBtn" aria-label="Copy password" title="Copy">${M.icon('i-copy')}</button>
      <button type="button" class="ds-btn ds-btn-sm ds-btn-ghost" id="newPwBtn">${M.icon('i-refresh')}<span>New password</span></button></div>
    <div class="ks-chips" id="hostChips"></div>
  </div>
</div>
<div class="ks-card ks-session" id="sessionCard" role="status">
  <div class="ks-session-head">
    <span class="ks-status ks-session-dot" id="hostDot"><span class="ks-status-dot"></span></span>
    <div class="ks-session-text"><div class="ks-session-title" id="hostStatus">Connecting to the Kestro server…</div>
      <div class="ks-hint" id="hostSub"></div></div>
    <div class="ks-session-actions" id="sessionActions" hidden>
      <button type="button" class="ds-btn ds-btn-sm" id="sendFileBtn">${M.icon('i-upload')}<span>Send file</span></button>
      <button type="button" class="ds-btn ds-btn-sm" id="pauseBtn">${M.icon('i-pause')}<span>Pause</span></button>
      <button type="button" class="ds-btn ds-btn-sm ds-btn-danger" id="endBtn">${M.icon('i-end')}<span>End session</span></button>
    </div>
  </div>
  <div class="ks-perms" id="sessionPerms" hidden>
    ${M.toggle('permInput', 'Control')}${M.toggle('permFiles', 'Files')}${M.toggle('permClipboard', 'Clipboard')}
  </div>
</div>
<div class="ks-card flush" id="hostChatCard" hidden>
  <div class="ks-card-head"><div class="ks-eyebrow">Chat with the viewer</div></div>
  <div class="ks-chat" id="hostChat"></div>
  <form class="ks-chat-form" id="hostChatForm" autocomplete="off">
    <input class="input" id="hostChatInput" maxlength="2000" placeholder="Message the person controlling this computer" aria-label="Message">
    <button type="submit" class="ds-btn ds-btn-primary">Send</button>
  </form>
</div>
<div id="helpCardSlot"></div>
<div class="ks-grid2">
  <div class="ks-card flush">
    <div class="ks-card-head"><div class="ks-eyebrow">File transfers</div>
      <button type="button" class="ds-btn ds-btn-sm ds-btn-ghost" id="openDownloadsBtn">${M.icon('i-folder')}<span>Open folder</span></button></div>
    <div id="hostTransfers"></div>
  </div>
  <div class="ks-card flush">
    <div class="ks-card-head"><div class="ks-eyebrow">Activity</div></div>
    <div class="ks-log" id="hostActivity"></div>
  </div>
</div>`;

  const requestHtml = `
  <div class="ks-dialog ks-request" role="alertdialog" aria-modal="true" aria-labelledby="reqTitle">
    <div class="ks-dialog-head"><span class="ks-dialog-icon">${M.icon('i-monitor')}</span>
      <div><div class="ks-dialog-title" id="reqTitle">Someone wants to connect</div>
        <span class="ks-chip" id="reqChip">New device</span></div></div>
    <div class="ks-req-line"><span id="reqVia">From</span> <span id="requestFrom" class="ks-mono"></span><span id="reqHow"> · password verified</span></div>
    <div class="ks-scam">${M.icon('i-alert')}<div><b>Only allow people you know.</b><span> Kestro staff, banks and tax offices will never ask to connect to your computer.</span></div></div>
    <fieldset class="ks-fieldset"><legend>Allow them to</legend>
      ${M.toggle('reqScreen', 'See your screen', ' checked disabled')}
      ${M.toggle('reqInput', 'Control mouse and keyboard', ' checked')}
      ${M.toggle('reqFiles', 'Transfer files')}
      ${M.toggle('reqClipboard', 'Use the clipboard')}
    </fieldset>
    <div class="ks-dialog-actions">
      <button type="button" class="ds-btn" id="denyBtn" data-escape>Deny</button>
      <button type="button" class="ds-btn ds-btn-primary" id="allowBtn">Allow</button>
    </div>
    <div class="ks-dialog-foot"><span id="requestCountdown">Denies automatically in 30 s</span><span> · You can change these or end the session at any time in Kestro.</span></div>
  </div>`;

  let requestShown = false;
  let countdownTimer = 0;
  let sessionTimer = 0;
  let last = null;

  function connecting(s) {
    return !s.online && /^connecting/i.test(String(s.status || ''));
  }

  function renderIdentity(s) {
    $('deviceIdBig').textContent = s.device_id ? A.fmtIdLocal(s.device_id) : '··· ··· ···';
    $('passwordBig').textContent = s.password ? s.password : '········';
    let chips = '<span class="ks-chip">' + A.esc(t('Changes each session')) + '</span>';
    if (s.unattended_enabled) chips += '<span class="ds-badge ds-badge-success">' + A.esc(t('Unattended on')) + '</span>';
    if (s.auto_accept) chips += '<span class="ds-badge ds-badge-warning">' + A.esc(t('Auto-accept on')) + '</span>';
    $('hostChips').innerHTML = chips;
  }

  function sessionLine(s) {
    const perms = s.perms || {};
    const since = Math.max(0, (Date.now() - Number(s.session_started_ms || 0)) / 1000);
    let html = A.esc(t('Controlled by {name}', { name: s.session_from || '' }));
    html += ' · <span class="ks-mono">' + A.esc(A.fmtClock(since)) + '</span>';
    if (Number(s.rtt_ms)) html += ' · <span class="ks-mono">' + A.esc(String(s.rtt_ms)) + ' ms</span>';
    if (perms.input === false) html += A.esc(' · ' + t('control paused'));
    return html;
  }

  function renderSessionLine() {
    if (last && last.in_session) $('hostSub').innerHTML = sessionLine(last);
  }

  function setDot(tone) {
    $('hostDot').className = 'ks-status ks-session-dot is-' + tone;
  }

  function renderSession(s) {
    $('hostSub').removeAttribute('title');
    const card = $('sessionCard');
    const live = !!s.in_session;
    card.classList.toggle('is-live', live);
    $('sessionActions').hidden = !live;
    $('sessionPerms').hidden = !live;
    if (live) {
      const perms = s.perms || {};
      setDot('live');
      $('hostStatus').textContent = 'Remote session active';
      $('permInput').checked = !!perms.input;
      $('permFiles').checked = !!perms.files;
      $('permClipboard').checked = !!perms.clipboard;
      $('sendFileBtn').disabled = !perms.files;
      const pause = $('pauseBtn');
      const paused = !perms.input;
      // Rebuilt only when it changes: every state update (statistics come each second) replacing
      // the button's insides between a press and its release would swallow the click.
      const content = M.icon(paused ? 'i-play' : 'i-pause') + '<span>' + A.esc(t(paused ? 'Resume' : 'Pause')) + '</span>';
      if (pause.dataset.content !== content) {
        pause.dataset.content = content;
        pause.innerHTML = content;
      }
      pause.dataset.paused = paused ? '1' : '';
      $('hostSub').innerHTML = sessionLine(s);
      if (!sessionTimer) sessionTimer = setInterval(renderSessionLine, 1000);
      return;
    }
    if (sessionTimer) {
      clearInterval(sessionTimer);
      sessionTimer = 0;
    }
    if (s.online) {
      setDot('online');
      $('hostStatus').textContent = 'Ready for connections';
      $('hostSub').textContent = 'Waiting for someone to connect with your ID and password.';
    } else if (connecting(s)) {
      setDot('connecting');
      $('hostStatus').textContent = 'Connecting to the Kestro server…';
      $('hostSub').textContent = '';
    } else {
      setDot('offline');
      $('hostStatus').textContent = 'Offline';
      // The engine's reason is technical English (an OS error at its end): the sentence
      // here, the reason itself in the tooltip.
      const reason = String(s.status || '').replace(/^\s*Offline:\s*/, '').trim();
      const known = /^(Waiting for the Kestro service…|Reconnecting to the Kestro service…)$/.test(reason);
      const sentence = known ? t(reason) : reason ? t("Can't reach the Kestro server.") : '';
      $('hostSub').textContent = (sentence ? sentence + ' · ' : '') + t('Kestro keeps trying to reconnect.');
      if (reason && !known) $('hostSub').title = reason;
    }
  }

  function renderChat(s) {
    const lines = Array.isArray(s.chat) ? s.chat : [];
    $('hostChatCard').hidden = !(s.in_session || lines.length);
    const list = $('hostChat');
    if (!lines.length) {
      list.innerHTML = '<div class="ks-empty">' + A.esc(t('No messages yet.')) + '</div>';
    } else {
      list.innerHTML = lines.map((m) => '<div class="ks-msg ' + (m.from === 'me' ? 'me' : 'them') + '"><span>' + A.esc(m.text) +
        '</span><time>' + A.esc(A.fmtTime(m.at_ms)) + '</time></div>').join('');
    }
    list.scrollTop = list.scrollHeight;
  }

  function transferPercent(x) {
    const total = Number(x.total) || 0;
    if (total) return Math.min(100, Math.round((Number(x.done) || 0) / total * 100));
    return x.state === 'done' ? 100 : 0;
  }

  function renderTransfers(s) {
    const list = Array.isArray(s.transfers) ? s.transfers.slice().reverse() : [];
    const box = $('hostTransfers');
    if (!list.length) {
      // The full stop stays with the folder's last name: never alone on a line.
      const folder = String(s.download_dir || '');
      const cut = folder.lastIndexOf('/') + 1;
      box.innerHTML = '<div class="ks-empty">' + A.esc(t('Files sent to this computer are saved in')) + ' <span class="ks-mono selectable">' +
        A.esc(folder.slice(0, cut)) + '</span><span style="white-space:nowrap"><span class="ks-mono selectable">' + A.esc(folder.slice(cut)) +
        '</span>.</span></div>';
      return;
    }
    box.innerHTML = list.map((x, i) => {
      const pct = transferPercent(x);
      let detail;
      // A failure as a sentence of the dictionary; the engine's reason in the tooltip.
      if (x.state === 'failed') detail = '<span class="err-text" title="' + A.esc(x.detail || '') + '">' + A.esc(t(A.viewer.transferFailure(x.detail))) + '</span>';
      else if (x.state === 'done') detail = A.esc(t(x.incoming ? 'Received' : 'Sent') + ' · ' + A.fmtBytes(Number(x.total) ? x.total : x.done));
      else detail = A.esc(pct + '% · ' + t('{done} of {total}', { done: A.fmtBytes(x.done), total: A.fmtBytes(x.total) }));
      const bar = x.state === 'done' ? ' is-done' : x.state === 'failed' ? ' is-failed' : '';
      const folder = x.state === 'done' && x.incoming
        ? '<button type="button" class="ks-iconbtn sm" data-folder="' + i + '" aria-label="' + A.esc(t('Show {name} in folder', { name: x.name })) +
          '" title="' + A.esc(t('Show in folder')) + '">' + M.icon('i-folder') + '</button>'
        : '';
      return '<div class="ks-transfer"><span class="ks-device-os">' + M.icon(x.incoming ? 'i-down' : 'i-upload') + '</span>' +
        '<div class="ks-transfer-main"><div class="ks-transfer-top"><span class="ks-device-name" data-no-i18n>' + A.esc(x.name) + '</span>' +
        '<span class="ks-hint">' + detail + '</span></div>' +
        '<div class="ks-progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="' + pct + '" aria-label="' + A.esc(x.name) +
        '" data-no-i18n><div class="' + bar.trim() + '" style="width:' + pct + '%"></div></div></div>' + folder + '</div>';
    }).join('');
    box.querySelectorAll('[data-folder]').forEach((b) => {
      const x = list[Number(b.dataset.folder)];
      b.addEventListener('click', () => A.openFolder(x.detail));
    });
  }

  // The engine's log lines, which are English and technical, as sentences of the dictionary.
  // A session this computer ended itself is said so: the engine's reason is the one the
  // viewer is told ("Ended by remote user").
  const permsText = (text) => text.split(', ').map((p) => t({ control: 'Control', 'view only': 'View only', files: 'Files', clipboard: 'Clipboard' }[p] || p)).join(', ');
  const endReasons = {
    'Ended by remote user': 'You ended the session.',
    'Viewer disconnected': 'The viewer left the session.',
    'Connection lost': 'The connection was lost.',
    'Replaced by a new connection': 'A new connection replaced the session.',
  };
  const activityRules = [
    [/^session started \((.*)\)$/, (m) => t('Session started ({perms})', { perms: permsText(m[1]) })],
    [/^session ended: (.*)$/, (m) => (endReasons[m[1]] ? t(endReasons[m[1]]) : t('The session ended.'))],
    [/^session permissions: (.*)$/, (m) => t('Session permissions: {perms}', { perms: permsText(m[1]) })],
    [/^unattended access from (.*)$/, (m) => t('Unattended access from {name}', { name: m[1] })],
    [/^auto-accepted connection from (.*)$/, (m) => t('Accepted a connection from {name} automatically', { name: m[1] })],
    [/^remote control requested from (.*)$/, (m) => t('{name} asked to connect', { name: m[1] })],
    [/^rejected request from (.*?): (.*)$/, (m) => t('Refused a request from {name}: {reason}', { name: m[1], reason: t(m[2]) })],
    [/^request declined$/, () => t('You declined the request.')],
    [/^request timed out without an answer$/, () => t('The request was not answered in time.')],
    [/^request withdrawn by viewer$/, () => t('The viewer withdrew the request.')],
    [/^received (.*?) -> (.*)$/, (m) => t('Received {name}', { name: m[1] })],
    [/^sent (.*)$/, (m) => t('Sent {name}', { name: m[1] })],
    [/^file transfer failed: (.*?): (.*)$/, (m) => t('{name} could not be transferred.', { name: m[1] })],
    [/^no active session to send the file to$/, () => t('No session is active to send the file to.')],
    [/^file transfer is off for this session$/, () => t('File transfer is off for this session.')],
    [/^unattended access (enabled|disabled)$/, (m) => t(m[1] === 'enabled' ? 'Unattended access turned on' : 'Unattended access turned off')],
    [/^auto-accept (enabled|disabled)$/, (m) => t(m[1] === 'enabled' ? 'Automatic acceptance turned on' : 'Automatic acceptance turned off')],
    [/^remote input (paused|resumed)$/, (m) => t(m[1] === 'paused' ? 'Remote control paused' : 'Remote control resumed')],
    [/^failed to start session: /, () => t("The session couldn't start.")],
    [/^(bad answer|bad ICE candidate): /, () => t('The viewer sent something that could not be used.')],
    [/^Waiting for (.*) to connect$/, (m) => t('Waiting for {name} to connect', { name: m[1] })],
  ];
  function activityText(message) {
    for (const [re, make] of activityRules) {
      const m = re.exec(message);
      if (m) return make(m);
    }
    return t(message);
  }

  function renderActivity(s) {
    const list = Array.isArray(s.log) ? s.log.slice().reverse() : [];
    $('hostActivity').innerHTML = list.length
      ? list.map((e) => '<div class="ks-log-row"><time>' + A.esc(A.fmtTime(e.at_ms)) + '</time><span data-no-i18n>' + A.esc(activityText(String(e.message))) + '</span></div>').join('')
      : '<div class="ks-empty">' + A.esc(t('No activity yet.')) + '</div>';
  }

  // ----------------------------------------------------------------- request dialog
  function resetRequestSwitches() {
    $('reqInput').checked = true;
    $('reqFiles').checked = false;
    $('reqClipboard').checked = false;
  }

  function countdownText() {
    const pending = last && last.pending;
    if (!pending) return;
    const elapsed = Math.floor((Date.now() - Number(pending.since_ms || 0)) / 1000);
    const n = Math.max(0, REQUEST_SECONDS - elapsed);
    $('requestCountdown').textContent = t('Denies automatically in {n} s', { n });
  }

  function renderRequest(s) {
    const dialog = $('request');
    const pending = s.pending;
    if (!pending) {
      if (requestShown) {
        A.closeDialog(dialog);
        requestShown = false;
        clearInterval(countdownTimer);
        countdownTimer = 0;
        resetRequestSwitches();
      }
      return;
    }
    const from = String(pending.from || '');
    const support = from.endsWith(SUPPORT_SUFFIX);
    const who = $('requestFrom');
    if (support) {
      const name = from.slice(0, -SUPPORT_SUFFIX.length);
      who.textContent = name;
      who.classList.remove('ks-mono');
      $('reqTitle').textContent = t('{name} wants to help you', { name });
      $('reqVia').textContent = 'Through the support link from';
      $('reqHow').textContent = '';
      $('reqChip').textContent = 'Support';
    } else {
      who.textContent = from;
      who.classList.add('ks-mono');
      $('reqTitle').textContent = 'Someone wants to connect';
      $('reqVia').textContent = 'From';
      $('reqHow').textContent = ' · password verified';
      $('reqChip').textContent = 'New device';
    }
    dialog.dataset.sid = String(pending.sid || '');
    if (!requestShown) {
      requestShown = true;
      A.openDialog(dialog);
      A.focusLater('#denyBtn', 30);
    }
    if (!countdownTimer) countdownTimer = setInterval(countdownText, 500);
    countdownText();
  }

  function answerRequest(allow) {
    const sid = $('request').dataset.sid || '';
    if (allow) {
      A.invoke('accept_request', { sid, input: $('reqInput').checked, files: $('reqFiles').checked, clipboard: $('reqClipboard').checked }).catch(() => {});
    } else {
      A.invoke('reject_request', { sid }).catch(() => {});
    }
  }

  // ----------------------------------------------------------------- wiring
  function sendPerms() {
    A.invoke('set_permissions', { input: $('permInput').checked, files: $('permFiles').checked, clipboard: $('permClipboard').checked }).catch(() => {});
  }

  function init() {
    M.mount('hostPage', hostHtml);
    M.fillDialog('request', requestHtml);
    // Said copied only once the clipboard took it.
    const copy = (text, done) => A.invoke('copy_text', { text }).then(() => A.toast(t(done), 'good'), (e) => A.errorToast(e, "Couldn't copy to the clipboard."));
    $('copyIdBtn').addEventListener('click', () => copy((A.state() && A.state().device_id) || '', 'Device ID copied'));
    $('copyPwBtn').addEventListener('click', () => copy((A.state() && A.state().password) || '', 'Password copied'));
    $('newPwBtn').addEventListener('click', () => {
      A.invoke('regenerate_password').catch(() => {});
      A.toast(t('New one-time password created'), 'info');
    });
    $('endBtn').addEventListener('click', () => A.invoke('end_session').catch(() => {}));
    $('pauseBtn').addEventListener('click', () => {
      const perms = (A.state() && A.state().perms) || {};
      A.invoke('set_input_paused', { paused: !!perms.input }).catch(() => {});
    });
    ['permInput', 'permFiles', 'permClipboard'].forEach((id) => $(id).addEventListener('change', sendPerms));
    $('sendFileBtn').addEventListener('click', () => {
      A.invoke('pick_and_send_file').catch(sendFailed);
    });
    $('openDownloadsBtn').addEventListener('click', () => A.openFolder(null));
    $('hostChatForm').addEventListener('submit', (e) => {
      e.preventDefault();
      const input = $('hostChatInput');
      const text = input.value.trim();
      if (!text) return;
      A.invoke('send_chat', { text }).catch(() => {});
      input.value = '';
    });
    $('allowBtn').addEventListener('click', () => answerRequest(true));
    $('denyBtn').addEventListener('click', () => answerRequest(false));
  }

  // Why a file could not be sent, as the transfer rows say it; the program's text in the tooltip.
  const sendFailed = (e) => A.errorToast(e, A.viewer.transferFailure(String((e && e.message) || e)));

  // Files dropped on the window are sent only while the host tab is shown, one call per file.
  async function dropFiles(paths) {
    if (M.shownPage() !== 'hostPage' || !Array.isArray(paths)) return;
    for (const path of paths) {
      try {
        await A.invoke('send_file_path', { path: String(path) });
      } catch (e) {
        sendFailed(e);
      }
    }
  }

  function render(s) {
    if (!s) return;
    last = s;
    renderIdentity(s);
    renderSession(s);
    renderChat(s);
    renderTransfers(s);
    renderActivity(s);
    renderRequest(s);
  }

  // A stand-in registered first (page tests of the page itself) keeps its place.
  if (!window.KestroTabs.host) window.KestroTabs.host = { init, render, onDrop: dropFiles };
})();
