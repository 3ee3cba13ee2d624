// A plain DevTools client for the shell's pages: the shell opens a loopback DevTools port
// (QTWEBENGINE_REMOTE_DEBUGGING, set only by tests); each window is one page target.
import { spawn } from 'node:child_process';
import { freePort } from '../../../tests/tools/free_port.mjs';
import { describeSeen, scaled } from '../../../tests/tools/time_scale.mjs';

export { freePort };

// Polls check until it returns something truthy, within timeoutMs (scaled by the machine's
// load). On time-out the error names what was awaited and what the last check saw (its value
// or its error).
export async function waitFor(what, check, timeoutMs = 60000) {
  const limit = scaled(timeoutMs);
  const start = Date.now();
  let seen = 'nothing yet';
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
      seen = describeSeen(value);
    } catch (e) {
      seen = e.message;
    }
    if (Date.now() - start > limit) {
      throw new Error(`timed out after ${Math.round((Date.now() - start) / 1000)} s waiting for ${what}; last seen: ${seen}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

export class PageClient {
  constructor(ws, target) {
    this.ws = ws;
    this.target = target;
    this.nextId = 1;
    this.pending = new Map();
    ws.addEventListener('message', (e) => {
      const message = JSON.parse(e.data);
      const call = this.pending.get(message.id);
      if (!call) return;
      this.pending.delete(message.id);
      if (message.error) call.reject(new Error(message.error.message));
      else call.resolve(message.result);
    });
    // A window that goes away (closed by the very click being sent) answers nothing more.
    ws.addEventListener('close', () => {
      for (const call of this.pending.values()) call.reject(new Error(`the page went away during ${call.what}`));
      this.pending.clear();
    });
  }
  static async connect(target) {
    const ws = new WebSocket(target.webSocketDebuggerUrl);
    await new Promise((resolve, reject) => {
      ws.addEventListener('open', resolve, { once: true });
      ws.addEventListener('error', () => reject(new Error('cannot reach ' + target.webSocketDebuggerUrl)), { once: true });
    });
    return new PageClient(ws, target);
  }
  send(method, params = {}) {
    return new Promise((resolve, reject) => {
      if (this.ws.readyState > 1) return reject(new Error(`the page went away before ${method}`));
      const id = this.nextId++;
      const what = method + (params.expression ? ' ' + params.expression.slice(0, 80) : '');
      this.pending.set(id, { resolve, reject, what });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }
  // Evaluates an expression (awaiting a promise); throws with the page's exception text.
  async evaluate(expression) {
    const result = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (result.exceptionDetails) {
      const ex = result.exceptionDetails.exception;
      throw new Error(ex ? (ex.value !== undefined ? String(ex.value) : ex.description) : result.exceptionDetails.text);
    }
    return result.result.value;
  }
  // Runs an expression that ends this page (closes its window or the program). The page may
  // go away before its answer arrives, which on a loaded machine it often does: that counts
  // as done. The caller then waits for the state the close leads to.
  async evaluateEndingPage(expression) {
    try {
      await this.evaluate(expression);
    } catch (e) {
      if (!/the page went away/.test(e.message)) throw e;
    }
  }
  // The outcome of a promise as {ok, value} or {ok: false, error}, never throwing.
  async settle(expression) {
    return this.evaluate(
      `(async () => { try { return { ok: true, value: await (${expression}) }; } catch (e) { return { ok: false, error: String(e) }; } })()`,
    );
  }
  close() {
    this.ws.close();
  }
}

// A shell program started with its DevTools port; windows are found by their label.
export class ShellProcess {
  static async start(program, args = [], env = {}) {
    const port = await freePort();
    const fullEnv = {
      ...process.env,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      QT_QPA_PLATFORM: 'xcb',
      ...env,
    };
    // A variable given as null is left out.
    for (const [key, value] of Object.entries(fullEnv)) if (value === null) delete fullEnv[key];
    const child = spawn(program, args, {
      env: fullEnv,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const shell = new ShellProcess(child, port);
    child.stdout.on('data', (d) => (shell.output += d));
    child.stderr.on('data', (d) => (shell.output += d));
    child.on('exit', (code, signal) => (shell.exited = { code, signal }));
    return shell;
  }
  constructor(child, port) {
    this.child = child;
    this.port = port;
    this.output = '';
    this.exited = null;
    this.clients = new Map();
  }
  async targets() {
    const response = await fetch(`http://127.0.0.1:${this.port}/json/list`);
    return (await response.json()).filter((t) => t.type === 'page');
  }
  // The window labelled label, once its page API is up.
  async window(label, timeoutMs = 60000) {
    return waitFor(`the window ${label}`, async () => {
      if (this.exited) throw new Error(`the shell exited (${JSON.stringify(this.exited)}): ${this.output}`);
      for (const target of await this.targets()) {
        let client = this.clients.get(target.id);
        if (!client) {
          client = await PageClient.connect(target);
          this.clients.set(target.id, client);
        }
        const found = await client
          .evaluate('window.__kestroWindowLabel === undefined ? null : window.__kestroWindowLabel')
          .catch(() => null);
        if (found === label && (await client.evaluate('!!window.kestroShell'))) return client;
      }
      return null;
    }, timeoutMs);
  }
  async stop() {
    for (const client of this.clients.values()) client.close();
    if (this.exited) return this.exited;
    this.child.kill('SIGTERM');
    await waitFor('the shell to exit', () => this.exited, 20000).catch(() => this.child.kill('SIGKILL'));
    return this.exited;
  }
  async exit() {
    return waitFor('the shell to exit', () => this.exited, 60000);
  }
}
