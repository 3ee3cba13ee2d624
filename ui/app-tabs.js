// Shared pieces of the main window's tab scripts (app-host.js, app-connect.js,
// app-settings.js, app-help.js): the tab registry, the page services the tabs call, and the
// formatting helpers. Loaded by app.html before the tab scripts.
(function () {
  'use strict';

  // Each tab registers {render(state), init(), show()}; the page calls render with every state.
  const registry = window.KestroTabs || {};
  if (!registry.tabs) registry.tabs = {};
  if (typeof registry.register !== 'function') {
    registry.register = function (name, tab) {
      registry.tabs[name] = tab;
    };
  }
  if (typeof registry.renderAll !== 'function') {
    registry.renderAll = function (state) {
      for (const name of Object.keys(registry.tabs)) {
        const tab = registry.tabs[name];
        if (tab && typeof tab.render === 'function') {
          try {
            tab.render(state);
          } catch (e) {
            console.error('render of ' + name + ' failed', e);
          }
        }
      }
    };
  }
  window.KestroTabs = registry;

  const fmt = {
    esc(value) {
      if (value === null || value === undefined) return '';
      return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
    },
    fmtIdLocal(id) {
      const digits = String(id === null || id === undefined ? '' : id).replace(/\D/g, '');
      if (digits.length < 9) return digits;
      return digits.slice(0, 3) + ' ' + digits.slice(3, 6) + ' ' + digits.slice(6, 9);
    },
    fmtTime(ms) {
      const d = new Date(Number(ms) || 0);
      return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
    },
    fmtClock(seconds) {
      const s = Math.max(0, Math.floor(Number(seconds) || 0));
      const h = Math.floor(s / 3600);
      const mm = String(Math.floor((s % 3600) / 60)).padStart(2, '0');
      const ss = String(s % 60).padStart(2, '0');
      return h > 0 ? h + ':' + mm + ':' + ss : mm + ':' + ss;
    },
    fmtBytes(n) {
      const v = Number(n) || 0;
      if (v >= 1e9) return (v / 1e9).toFixed(1) + ' GB';
      if (v >= 1e6) return (v / 1e6).toFixed(1) + ' MB';
      if (v >= 1e3) return Math.floor(v / 1e3) + ' KB';
      return v + ' B';
    },
  };
  window.KestroFmt = fmt;

  const tr = (s, vars) => (typeof window.t === 'function' ? window.t(s, vars) : s.replace(/\{(\w+)\}/g, (m, k) => (vars && vars[k] != null ? String(vars[k]) : m)));

  // The page services: the page script of app.html may offer its own refresh, toast and
  // showTab; without them these stand-ins do the same through the command bridge.
  const page = {
    t: tr,
    invoke(name, args) {
      const shell = window.kestroShell;
      if (!shell || typeof shell.invoke !== 'function') return Promise.reject('The command bridge is not available');
      return shell.invoke(name, args === undefined ? {} : args);
    },
    lastState: null,
    async refresh() {
      if (typeof window.refresh === 'function' && window.refresh !== page.refresh) return window.refresh();
      try {
        const state = await page.invoke('get_state');
        page.lastState = state;
        registry.renderAll(state);
      } catch (e) {
        console.error('get_state failed', e);
      }
    },
    state() {
      return window.lastState || page.lastState;
    },
    toast(text, kind, action) {
      if (typeof window.toast === 'function' && window.toast !== page.toast) return window.toast(text, kind, action);
      const box = document.getElementById('toasts');
      if (!box) return;
      const el = document.createElement('div');
      const tone = kind === 'good' ? 'is-good' : kind === 'bad' ? 'is-bad' : 'is-info';
      el.className = 'ks-toast ' + tone;
      el.innerHTML = '<span class="ks-status-dot"></span><span>' + fmt.esc(text) + '</span>';
      if (action) {
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'link';
        b.textContent = action.label;
        b.addEventListener('click', () => {
          action.run();
          el.remove();
        });
        el.appendChild(b);
      }
      box.appendChild(el);
      setTimeout(() => el.remove(), action ? 12000 : 5000);
    },
    showTab(name) {
      if (typeof window.showTab === 'function') return window.showTab(name);
      const id = name === 'host' ? 'hostPage' : name === 'connect' ? 'connectPage' : name === 'settings' ? 'settingsPage' : name;
      document.querySelectorAll('.page').forEach((p) => p.classList.toggle('is-on', p.id === id));
      const tab = registry.tabs[name];
      if (tab && typeof tab.show === 'function') tab.show();
    },
    // The page shown now ("hostPage", "connectPage", ...).
    shownPage() {
      const on = document.querySelector('.page.is-on');
      return on ? on.id : '';
    },
    icon(id, extra) {
      return '<svg class="ks-icon' + (extra ? ' ' + extra : '') + '" aria-hidden="true"><use href="#' + id + '"/></svg>';
    },
    // A switch: a label with a switch-role checkbox and its caption.
    toggle(id, caption, attrs) {
      return '<label class="ks-toggle"><input type="checkbox" role="switch" id="' + id + '"' + (attrs || '') + '><span class="ks-switch"></span>' +
        (caption ? '<span>' + fmt.esc(caption) + '</span>' : '') + '</label>';
    },
    // Puts a block into a page container once: the container of app.html, or a new one.
    mount(containerId, probeId, html) {
      if (document.getElementById(probeId)) return document.getElementById(containerId);
      let box = document.getElementById(containerId);
      if (!box) {
        box = document.createElement('section');
        box.id = containerId;
        box.className = 'page';
        document.body.appendChild(box);
      }
      let body = box.querySelector('.page-body');
      if (!body) {
        body = document.createElement('div');
        body.className = 'page-body';
        box.appendChild(body);
      }
      body.insertAdjacentHTML('beforeend', html);
      return box;
    },
    // A dialog overlay, appended to the body unless the page already has it.
    mountDialog(id, html) {
      if (document.getElementById(id)) return document.getElementById(id);
      document.body.insertAdjacentHTML('beforeend', html);
      return document.getElementById(id);
    },
  };
  window.KestroPage = page;
})();
