// The service's agent follows seat0's active session inside one process: kestro --service
// (as root) with logind played by python-dbusmock and two Xvfb servers that insist on their
// own cookies, each showing the recording client in a colour of its own at a size of its
// own. One viewer in chromium stays connected while the seat moves to the other display (the
// display manager's greeter) and back: its frames come from the display in front, its clicks
// land there, and file work is refused while nobody is signed in in front.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { openViewer } from './browser_viewer.mjs';
import { waitFor } from './real_host.mjs';
import { freePort } from '../tools/free_port.mjs';

const bin = process.env.KESTRO_BINARY_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../build');
const here = path.dirname(new URL(import.meta.url).pathname);
const NOBODY = 65534;

function start(name, file, args, options, log) {
  const child = spawn(file, args, options);
  const t0 = Date.now();
  const keep = (d) => { for (const line of String(d).split('\n')) if (line) log.push(`${name} +${Date.now() - t0}ms ${line}`); };
  if (child.stderr) child.stderr.on('data', keep);
  child.exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  child.once('error', (e) => log.push(`${name}: ${e.message}`));
  return child;
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  if (child.stdin) child.stdin.end();
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 8000);
  await child.exited;
  clearTimeout(timer);
}

// An Xvfb that asks for the cookie of its -auth file, as a display manager's X server does,
// with the recording client on it painted in colour.
async function startDisplay(folder, screen, colour, procs, log) {
  const auth = path.join(folder, 'auth-' + colour);
  const cookie = crypto.randomBytes(16).toString('hex');
  for (let attempt = 0; attempt < 20; attempt++) {
    const n = 100 + Math.floor(Math.random() * 800);
    if (fs.existsSync(`/tmp/.X${n}-lock`) || fs.existsSync(`/tmp/.X11-unix/X${n}`)) continue;
    fs.writeFileSync(auth, '');
    const added = spawnSync('xauth', ['-q', '-f', auth, 'add', `:${n}`, 'MIT-MAGIC-COOKIE-1', cookie], { encoding: 'utf8' });
    if (added.status !== 0) throw new Error('xauth failed: ' + added.stderr);
    const xvfb = start('xvfb' + n, 'Xvfb', [`:${n}`, '-auth', auth, '-nolisten', 'tcp', '-noreset', '-screen', '0', screen],
      { stdio: ['ignore', 'ignore', 'pipe'] }, log);
    await waitFor(() => fs.existsSync(`/tmp/.X11-unix/X${n}`) || xvfb.exitCode !== null, { what: 'Xvfb :' + n, timeout: 20000 });
    if (xvfb.exitCode !== null) continue;
    procs.push(xvfb);
    const env = { ...process.env, DISPLAY: `:${n}`, XAUTHORITY: auth };
    const recorded = [];
    const recorder = start('recorder' + n, path.join(bin, 'tests', 'e2e', 'x_recorder'), ['--animate', '--background=' + colour],
      { stdio: ['pipe', 'pipe', 'pipe'], env }, log);
    procs.push(recorder);
    readline.createInterface({ input: recorder.stdout }).on('line', (line) => {
      try { recorded.push(JSON.parse(line)); } catch (e) { log.push('recorder: ' + line); }
    });
    await waitFor(() => recorded.some((e) => e.type === 'ready') || recorder.exitCode !== null, { what: 'the recorder on :' + n });
    if (recorder.exitCode !== null) throw new Error('the recorder did not start');
    const rgb = [0, 8, 16].map((s) => (parseInt(colour, 16) >> (16 - s)) & 0xff);
    return { display: `:${n}`, auth, recorded, rgb, size: screen.split('x').slice(0, 2).map(Number) };
  }
  throw new Error('no Xvfb could be started');
}

// A line-driven logind (logind_mock.py): add sessions, switch seat0's active one.
async function startLogind(procs, log) {
  const mock = start('logind', '/usr/bin/python3', [path.join(here, 'logind_mock.py')], { stdio: ['pipe', 'pipe', 'pipe'] }, log);
  procs.push(mock);
  const answers = [];
  readline.createInterface({ input: mock.stdout }).on('line', (line) => answers.push(JSON.parse(line)));
  const first = await waitFor(() => answers[0] || mock.exitCode !== null, { what: 'the private system bus' });
  if (first === true) throw new Error('logind_mock ended');
  const ask = async (command) => {
    const at = answers.length;
    mock.stdin.write(JSON.stringify(command) + '\n');
    const answer = await waitFor(() => answers[at], { what: 'logind_mock\'s answer to ' + JSON.stringify(command) });
    if (answer.error) throw new Error('logind_mock: ' + answer.error);
  };
  return { bus: first.bus, ask };
}

