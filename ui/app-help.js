// Getting help: the help card "Get help" on the host tab and, in the support edition
// ("Kestro FastAssist"), the page shown instead of the tabs. Both join a supporter's support
// code with join_support and follow the state's support_code, supporter and support_error.
(function () {
  'use strict';
  const A = window.KestroApp;
  const M = window.KestroMarkup;
  const { $, t } = M;

  const helpHtml = `
<div class="ks-card" id="helpCard">
  <div class="ks-eyebrow">Get help</div>
  <form class="ks-form-row" id="helpForm" autocomplete="off">
    <label class="ds-field ks-grow"><span class="ds-field-label">Support code or link from the person helping you</span>
      <span class="ds-field-control"><input class="ds-input ks-mono" id="helpCode" spellcheck="false"></span></label>
    <button type="submit" class="ds-btn ds-btn-primary" id="helpJoin">Join</button>
  </form>
  <div class="ks-form-row" id="helpJoined" hidden><span id="helpStatus"></span>
    <button type="button" class="ds-btn ds-btn-sm" id="helpLeave">Leave</button></div>
  <div class="err-text" id="helpError" hidden></div>
</div>`;

  const quickHtml = `
<div class="ks-quick">
  <div class="ks-card">
    <div class="ks-eyebrow">Kestro FastAssist</div>
    <h2 class="ks-quick-title" id="quickTitle">Connecting…</h2>
    <div class="ks-hint" id="quickText"></div>
    <form id="quickForm" autocomplete="off" hidden>
      <label class="ds-field"><span class="ds-field-label">Support code or link</span>
        <span class="ds-field-control"><input class="ds-input ks-mono" id="quickCode" placeholder="e.g. 7hk2mxqa" spellcheck="false"></span></label>
      <label class="ds-field"><span class="ds-field-label">Your name (optional)</span>
        <span class="ds-field-control"><input class="ds-input" id="quickNote" maxlength="80" placeholder="So they know who you are"></span></label>
      <div class="err-text" id="quickError" hidden></div>
      <button type="submit" class="ds-btn ds-btn-primary" id="quickJoin">Join</button>
    </form>
    <div class="ks-form-row">
      <button type="button" class="ds-btn ds-btn-danger" id="quickEnd" hidden>End session</button>
      <button type="button" class="ds-btn" id="quickOther" hidden>Use a different code</button>
    </div>
  </div>
  <div class="ks-card">
    <div class="ks-eyebrow">Or give them this ID and password</div>
    <div class="ks-id-row"><span class="ks-id ks-mono selectable" id="quickId">··· ··· ···</span>
      <span class="ks-otp ks-mono selectable" id="quickPw">········</span></div>
  </div>
  <p class="ks-quick-foot"><span>Nothing is installed. </span><button type="button" class="link" id="quickClose">Close FastAssist</button><span> when you're done.</span></p>
</div>`;

  let quickShown = false;
  let last = null;

  async function join(code, note) {
    await A.invoke('join_support', { code, note }).catch(() => {});
    A.refresh();
  }

  // The server's refusal is a sentence of the dictionary; any other text is said as one,
  // and kept for the tooltip.
  function showError(id, text) {
    const el = $(id);
    const shown = text ? A.errorText(text) : { text: '', detail: '' };
    el.textContent = shown.text;
    el.hidden = !text;
    if (shown.detail) el.title = shown.detail;
    else el.removeAttribute('title');
  }

  function renderSupport(s) {
    if (!s) return;
    last = s;
    const quick = !!s.quick;
    document.body.classList.toggle('quick', quick);
    if (quick && !quickShown) {
      quickShown = true;
      A.showTab('quickPage');
    }
    const joined = !!s.support_code && !s.support_error;
    const supporter = s.supporter || '';
    $('helpCard').hidden = quick;
    $('helpForm').hidden = joined;
    $('helpJoined').hidden = !joined;
    $('helpStatus').textContent = supporter
      ? s.in_session ? t('{name} is connected.', { name: supporter }) : t("Waiting for {name} to connect. You'll be asked to allow it.", { name: supporter })
      : 'Joining…';
    showError('helpError', s.support_error || '');
    if (!quick) return;

    $('quickId').textContent = s.device_id ? A.fmtIdLocal(s.device_id) : '··· ··· ···';
    $('quickPw').textContent = s.password || '········';
    $('quickForm').hidden = joined;
    showError('quickError', s.support_error || '');
    $('quickEnd').hidden = !s.in_session;
    $('quickOther').hidden = !(supporter && !s.in_session);
    let title;
    if (!s.online) title = 'Connecting to Kestro…';
    else if (s.in_session) title = t('{name} is connected', { name: supporter || s.session_from || '' });
    else if (supporter) title = t('Waiting for {name}', { name: supporter });
    else if (joined) title = 'Joining…';
    else title = 'Get help';
    $('quickTitle').textContent = title;
    $('quickText').textContent = s.in_session
      ? 'They can see your screen. End the session at any time.'
      : supporter ? "They'll connect shortly. When Kestro asks, choose Allow." : 'Enter the code or link from the person helping you.';
  }

  function init() {
    // The help card sits on the host tab between the chat and the transfers.
    const slot = $('helpCardSlot');
    if (slot) slot.insertAdjacentHTML('beforeend', helpHtml);
    else M.mount('hostPage', helpHtml);
    M.mount('quickPage', quickHtml);
    $('helpForm').addEventListener('submit', (e) => {
      e.preventDefault();
      join($('helpCode').value, null);
    });
    $('helpLeave').addEventListener('click', () => join(null, null));
    $('quickForm').addEventListener('submit', (e) => {
      e.preventDefault();
      join($('quickCode').value, $('quickNote').value);
    });
    $('quickOther').addEventListener('click', () => join(null, null));
    $('quickEnd').addEventListener('click', () => A.invoke('end_session').catch(() => {}));
    $('quickClose').addEventListener('click', () => {
      if (last && last.in_session && !window.confirm('End the session and close FastAssist?')) return;
      A.invoke('quit_app').catch(() => {});
    });
  }

  window.renderSupport = renderSupport;
  // A stand-in registered first (page tests of the page itself) keeps its place.
  if (!window.KestroTabs.help) window.KestroTabs.help = { init, render: renderSupport };
})();
