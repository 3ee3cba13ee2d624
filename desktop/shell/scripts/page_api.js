// The shell's page API: window.kestroShell, defined before the page's own scripts.
// Calls travel over the Qt WebChannel transport to the window's native bridge; every call
// returns a promise that is resolved with the reply or rejected with the error text.
(function () {
  'use strict';
  if (window.kestroShell) return;

  const pending = new Map();
  const listeners = new Map(); // event name -> Map(id -> handler)
  const queued = [];
  let nextId = 1;
  let bridge = null;

  // Base64 through a table into ASCII bytes, decoded to a string at once: many times
  // faster than String.fromCharCode and btoa for the megabytes a received file brings.
  const B64 = new TextEncoder().encode('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/');
  const ascii = new TextDecoder('ascii');
  function toBase64(bytes) {
    const n = bytes.length;
    const out = new Uint8Array(Math.ceil(n / 3) * 4);
    let o = 0;
    let i = 0;
    for (const whole = n - (n % 3); i < whole; i += 3) {
      const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      out[o++] = B64[v >> 18];
      out[o++] = B64[(v >> 12) & 63];
      out[o++] = B64[(v >> 6) & 63];
      out[o++] = B64[v & 63];
    }
    if (i < n) {
      const v = (bytes[i] << 16) | (i + 1 < n ? bytes[i + 1] << 8 : 0);
      out[o++] = B64[v >> 18];
      out[o++] = B64[(v >> 12) & 63];
      out[o++] = i + 1 < n ? B64[(v >> 6) & 63] : 61;
      out[o++] = 61;
    }
    return ascii.decode(out);
  }
  function fromBase64(text) {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  }
  function rawBytes(value) {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }

  function send(kind, name, args, options) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      const raw = rawBytes(args);
      const message = [
        id,
        kind,
        String(name),
        raw ? '' : JSON.stringify(args === undefined ? {} : args),
        raw ? toBase64(raw) : '',
        raw !== null,
        JSON.stringify((options && options.headers) || {}),
      ];
      if (bridge) bridge.call.apply(bridge, message);
      else queued.push(message);
    });
  }

  function onReply(id, ok, body, binary) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (!ok) {
      call.reject(body);
      return;
    }
    if (binary) {
      call.resolve(fromBase64(body));
      return;
    }
    let value = null;
    try {
      value = body === '' ? null : JSON.parse(body);
    } catch (e) {
      value = body;
    }
    call.resolve(value);
  }

  function onEvent(name, payload, source) {
    const handlers = listeners.get(name);
    if (!handlers) return;
    let value = null;
    try {
      value = payload === '' ? null : JSON.parse(payload);
    } catch (e) {
      value = payload;
    }
    for (const handler of Array.from(handlers.values())) {
      try {
        handler({ event: name, payload: value, windowLabel: source });
      } catch (e) {
        console.error(e);
      }
    }
  }

  function service(name, operation, args) {
    return send('service', name + ':' + operation, args || {});
  }

  let nextListener = 1;
  async function listen(event, handler) {
    event = String(event);
    await service('event', 'listen', { event });
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => unlisten(event, id);
  }
  function unlisten(event, id) {
    const handlers = listeners.get(event);
    if (!handlers || !handlers.delete(id)) return Promise.resolve();
    if (handlers.size) return Promise.resolve();
    listeners.delete(event);
    return service('event', 'unlisten', { event });
  }

  const label = window.__kestroWindowLabel || '';
  const win = { label };
  const windowOperations = {
    close: 'close', hide: 'hide', show: 'show', minimize: 'minimize', maximize: 'maximize',
    unmaximize: 'unmaximize', unminimize: 'unminimize', toggleMaximize: 'toggle_maximize',
    setFocus: 'set_focus', startDragging: 'start_dragging',
    isMaximized: 'is_maximized', isMinimized: 'is_minimized', isFullscreen: 'is_fullscreen',
    isFocused: 'is_focused', isVisible: 'is_visible', isDecorated: 'is_decorated',
    isResizable: 'is_resizable', isMaximizable: 'is_maximizable', isMinimizable: 'is_minimizable',
    isClosable: 'is_closable', isEnabled: 'is_enabled', isAlwaysOnTop: 'is_always_on_top',
    title: 'title', scaleFactor: 'scale_factor', innerPosition: 'inner_position',
    outerPosition: 'outer_position', innerSize: 'inner_size', outerSize: 'outer_size',
    currentMonitor: 'current_monitor', primaryMonitor: 'primary_monitor',
    availableMonitors: 'available_monitors', cursorPosition: 'cursor_position', theme: 'theme',
  };
  for (const [method, operation] of Object.entries(windowOperations)) {
    win[method] = () => service('window', operation, {});
  }
  win.setFullscreen = (fullscreen) => service('window', 'set_fullscreen', { fullscreen: !!fullscreen });
  // Positions and sizes are physical pixels.
  win.setPosition = (x, y) => service('window', 'set_position', { x, y });
  win.setSize = (width, height) => service('window', 'set_size', { width, height });
  win.monitorFromPoint = (x, y) => service('window', 'monitor_from_point', { x, y });
  win.allWindows = () => service('window', 'all_windows', {});
  // Every move of the window, with its new outer position in physical pixels.
  win.onMoved = (handler) => listen('window-moved', (e) => handler(e.payload));
  // File drag and drop on the window, with the files' paths.
  win.onDragDropEvent = async (handler) => {
    const offs = await Promise.all(
      ['drag-enter', 'drag-over', 'drag-leave', 'drop'].map((type) =>
        listen(type, (e) => handler({ type, ...(e.payload || {}) })),
      ),
    );
    return () => offs.forEach((off) => off());
  };

  // Double click on an element with data-kestro-drag-region toggles maximise; a press starts
  // moving the window. Controls inside a drag region (tabs, window buttons, fields) stay
  // controls.
  const CONTROLS = 'button, input, select, textarea, a[href], label, summary, [role="button"], [contenteditable="true"]';
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('[data-kestro-drag-region]');
    if (!region) return;
    const control = e.target.closest(CONTROLS);
    if (control && region.contains(control)) return;
    if (e.detail === 2) service('window', 'drag_region_toggle_maximize', {}).catch(() => {});
    else service('window', 'start_dragging', {}).catch(() => {});
  });

  window.kestroShell = Object.freeze({
    invoke: (name, args, options) => send('command', name, args, options),
    listen,
    emit: (event, payload) => service('event', 'emit', { event: String(event), payload: payload === undefined ? null : payload }),
    emitTo: (target, event, payload) =>
      service('event', 'emit_to', { target: String(target), event: String(event), payload: payload === undefined ? null : payload }),
    window: win,
    app: {
      name: () => service('app', 'name'),
      version: () => service('app', 'version'),
      identifier: () => service('app', 'identifier'),
      shellVersion: () => service('app', 'shell_version'),
    },
    services: {},
    _service: service,
  });

  function attach() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) return false;
    new QWebChannel(qt.webChannelTransport, (channel) => {
      bridge = channel.objects.kestro;
      bridge.reply.connect(onReply);
      bridge.pageEvent.connect(onEvent);
      for (const message of queued.splice(0)) bridge.call.apply(bridge, message);
    });
    return true;
  }
  if (!attach()) {
    // The transport can appear a moment after the document is created.
    const timer = setInterval(() => attach() && clearInterval(timer), 10);
  }
})();