// What the page shows: the picture's size and the colour at its centre.
async function shown(page) {
  return page.evaluate(() => {
    const v = document.getElementById('screen');
    if (!v || !v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    const d = g.getImageData(Math.floor(c.width / 2), Math.floor(c.height * 0.6), 1, 1).data;
    return { size: [v.videoWidth, v.videoHeight], rgb: [d[0], d[1], d[2]] };
  });
}

const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 40);

test('one viewer stays connected while the agent follows seat0 to another display and back', async () => {
  const log = [];
  const procs = [];
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-follow-e2e-'));
  fs.chmodSync(root, 0o755);
  let viewer;
  let link;
  const serviceRoot = path.join(root, 'root');
  const data = path.join(serviceRoot, 'var/lib/kestro');
  const runDir = path.join(serviceRoot, 'run/kestro');
  const file = (name) => { try { return fs.readFileSync(path.join(data, name), 'utf8'); } catch (e) { return ''; } };
  const story = () => '\n--- processes:\n' + log.join('\n') + '\n--- service.log:\n' + file('service.log') + '\n--- host.log:\n' + file('host.log');
  try {
    const authDir = path.join(root, 'auth');
    fs.mkdirSync(authDir, { mode: 0o700 });
    const one = await startDisplay(authDir, '800x600x24', '2060c0', procs, log);
    const two = await startDisplay(authDir, '1024x768x24', 'c06020', procs, log);
    const logind = await startLogind(procs, log);
    await logind.ask({ add: ['c1', NOBODY, 'nobody', 'x11', one.display, 'user'] });
    await logind.ask({ add: ['c2', NOBODY, 'nobody', 'x11', two.display, 'greeter'] });
    await logind.ask({ activate: 'c1' });

    const port = await freePort();
    const base = 'http://127.0.0.1:' + port;
    fs.mkdirSync(path.join(root, 'server'), { mode: 0o700 });
    procs.push(start('server', path.join(bin, 'kestro-server'), ['--listen', '127.0.0.1:' + port, '--data', path.join(root, 'server')],
      { stdio: ['ignore', 'ignore', 'pipe'] }, log));
    await waitFor(async () => { try { return (await fetch(base + '/connect')).ok; } catch (e) { return false; } }, { what: 'kestro-server' });

    fs.mkdirSync(data, { recursive: true, mode: 0o700 });
    fs.mkdirSync(path.join(serviceRoot, 'opt/kestro'), { recursive: true });
    fs.writeFileSync(path.join(data, 'host.json'), JSON.stringify({
      server: `ws://127.0.0.1:${port}/ws`, fps: 30, bitrate_kbps: 4000, auto_accept: true, unattended: null,
      perms: { input: true, files: true, clipboard: true }, account_token: null, account_trust: true,
    }));
    const env = { ...process.env, KESTRO_SERVICE_ROOT: serviceRoot, KESTRO_UPDATE_FEED: 'https://127.0.0.1:9/latest.json',
      DBUS_SYSTEM_BUS_ADDRESS: logind.bus };
    for (const k of ['DISPLAY', 'XAUTHORITY', 'XDG_SESSION_ID', 'KESTRO_DATA_DIR', 'KESTRO_PIPE_DIR', 'NOTIFY_SOCKET']) delete env[k];
    procs.push(start('service', path.join(bin, 'kestro'), ['--service'], { stdio: ['ignore', 'ignore', 'pipe'], env }, log));

    // The agent's events, as root reads them from its socket.
    const events = [];
    const socketPath = path.join(runDir, 'KestroHost-c1');
    await waitFor(() => fs.existsSync(socketPath), { what: 'the agent socket', timeout: 60000 });
    link = await waitFor(() => new Promise((resolve) => {
      const s = net.createConnection(socketPath);
      s.once('connect', () => resolve(s));
      s.once('error', () => resolve(null));
    }), { what: 'the agent listening' });
    readline.createInterface({ input: link }).on('line', (line) => { try { events.push(JSON.parse(line)); } catch (e) { /* not JSON */ } });
    const online = await waitFor(() => events.find((e) => e.type === 'online'), { what: 'the agent online', timeout: 60000 });
    const agentPid = () => fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).find((p) => {
      try { return fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0')[1] === '--host'
        && fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').includes(data); } catch (e) { return false; }
    });
    const pid = agentPid();

    viewer = await openViewer({ base, deviceId: online.device_id, password: () => online.password });
    const page = viewer.page;
    await page.evaluate(() => { window.__pc = kestroViewerSession.pc; });
    const showing = (d) => async () => { const s = await shown(page); return s && s.size[0] === d.size[0] && s.size[1] === d.size[1] && near(s.rgb, d.rgb) ? s : false; };
    const samePeer = () => page.evaluate(() => kestroViewerSession.pc === window.__pc && window.__pc.connectionState === 'connected');
    const clickLands = async (d, what) => {
      const from = d.recorded.length;
      const p = await viewer.pagePoint(0.5, 0.5);
      await waitFor(async () => {
        await page.mouse.click(p.x, p.y);
        return d.recorded.slice(from).some((e) => e.type === 'button' && e.press);
      }, { what, interval: 1500, timeout: 30000 });
      const press = d.recorded.slice(from).find((e) => e.type === 'button' && e.press);
      assert.ok(Math.abs(press.x - (d.size[0] - 1) / 2) <= 4 && Math.abs(press.y - (d.size[1] - 1) / 2) <= 4, JSON.stringify(press));
    };

    // The answer of the host's files channel to a listing: the listing, or the refusal.
    const listing = () => page.evaluate(() => new Promise((resolve) => {
      const dc = kestroViewerSession.fdc;
      if (!dc || dc.readyState !== 'open') { resolve(null); return; }
      const timer = setTimeout(() => resolve(null), 15000);
      const on = (ev) => {
        if (typeof ev.data !== 'string') return;
        const m = JSON.parse(ev.data);
        if (m.t !== 'ls' && m.t !== 'cancel') return;
        dc.removeEventListener('message', on);
        clearTimeout(timer);
        resolve({ t: m.t, reason: m.reason });
      };
      dc.addEventListener('message', on);
      dc.send(JSON.stringify({ t: 'ls', path: '/' }));
    }));

    await waitFor(showing(one), { what: 'the first display (800x600, blue)', timeout: 60000 });
    await clickLands(one, 'a click on the first display');
    assert.equal((await waitFor(listing, { what: 'a listing as the user of c1' })).t, 'ls');

    // The display manager's greeter on the other display takes the seat.
    await logind.ask({ activate: 'c2' });
    await waitFor(showing(two), { what: 'the second display (1024x768, orange)', timeout: 60000 });
    assert.ok(await samePeer(), 'the viewer kept its peer connection');
    const firstBefore = one.recorded.length;
    await clickLands(two, 'a click on the second display');
    assert.equal(one.recorded.slice(firstBefore).filter((e) => e.type === 'button').length, 0, 'nothing reached the first display');
    await waitFor(() => /following session c2 on display/.test(file('host.log')), { what: 'the agent\'s following line' });
    // Nobody is signed in at a greeter: no file work, never with the agent's root rights.
    const refused = await waitFor(listing, { what: 'the listing\'s answer at the greeter' });
    assert.equal(refused.t, 'cancel', JSON.stringify(refused));
    assert.match(refused.reason, /^File transfer is off: the user signed in to this computer is not known/);

    // And back.
    await logind.ask({ activate: 'c1' });
    await waitFor(showing(one), { what: 'the first display again', timeout: 60000 });
    await clickLands(one, 'a click on the first display again');
    assert.equal((await waitFor(listing, { what: 'a listing as the user of c1 again' })).t, 'ls');
    assert.ok(await samePeer(), 'the viewer kept its peer connection');
    assert.equal(await viewer.status(), 'Connected');
    assert.equal(agentPid(), pid, 'the same agent throughout');
    assert.ok(!events.some((e) => e.type === 'session_ended'), JSON.stringify(events.map((e) => e.type)));
    assert.match(file('service.log'), /session c2 is now the active one of seat0: the agent of session c1 follows it/);
  } catch (e) {
    e.message += story();
    throw e;
  } finally {
    if (viewer) await viewer.close();
    if (link) link.destroy();
    for (const p of [...procs].reverse()) {
      if (p.stdin) p.stdin.end();
      await stop(p);
    }
    fs.rmSync(root, { recursive: true, force: true });
  }
});
