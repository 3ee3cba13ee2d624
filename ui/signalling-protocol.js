// The signalling protocol as the pages see it: the JSON messages on the server's /ws
// socket, named by their "type". It defines one global, kestroSignalling, frozen: for each
// direction (to_server: what hosts and viewers send; to_host, to_viewer: what the server
// sends them) each message type with the names of its members, "type" aside. The records
// of core/signalling are the same table; signalling_tests checks that the two agree, so
// the table's literal stays plain JSON.
(function () {
  'use strict';
  const table = {
    "to_server": {
      "register": ["device_id", "device_key", "name", "version"],
      "account": ["token"],
      "support": ["code", "note"],
      "offer": ["sid", "sdp"],
      "ice": ["sid", "candidate"],
      "reject": ["sid", "reason"],
      "end": ["sid", "reason"],
      "connect": ["device_id", "password", "token", "client"],
      "answer": ["sdp"],
      "presence": ["ids"],
      "ping": []
    },
    "to_host": {
      "registered": ["ice_servers", "account"],
      "account": ["email", "error"],
      "support": ["supporter", "error"],
      "update_now": [],
      "error": ["message"],
      "connect": ["sid", "from", "ice_servers", "account", "support", "password"],
      "answer": ["sid", "sdp"],
      "ice": ["sid", "candidate"],
      "end": ["sid"]
    },
    "to_viewer": {
      "pending": [],
      "offer": ["sdp", "ice_servers"],
      "ice": ["candidate"],
      "reject": ["reason"],
      "end": ["reason"],
      "error": ["message"],
      "presence": ["online"]
    }
  };

  function freeze(value) {
    if (value && typeof value === 'object') {
      for (const inner of Object.values(value)) freeze(inner);
      Object.freeze(value);
    }
    return value;
  }

  window.kestroSignalling = freeze(table);
})();
