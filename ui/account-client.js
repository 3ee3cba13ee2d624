// The account API's HTTP client, shared by the main window page and the browser page. It
// defines one global, kestroAccountClient: apiBase (the API's host from a signalling URL) and
// create, which makes a client bound to one page. Each call is a JSON request to
// base + "/api/account" + path; a failure is an Error with the text to show and the server's
// `verify` flag (true when the e-mail is not yet confirmed).
(function () {
  'use strict';
  const GENERIC = 'Something went wrong. Try again.';

  // The API lives on the signalling server's host: ws(s)://host/ws -> http(s)://host.
  function apiBase(server) {
    return String(server).replace(/^ws/i, 'http').replace(/\/ws\/?$/i, '');
  }

  // options: base() the API's host ('' for the page's own), token() the held token or null,
  // label the device name a sign-in is given, unreachable the text of a network failure,
  // translate(text) for the texts of this client, refused() when the server refuses the token.
  function create({ base, token, label, unreachable, translate = (text) => text, refused = () => {} }) {
    async function call(path, body, auth = true) {
      const headers = { 'Content-Type': 'application/json' };
      const held = auth ? token() : null;
      if (held) headers.Authorization = 'Bearer ' + held;
      let res;
      try {
        res = await fetch(base() + '/api/account' + path, body === undefined
          ? { headers, cache: 'no-store' }
          : { method: 'POST', headers, body: JSON.stringify(body) });
      } catch (e) {
        throw Object.assign(new Error(translate(unreachable)), { verify: false });
      }
      let answer = {};
      try {
        answer = await res.json();
        if (!answer || typeof answer !== 'object') answer = {};
      } catch (e) {
        answer = {};
      }
      if (res.status === 401 && held) refused();
      if (res.status < 200 || res.status > 299) {
        const text = typeof answer.error === 'string' && answer.error ? answer.error : translate(GENERIC);
        throw Object.assign(new Error(text), { verify: answer.verify === true });
      }
      return answer;
    }
    const id = (v) => encodeURIComponent(String(v));
    return {
      call,
      // Signing in, out and the mailed codes.
      signup: (email, password) => call('/signup', { email, password }, false),
      login: (email, password) => call('/login', { email, password, label }, false),
      // Confirming takes the code and the password the account was made with.
      verify: (email, code, password) => call('/verify', { email, code, password, label }, false),
      sendCode: (email, purpose) => call('/code', { email, purpose }, false),
      reset: (email, code, password) => call('/reset', { email, code, password, label }, false),
      logout: () => call('/logout', {}),
      // The account.
      account: () => call(''),
      history: () => call('/history'),
      changePassword: (current, fresh) => call('/password', { current, new: fresh }),
      deleteAccount: (current) => call('/delete', { current }),
      storeContact: (deviceId, name, group) => call('/contacts', group ? { device_id: deviceId, name, group } : { device_id: deviceId, name }),
      forgetContact: (deviceId) => call('/contacts/' + id(deviceId) + '/delete', {}),
      removeComputer: (deviceId) => call('/computers/' + id(deviceId) + '/delete', {}),
      // The support desk.
      support: () => call('/support'),
      newTicket: (note) => call('/support/tickets', { note }),
      deleteTicket: (code) => call('/support/tickets/' + id(code) + '/delete', {}),
      removeWaiting: (deviceId) => call('/support/waiting/' + id(deviceId) + '/delete', {}),
      changeLink: (name, handle) => call('/support/link', { name, handle }),
    };
  }

  window.kestroAccountClient = { apiBase, create };
})();
