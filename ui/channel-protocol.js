// The data channels' protocol as the pages see it: the JSON messages of the control
// channel "input" and the file channel "files", named by their "t" (the files channel's
// binary messages, the file bytes, stay raw). It defines one global, kestroChannels,
// frozen: for each channel and direction (to_host: what the viewer sends, to_viewer: what
// the host sends) each message type with the names of its members, "t" aside. The
// records of core/channels are the same table; channels_tests checks that the two agree,
// so the table's literal stays plain JSON.
(function () {
  'use strict';
  const table = {
    "input": {
      "to_host": {
        "move": ["x", "y"],
        "down": ["b", "x", "y"],
        "up": ["b", "x", "y"],
        "wheel": ["d", "h"],
        "key": ["code", "down"],
        "text": ["s"],
        "sys": ["a"],
        "quality": ["mode"],
        "clip": ["text", "part", "parts"],
        "chat": ["text"],
        "monitor": ["index"],
        "monitors?": []
      },
      "to_viewer": {
        "perms": ["input", "files", "clipboard"],
        "monitors": ["list", "current"],
        "cursor_shape": ["id", "png", "w", "h", "hx", "hy"],
        "cursor": ["x", "y", "visible", "id"],
        "clip": ["text", "part", "parts"],
        "clipfiles": ["files"],
        "chat": ["text"],
        "sys": ["a", "ok", "error", "unavailable"],
        "input": ["type", "ok", "error"]
      }
    },
    "files": {
      "to_host": {
        "begin": ["name", "size", "dir", "clip"],
        "end": [],
        "cancel": ["reason"],
        "ls": ["path"],
        "get": ["path"]
      },
      "to_viewer": {
        "begin": ["name", "size"],
        "end": [],
        "cancel": ["reason"],
        "ls": ["path", "parent", "entries", "error", "part", "parts"]
      }
    }
  };

  function freeze(value) {
    if (value && typeof value === 'object') {
      for (const inner of Object.values(value)) freeze(inner);
      Object.freeze(value);
    }
    return value;
  }

  window.kestroChannels = freeze(table);
})();
