// Markup helpers shared by the main window's tab scripts (app-host.js, app-connect.js,
// app-settings.js, app-help.js). The page services (commands, toasts, dialogs, storage,
// formatting) are the main window page's own: window.KestroApp (app.html).
(function () {
  'use strict';
  const app = window.KestroApp;
  window.KestroMarkup = {
    $: (id) => document.getElementById(id),
    t(s, vars) {
      return typeof window.t === 'function' ? window.t(s, vars) : String(s).replace(/\{(\w+)\}/g, (m, k) => (vars && vars[k] != null ? String(vars[k]) : m));
    },
    icon(id, extra) {
      return '<svg class="ks-icon' + (extra ? ' ' + extra : '') + '" aria-hidden="true"><use href="#' + id + '"/></svg>';
    },
    // A switch: a label holding a switch-role checkbox and its caption.
    toggle(id, caption, attrs) {
      return '<label class="ks-toggle"><input type="checkbox" role="switch" id="' + id + '"' + (attrs || '') + '><span class="ks-switch"></span>' +
        (caption ? '<span>' + app.esc(caption) + '</span>' : '') + '</label>';
    },
    // Appends a block to a page's body (made on first use).
    mount(pageId, html) {
      const box = document.getElementById(pageId);
      let body = box.querySelector(':scope > .page-body');
      if (!body) {
        body = document.createElement('div');
        body.className = 'page-body';
        box.appendChild(body);
      }
      body.insertAdjacentHTML('beforeend', html);
    },
    // Fills one of the page's empty dialog overlays.
    fillDialog(id, html) {
      const el = document.getElementById(id);
      el.innerHTML = html;
      return el;
    },
    // The page shown now ("hostPage", "connectPage", ...).
    shownPage() {
      const on = document.querySelector('.page.is-on');
      return on ? on.id : '';
    },
  };
})();
