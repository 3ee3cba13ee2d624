// The settings page: the side navigation and the panes General, Security, Unattended
// access, Display, Network and About (the Account pane is the account script's). Every
// control calls one command; the next state shows what was really stored.
(function () {
  'use strict';
  const A = window.KestroApp;
  const M = window.KestroMarkup;
  const { $, t } = M;

  const PANES = [
    ['paneGeneral', 'General'],
    ['paneAccount', 'Account'],
    ['paneSecurity', 'Security'],
    ['paneUnattended', 'Unattended access'],
    ['paneDisplay', 'Display'],
    ['paneNetwork', 'Network'],
    ['paneAbout', 'About'],
  ];

  const row = (title, hint, control, extra) =>
    '<div class="ks-setting-row"' + (extra || '') + '><div><div class="t">' + title + '</div><div class="ks-hint">' + hint + '</div></div>' + (control || '') + '</div>';
  const seg = (id, attr, items) =>
    '<div class="ds-seg" id="' + id + '" role="group">' +
    items.map(([value, label, lang]) => '<button type="button" class="ds-seg-item" ' + attr + '="' + value + '"' + (lang ? ' lang="' + lang + '" data-no-i18n' : '') + '>' + label + '</button>').join('') +
    '</div>';

  const settingsHtml = `
<div class="ks-settings">
  <nav class="ks-side" id="settingsNav" aria-label="Settings">
    ${PANES.map(([id, name]) => '<button type="button" data-pane="' + id + '">' + name + '</button>').join('')}
  </nav>
  <div class="ks-panes">
  <section class="ks-pane" id="paneGeneral"><h2>General</h2>
    ${row('Theme', 'Follow the system, or always use light or dark.', seg('themeSeg', 'data-theme-choice', [['system', 'System'], ['light', 'Light'], ['dark', 'Dark']]))}
    ${row('Language', 'Choose the language for Kestro. System follows your computer.',
    seg('langSeg', 'data-lang-choice', [['system', 'System'], ['en', 'English', 'en'], ['ms', 'Bahasa Melayu', 'ms'], ['zh', '中文', 'zh-Hans']]))}
    ${row('Start at login', 'Opens minimized to the tray, so this computer is always reachable.', M.toggle('setAutostart', '', ' aria-label="Start at login"'))}
    <div class="ks-setting-row" id="serviceRow"><div><div class="t">Full control</div>
      <div class="ks-hint">Installs the Kestro service, so the person connected can also use the login and lock screen, administrator password prompts (polkit) and admin windows. The system asks you to approve this once.</div>
      <div class="ks-hint ok-text" id="serviceOn" hidden>On. The Kestro service is running on this computer.</div></div>
      ${M.toggle('setService', '', ' aria-label="Full control"')}</div>
    <div class="ks-setting-row" id="adminRow"><div><div class="t">Control admin windows</div>
      <div class="ks-hint">Not needed on this system: on X11 the person connected can already control every window on this screen, including programs that run as administrator.</div>
      <div class="ks-hint" id="adminState" hidden></div></div>
      <span class="ds-badge" id="adminBadge">Not available on this system</span></div>
    ${row('Closing the window', 'Kestro keeps running in the tray. Use the tray menu to quit.', '')}
  </section>
  <section class="ks-pane" id="paneAccount"><h2>Account</h2></section>
  <section class="ks-pane" id="paneSecurity"><h2>Security</h2>
    ${row('Accept connections automatically', 'Skips the Allow / Deny prompt. The device ID and password are still required. Only use this on computers you manage yourself.', M.toggle('setAutoAccept', '', ' aria-label="Accept connections automatically"'))}
    <div class="ks-setting-block"><div class="t">Automatic sessions may</div>
      <div class="ks-hint">Permissions for auto-accepted and unattended sessions. When you answer a request yourself, you choose each time.</div>
      <div class="ks-perms">${M.toggle('defInput', 'Control mouse and keyboard')}${M.toggle('defFiles', 'Transfer files')}${M.toggle('defClipboard', 'Use the clipboard')}</div></div>
    ${row('Show a session bar on this screen', 'While someone is connected, show who it is with Pause and End at the top of this screen, and a frame around it. Turn on for computers you help other people with.', M.toggle('setHostBar', '', ' aria-label="Show a session bar on this screen"'))}
    ${row('Lock after wrong passwords', 'After 5 wrong passwords, this computer refuses connections for a minute and makes a new one-time password.', '<span class="ds-badge ds-badge-success">Always on</span>')}
  </section>
  <section class="ks-pane" id="paneUnattended"><h2>Unattended access <span class="ds-badge ds-badge-success" id="unattendedBadge" hidden>On</span></h2>
    <div class="ks-hint">With a permanent password, you can reach this computer without anyone accepting. Keep it long and private.</div>
    <form id="unattendedForm" autocomplete="off">
      <label class="ds-field"><span class="ds-field-label">Permanent password</span>
        <span class="ds-field-control"><input class="ds-input" id="unattendedPw" type="password" placeholder="At least 8 characters" autocomplete="new-password"></span></label>
      <div class="ks-meter"><div id="meterBar"></div></div>
      <div class="ks-hint" id="meterText">Use 12 or more characters with a mix of letters, numbers and symbols.</div>
      <div class="ks-form-row">
        <button type="submit" class="ds-btn ds-btn-primary" id="unattendedSave">Save password</button>
        <button type="button" class="ds-btn" id="unattendedOff">Turn off</button>
      </div>
      <div id="unattendedMsg" hidden></div>
    </form>
  </section>
  <section class="ks-pane" id="paneDisplay"><h2>Display</h2>
    <div class="ks-hint">Limits for what this computer sends when someone views it. In a session, the viewer can still pick Auto, High, Medium or Low quality.</div>
    <div class="ks-form-row">
      <label class="ds-field"><span class="ds-field-label">Frame rate</span><span class="ds-field-control">
        <input class="ds-input" id="setFps" type="number" min="1" max="60"><span class="ds-field-affix" data-no-i18n>fps</span></span></label>
      <label class="ds-field"><span class="ds-field-label">Max bitrate</span><span class="ds-field-control">
        <input class="ds-input" id="setBitrate" type="number" min="200" max="50000" step="100"><span class="ds-field-affix" data-no-i18n>kbit/s</span></span></label>
    </div>
    <div class="ks-form-row"><button type="button" class="ds-btn ds-btn-primary" id="displaySave">Save</button>
      <span class="ks-hint" id="displayMsg">Applies the next time Kestro starts.</span></div>
  </section>
  <section class="ks-pane" id="paneNetwork"><h2>Network</h2>
    <div class="ks-hint">Kestro connects devices directly when it can, and relays through the server when a network blocks direct links.</div>
    <label class="ds-field"><span class="ds-field-label">Signaling server</span>
      <span class="ds-field-control"><input class="ds-input ks-mono ks-server-field" id="setServer" spellcheck="false"></span></label>
    <div class="ks-form-row"><button type="button" class="ds-btn ds-btn-primary" id="networkSave">Save</button>
      <span class="ks-hint" id="networkMsg">Applies the next time Kestro starts.</span></div>
  </section>
  <section class="ks-pane" id="paneAbout"><h2>About</h2>
    <div class="ks-about-head"><img src="favicon.svg" alt="" width="48" height="48">
      <div><b data-no-i18n>Kestro</b><div class="ks-hint"><span>Version</span> <span class="ks-mono" id="aboutVersion" data-no-i18n>…</span> · <span id="aboutUpdate"></span></div></div></div>
    ${row('Updates', 'Kestro checks after it starts and every few hours, and installs updates on its own.', '<button type="button" class="ds-btn" id="checkUpdates">Check now</button>')}
    ${row('Received files', '<span class="ks-mono selectable" id="aboutDownloads" data-no-i18n></span>', '<button type="button" class="ds-btn" id="aboutOpenFolder">' + M.icon('i-folder') + '<span>Open folder</span></button>')}
  </section>
  </div>
</div>`;

  let last = null;

  const showPane = (id) => A.showPane(id);

  function applyTheme(theme) {
    const chosen = theme === 'light' || theme === 'dark' ? theme : 'system';
    if (chosen === 'system') document.documentElement.removeAttribute('data-theme');
    else document.documentElement.setAttribute('data-theme', chosen);
    document.querySelectorAll('#themeSeg [data-theme-choice]').forEach((b) => b.classList.toggle('is-on', b.dataset.themeChoice === chosen));
  }

  // One point each for 8, 12 and 16 characters, mixed case, a digit and a symbol; below 8
  // characters at most 1.
  function strength(text) {
    const s = String(text);
    const n = Array.from(s).length;
    let score = 0;
    if (n >= 8) score++;
    if (n >= 12) score++;
    if (n >= 16) score++;
    if (/\p{Ll}/u.test(s) && /\p{Lu}/u.test(s)) score++;
    if (/\p{Nd}/u.test(s)) score++;
    if (/[^\p{L}\p{N}]/u.test(s)) score++;
    return n < 8 ? Math.min(score, 1) : score;
  }

  function renderMeter() {
    const text = $('unattendedPw').value;
    const bar = $('meterBar');
    const n = Array.from(text).length;
    const score = strength(text);
    const width = Math.max(12, (score / 6) * 100);
    let label;
    let colour;
    if (!text) {
      label = 'Use 12 or more characters with a mix of letters, numbers and symbols.';
      colour = 'var(--line2)';
    } else if (n < 8) {
      label = 'Too short. Use at least 8 characters.';
      colour = 'var(--danger-dot)';
    } else if (score <= 3) {
      label = 'Fair. Longer is stronger.';
      colour = 'var(--warn-dot)';
    } else {
      label = 'Strong';
      colour = 'var(--good)';
    }
    bar.style.width = text ? width + '%' : '0';
    bar.style.background = colour;
    bar.dataset.score = String(score);
    $('meterText').textContent = label;
  }

  // detail: the program's own text behind an error, for the tooltip.
  function message(id, text, ok, detail) {
    const el = $(id);
    el.textContent = text;
    el.className = ok ? 'ok-text' : 'err-text';
    el.hidden = false;
    if (detail) el.title = detail;
    else el.removeAttribute('title');
  }
  // The failure of a command that stores a setting: its refusal as the program words it
  // (a sentence of the dictionary), or a failed write said as not saved.
  const NOT_SAVED = "Kestro couldn't save this on this computer.";
  const failure = (err) => A.errorText(err, NOT_SAVED);

  function render(s) {
    if (!s) return;
    last = s;
    $('setAutostart').checked = !!s.autostart;
    $('setAutoAccept').checked = !!s.auto_accept;
    $('setHostBar').checked = !!s.host_bar;
    const d = s.default_perms || {};
    $('defInput').checked = !!d.input;
    $('defFiles').checked = !!d.files;
    $('defClipboard').checked = !!d.clipboard;
    $('setService').checked = !!s.service;
    $('serviceRow').hidden = !!s.quick;
    $('serviceOn').hidden = !s.service;
    $('adminRow').hidden = !!s.quick || !!s.service;
    const adminState = $('adminState');
    adminState.hidden = !s.admin_mode;
    adminState.textContent = s.elevated ? 'On. Kestro is running with admin access.' : "On, but Kestro isn't running with admin access yet. Quit and reopen Kestro.";
    $('unattendedBadge').hidden = !s.unattended_enabled;
    $('aboutVersion').textContent = s.version || '…';
    const update = updateStatusText(s.update_status);
    $('aboutUpdate').textContent = update.text;
    if (update.detail) $('aboutUpdate').title = update.detail;
    else $('aboutUpdate').removeAttribute('title');
    $('aboutDownloads').textContent = s.download_dir || '';
  }

  // The program's update status line in the page's language; the updater's own error
  // text, technical and English, is kept for the tooltip.
  function updateStatusText(status) {
    if (!status) return { text: t('Not checked yet') };
    if (status === 'Checking for updates…' || status === 'Up to date') return { text: t(status) };
    let m = /^Update check failed: ([\s\S]*)$/.exec(status);
    if (m) return { text: t("Couldn't check for updates. The update server can't be reached right now."), detail: m[1] };
    m = /^Downloading update (.+)…$/.exec(status);
    if (m) return { text: t('Downloading update {version}…', { version: m[1] }) };
    m = /^Update (\S+) installed, restarting…$/.exec(status);
    if (m) return { text: t('Update {version} installed, restarting…', { version: m[1] }) };
    m = /^Update (\S+) available: ([\s\S]*)$/.exec(status);
    if (m) return { text: t("Update {version} is available, but Kestro can't replace its own program file.", { version: m[1] }), detail: m[2] };
    return A.errorText(status, "Couldn't check for updates. The update server can't be reached right now.");
  }

  // Only at the first render of a page load: later states never overwrite what is typed.
  function renderOnce(s) {
    $('setServer').value = s.server || '';
    $('setFps').value = s.fps === undefined ? '' : String(s.fps);
    $('setBitrate').value = s.bitrate_kbps === undefined ? '' : String(s.bitrate_kbps);
  }

  function switchCommand(id, command, onError) {
    $(id).addEventListener('change', (e) => {
      A.invoke(command, { enabled: e.target.checked }).catch((err) => {
        if (onError) onError(e.target, err);
        A.errorToast(err, NOT_SAVED);
      });
    });
  }

  async function saveSettings() {
    const num = (id) => {
      const v = Number($(id).value);
      return $(id).value.trim() === '' || !Number.isFinite(v) ? 0 : Math.max(0, Math.round(v));
    };
    try {
      await A.invoke('save_settings', { server: $('setServer').value, fps: num('setFps'), bitrateKbps: num('setBitrate') });
      message('displayMsg', t('Saved. Restart Kestro to apply.'), true);
      message('networkMsg', t('Saved. Restart Kestro to apply.'), true);
    } catch (e) {
      const { text, detail } = failure(e);
      message('displayMsg', text, false, detail);
      message('networkMsg', text, false, detail);
    }
  }

  function init() {
    document.getElementById('settingsPage').insertAdjacentHTML('beforeend', settingsHtml);
    document.querySelectorAll('#settingsNav [data-pane]').forEach((b) => b.addEventListener('click', () => showPane(b.dataset.pane)));
    showPane('paneGeneral');
    document.querySelectorAll('#themeSeg [data-theme-choice]').forEach((b) => b.addEventListener('click', () => {
      applyTheme(b.dataset.themeChoice);
      A.invoke('set_theme', { theme: b.dataset.themeChoice }).catch(() => {});
    }));
    // The page applies the preference, tells the native side and marks the choice.
    document.querySelectorAll('#langSeg [data-lang-choice]').forEach((b) => b.addEventListener('click', () => {
      A.setLanguagePref(b.dataset.langChoice);
      A.refresh();
    }));
    switchCommand('setAutostart', 'set_autostart');
    switchCommand('setAutoAccept', 'set_auto_accept');
    switchCommand('setHostBar', 'set_host_bar');
    $('setService').addEventListener('change', (e) => {
      const box = e.target;
      const enabled = box.checked;
      A.toast(t("Approve the system prompt. Kestro restarts when it's done."), 'neutral');
      A.invoke('set_full_control', { enabled }).then(() => A.refresh(), (err) => {
        box.checked = !enabled;
        // The sentence, translated; the installer's own reason (the answer's second line)
        // in the tooltip, as kestro.log has it.
        A.errorToast(err, enabled ? "The Kestro service couldn't be installed. Details are in kestro.log." : "The Kestro service couldn't be removed.");
      });
    });
    ['defInput', 'defFiles', 'defClipboard'].forEach((id) => $(id).addEventListener('change', () => {
      A.invoke('set_default_permissions', { input: $('defInput').checked, files: $('defFiles').checked, clipboard: $('defClipboard').checked })
        .then(() => A.toast(t('Default permissions saved'), 'good'), () => {});
    }));
    $('unattendedPw').addEventListener('input', renderMeter);
    $('unattendedForm').addEventListener('submit', async (e) => {
      e.preventDefault();
      try {
        await A.invoke('set_unattended', { password: $('unattendedPw').value });
      } catch (err) {
        const { text, detail } = failure(err);
        message('unattendedMsg', text, false, detail);
        return;
      }
      $('unattendedPw').value = '';
      renderMeter();
      message('unattendedMsg', t('Unattended access is on.'), true);
      A.refresh();
    });
    $('unattendedOff').addEventListener('click', async () => {
      await A.invoke('set_unattended', { password: null }).catch(() => {});
      message('unattendedMsg', t('Unattended access is off.'), true);
      A.refresh();
    });
    $('displaySave').addEventListener('click', saveSettings);
    $('networkSave').addEventListener('click', saveSettings);
    // The status line shows each stage and the outcome; the button waits for the check.
    $('checkUpdates').addEventListener('click', async () => {
      const button = $('checkUpdates');
      button.disabled = true;
      try {
        await A.invoke('check_for_updates');
      } catch (e) {
        // The status line says why.
      } finally {
        button.disabled = false;
      }
    });
    $('aboutOpenFolder').addEventListener('click', () => A.openFolder(null));
    renderMeter();
  }

  // A stand-in registered first (page tests of the page itself) keeps its place.
  if (!window.KestroTabs.settings) window.KestroTabs.settings = { init, render, renderOnce, strength, state: () => last };
})();
