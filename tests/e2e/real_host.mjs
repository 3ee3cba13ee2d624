// The whole host side for end-to-end tests: its own Xvfb, build/kestro-server on a free
// loopback port, build/kestro --host pointed at it (with its own HOME and XDG folders in a
// temporary folder) and the recording X client on the host's display. The device ID and
// one-time password come from the agent's socket, as the desktop program reads them.
// Only node's own modules are used, so page tests of either folder can import this.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { freePort } from '../tools/free_port.mjs';
import { describeSeen, scaled } from '../tools/time_scale.mjs';

// Polls fn until it returns something truthy, within timeout (scaled by the machine's load).
// On time-out the error names what was awaited and what fn returned last.
export async function waitFor(fn, { timeout = 30000, interval = 100, what = 'condition' } = {}) {
  const limit = scaled(timeout);
  const start = Date.now();
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() - start > limit) {
      throw new Error(`timed out after ${Math.round((Date.now() - start) / 1000)} s waiting for ${what}; last seen: ${describeSeen(v)}`);
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

function binaryDir() {
  return process.env.KESTRO_BINARY_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../build');
}

// A child process whose output is kept (time-stamped) for failure messages.
function start(name, file, args, options, log) {
  const child = spawn(file, args, options);
  const t0 = Date.now();
  const keep = (d) => {
    for (const line of String(d).split('\n')) if (line) log.push(`${name} +${Date.now() - t0}ms ${line}`);
  };
  if (child.stderr) child.stderr.on('data', keep);
  child.exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  child.once('error', (e) => log.push(`${name}: ${e.message}`));
  return child;
}

async function stop(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), 8000);
  await child.exited;
  clearTimeout(timer);
}

async function startXvfb(screen, log) {
  let xvfb;
  let text = '';
  // Several servers starting at once can collide on a display number or on the keymap
  // their xkbcomp writes; such a start ends at once and the next try takes another number.
  for (let attempt = 1; ; attempt++) {
    xvfb = start('xvfb', 'Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-noreset', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] }, log);
    text = '';
    xvfb.stdio[3].on('data', (d) => { text += d; });
    await waitFor(() => /\d+\n/.test(text) || xvfb.exitCode !== null || xvfb.signalCode !== null,
      { timeout: 60000, what: 'Xvfb' });
    if (/\d+\n/.test(text) && xvfb.exitCode === null) break;
    await stop(xvfb);
    if (attempt === 3) throw new Error('Xvfb did not start: ' + log.join('\n'));
  }
  const display = ':' + text.trim();
  // No key autorepeat: typed text whose key releases a loaded machine delays must not repeat.
  const xset = spawnSync('xset', ['-display', display, 'r', 'off'], { encoding: 'utf8' });
  if (xset.status !== 0) throw new Error('xset r off failed: ' + xset.stderr);
  return { xvfb, display };
}

// Lines of the agent's socket, parsed; the connection is kept so later events arrive.
function watchAgent(socketPath, events) {
  const sock = net.createConnection(socketPath);
  readline.createInterface({ input: sock }).on('line', (line) => {
    try { events.push(JSON.parse(line)); } catch (e) { /* not JSON: ignored */ }
  });
  sock.on('error', () => {});
  return sock;
}

// Where a fraction of the picture is on a viewer page (fit: the picture is centred in the
// video box).
export async function pagePoint(page, fx, fy) {
  return page.evaluate(([x, y]) => {
    const v = document.getElementById('screen');
    const r = v.getBoundingClientRect();
    const k = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
    const w = v.videoWidth * k;
    const h = v.videoHeight * k;
    return { x: r.left + (r.width - w) / 2 + x * w, y: r.top + (r.height - h) / 2 + y * h };
  }, [fx, fy]);
}

// options: screen ("1280x720x24"), env (extra variables for the agent), animate (true),
// client ({ binary, args }: another X client in the recorder's place, printing the same
// "ready" line), config (host.json values over the defaults).
export async function startRealHost(options = {}) {
  const bin = binaryDir();
  const serverBinary = path.join(bin, 'kestro-server');
  const agentBinary = path.join(bin, 'kestro');
  const recorderBinary = path.join(bin, 'tests', 'e2e', 'x_recorder');
  const client = options.client || { binary: recorderBinary, args: options.animate === false ? [] : ['--animate'] };
  for (const f of [serverBinary, agentBinary, client.binary]) {
    if (!fs.existsSync(f)) throw new Error('not built: ' + f);
  }
  const log = [];
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-host-e2e-'));
  const dirs = {
    root,
    server: path.join(root, 'server'),
    host: path.join(root, 'host'),
    pipe: path.join(root, 'pipe'),
    home: path.join(root, 'home'),
    config: path.join(root, 'home', '.config'),
    data: path.join(root, 'home', '.local', 'share'),
  };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true });
  fs.chmodSync(dirs.server, 0o700);
  fs.chmodSync(dirs.host, 0o700);
  fs.chmodSync(dirs.pipe, 0o755);
  // Without a user-dirs file the received files go to ~/Downloads/Kestro.
  const downloads = path.join(dirs.home, 'Downloads', 'Kestro');

  const h = { dirs, downloads, log, events: [], recorded: [], procs: [] };
  h.close = async () => {
    if (h.agentSocket) h.agentSocket.destroy();
    for (const p of [...h.procs].reverse()) await stop(p);
    fs.rmSync(root, { recursive: true, force: true });
  };
  h.logText = () => log.join('\n');
  try {
    const { xvfb, display } = await startXvfb(options.screen || '1280x720x24', log);
    h.procs.push(xvfb);
    h.display = display;

    const port = await freePort();
    h.base = 'http://127.0.0.1:' + port;
    // The server on the same port and data folder every time, so a restarted one is the same server.
    h.startServer = async () => {
      const server = start('server', serverBinary, ['--listen', '127.0.0.1:' + port, '--data', dirs.server],
        { stdio: ['ignore', 'ignore', 'pipe'] }, log);
      h.procs.push(server);
      h.server = server;
      await waitFor(async () => {
        if (server.exitCode !== null) throw new Error('kestro-server ended: ' + h.logText());
        try { return (await fetch(h.base + '/connect')).ok; } catch (e) { return false; }
      }, { what: 'kestro-server' });
      return server;
    };
    h.killServer = async () => {
      const server = h.server;
      server.kill('SIGKILL');
      await server.exited;
      h.procs.splice(h.procs.indexOf(server), 1);
    };
    await h.startServer();

    // The recording client first, so the screen the host shows is the recorder's window.
    const recorder = start('recorder', client.binary, client.args,
      { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, DISPLAY: display } }, log);
    h.procs.push(recorder);
    readline.createInterface({ input: recorder.stdout }).on('line', (line) => {
      try { h.recorded.push(JSON.parse(line)); } catch (e) { log.push('recorder: ' + line); }
    });
    const ready = await waitFor(() => h.recorded.find((e) => e.type === 'ready') || recorder.exitCode !== null,
      { what: 'the recording client' });
    if (ready === true || ready.type !== 'ready') throw new Error('the recording client did not start: ' + h.logText());
    h.screen = { width: ready.width, height: ready.height };

    fs.writeFileSync(path.join(dirs.host, 'host.json'), JSON.stringify({
      server: 'ws://127.0.0.1:' + port + '/ws',
      fps: 30,
      bitrate_kbps: 4000,
      auto_accept: true,
      unattended: null,
      perms: { input: true, files: true, clipboard: true },
      account_token: null,
      account_trust: true,
      ...(options.config || {}),
    }, null, 2), { mode: 0o600 });
    const env = {
      ...process.env,
      DISPLAY: display,
      HOME: dirs.home,
      XDG_CONFIG_HOME: dirs.config,
      XDG_DATA_HOME: dirs.data,
      KESTRO_PIPE_DIR: dirs.pipe,
      // No login manager here: the agent's own user is the session's, named outright.
      KESTRO_SESSION_UID: String(process.getuid()),
      ...(options.env || {}),
    };
    delete env.XDG_SESSION_ID;
    delete env.KESTRO_DATA_DIR;
    const agent = start('agent', agentBinary, ['--host', dirs.host], { stdio: ['ignore', 'ignore', 'pipe'], env }, log);
    h.procs.push(agent);
    h.agent = agent;

    const socketPath = path.join(dirs.pipe, 'KestroHost-display-' + display.slice(1));
    await waitFor(() => {
      if (agent.exitCode !== null) throw new Error('the host agent ended: ' + h.logText());
      return fs.existsSync(socketPath);
    }, { what: 'the agent socket' });
    h.agentSocket = watchAgent(socketPath, h.events);
    const online = await waitFor(() => h.events.find((e) => e.type === 'online'), { what: 'the host online' });
    h.deviceId = online.device_id;
    h.initialPassword = online.password;
    // The one-time password changes after a session; the latest is the one that works.
    h.password = () => {
      const latest = [...h.events].reverse().find((e) => e.type === 'password' || e.type === 'online');
      return latest.password;
    };
    // The agent's resident memory in KiB, as the kernel counts it.
    h.agentRssKiB = () => {
      const m = /^VmRSS:\s+(\d+) kB$/m.exec(fs.readFileSync('/proc/' + agent.pid + '/status', 'utf8'));
      if (!m) throw new Error('no VmRSS for the agent');
      return Number(m[1]);
    };
    h.hostLog = () => {
      try { return fs.readFileSync(path.join(dirs.host, 'host.log'), 'utf8'); } catch (e) { return ''; }
    };
    // What the host side went through, for a failure message.
    h.story = () => '\n--- host side:\n' + h.logText() + '\n--- host.log:\n' + h.hostLog();
    return h;
  } catch (e) {
    const detail = h.logText();
    await h.close();
    throw new Error(e.message + (detail ? '\n' + detail : ''));
  }
}
