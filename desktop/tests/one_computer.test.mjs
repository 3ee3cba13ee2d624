// One computer as a user meets it, inside a network namespace with nothing but loopback:
// the update check goes to the configured server (or the feed the settings name) and to
// nothing else; a second start of the program hands over to the first; the desktop joined
// to the agent a user runs (scripts/run.sh --desktop) shows that agent's ID and keeps no
// identity of its own.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { ShellProcess, freePort, waitFor } from './support/devtools.mjs';

const binaryDir = process.env.KESTRO_BINARY_DIR;
const sourceDir = process.env.KESTRO_SOURCE_DIR;
const kestro = path.join(binaryDir, 'kestro');
const stops = [];

after(async () => {
  for (const stop of stops.reverse()) await stop().catch(() => {});
});

function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `kestro-${name}-`));
}

function settingsDir(server, extra = {}) {
  const dir = tempDir('desktop');
  const settings = {
    server, fps: 30, bitrate_kbps: 8000, unattended: null, auto_accept: false, theme: 'system',
    perms: { input: true, files: true, clipboard: true }, host_bar: false, account: null, account_link: true,
    account_trust: true, language: 'system', admin_mode: false, ...extra,
  };
  fs.writeFileSync(path.join(dir, 'settings.json'), JSON.stringify(settings, null, 2));
  return dir;
}

function homeEnv() {
  const home = tempDir('home');
  return {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    KESTRO_SERVICE_ROOT: home,
  };
}

async function startDesktop(dir, { args = [], env = {} } = {}) {
  const p = await ShellProcess.start(kestro, args, { KESTRO_DATA_DIR: dir, ...homeEnv(), ...env });
  p.dataDir = dir;
  stops.push(() => p.stop());
  return p;
}

// kestro-server on a free loopback port, its downloads folder holding the feed.
async function startServer(feedVersion = '0.13.0') {
  const port = await freePort();
  const data = tempDir('server');
  const downloads = path.join(data, 'downloads');
  fs.mkdirSync(downloads);
  fs.writeFileSync(path.join(downloads, 'latest.json'), JSON.stringify({ version: feedVersion, platforms: {} }));
  const child = spawn(path.join(binaryDir, 'kestro-server'), ['--listen', `127.0.0.1:${port}`, '--data', data, '--downloads', downloads],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  stops.push(async () => { child.kill('SIGTERM'); });
  await waitFor('the server to answer', async () => (await fetch(`http://127.0.0.1:${port}/downloads/latest.json`)).ok);
  return { port, url: `ws://127.0.0.1:${port}/ws`, output: () => output };
}

const state = (main) => main.evaluate(`kestroShell.invoke('get_state', {})`);

test('the update check asks the configured server, or the feed of the settings, and nothing else', async (t) => {
  const server = await startServer();
  // As root the web engine must come up without being told how (its sandbox refuses root).
  const asRoot = process.getuid() === 0;
  const desktop = await startDesktop(settingsDir(server.url), { env: asRoot ? { QTWEBENGINE_DISABLE_SANDBOX: null } : {} });
  const main = await desktop.window('main');
  // The periodic check, 10 s after the start, finds the running version on the server.
  await waitFor('the first check', async () => (await state(main)).update_status === 'Up to date');
  assert.equal(await main.evaluate(`kestroShell.invoke('check_for_updates', {})`), false);
  if (asRoot) assert.match(fs.readFileSync(path.join(desktop.dataDir, 'kestro.log'), 'utf8'), /running as root: the web engine runs without its sandbox/);
  await desktop.stop();

  // A feed named in the settings is asked instead of the server.
  const asked = [];
  const feed = http.createServer((req, res) => {
    asked.push(req.url);
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify({ version: '0.13.0' }));
  });
  await new Promise((r) => feed.listen(0, '127.0.0.1', r));
  stops.push(async () => feed.close());
  const feedUrl = `http://127.0.0.1:${feed.address().port}/feed.json`;
  const named = await startDesktop(settingsDir(server.url, { update_feed: feedUrl }));
  const namedMain = await named.window('main');
  assert.equal(await namedMain.evaluate(`kestroShell.invoke('check_for_updates', {})`), false);
  assert.deepEqual(asked.slice(0, 1), ['/feed.json']);
  // A plain-http feed on another machine is refused before anything is sent.
  await named.stop();
  const remote = await startDesktop(settingsDir('ws://192.0.2.1:8080/ws'));
  const remoteMain = await remote.window('main');
  const outcome = await remoteMain.settle(`kestroShell.invoke('check_for_updates', {})`);
  assert.equal(outcome.ok, false);
  assert.match((await state(remoteMain)).update_status, /^Update check failed: /);
  t.diagnostic(`a plain-http feed elsewhere: ${outcome.error}`);
});

function visibleWindows(pid) {
  const r = spawnSync('xdotool', ['search', '--all', '--onlyvisible', '--pid', String(pid), '--name', '^Kestro$'], { encoding: 'utf8' });
  return r.stdout.trim().split('\n').filter(Boolean);
}

test('a second start of the same folder shows the first program and ends', async () => {
  const dir = settingsDir('ws://127.0.0.1:9/ws');
  const first = await startDesktop(dir, { args: ['--minimized'] });
  await first.window('main');
  await waitFor('the main window to be hidden', () => visibleWindows(first.child.pid).length === 0);
  const env = { ...process.env, KESTRO_DATA_DIR: dir, QTWEBENGINE_DISABLE_SANDBOX: '1' };
  const second = spawnSync(kestro, [], { env, encoding: 'utf8', timeout: 120000 });
  assert.equal(second.status, 0, second.stderr);
  await waitFor('the first program to show its window', () => visibleWindows(first.child.pid).length === 1);
  assert.match(fs.readFileSync(path.join(dir, 'kestro.log'), 'utf8'), /Kestro already runs with this data folder: its window was shown/);
  assert.equal(first.exited, null);
  // Another folder is another identity: that program runs beside it.
  const other = await startDesktop(settingsDir('ws://127.0.0.1:9/ws'));
  await other.window('main');
  assert.equal(other.exited, null);
});

test('scripts/run.sh --desktop: the window shows the host agent\'s ID and keeps none of its own', async () => {
  const runDir = tempDir('run');
  const port = await freePort();
  const devtools = await freePort();
  const run = spawn(path.join(sourceDir, 'scripts', 'run.sh'), ['--desktop'], {
    env: {
      ...process.env, ...homeEnv(), KESTRO_SKIP_BUILD: '1', KESTRO_BUILD_DIR: binaryDir, KESTRO_RUN_DIR: runDir,
      KESTRO_PORT: String(port), QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtools}`,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let output = '';
  run.stdout.on('data', (d) => (output += d));
  run.stderr.on('data', (d) => (output += d));
  let exited = null;
  run.on('exit', (code) => (exited = code));
  stops.push(async () => {
    if (exited === null) process.kill(-run.pid, 'SIGTERM');
    await waitFor('run.sh to stop', () => exited !== null, 30000);
  });
  const id = await waitFor('the ID in the terminal', () => output.match(/Device ID:\s+(\d{9})/)?.[1], 180000);
  const desktopLog = path.join(runDir, 'desktop', 'kestro.log');
  await waitFor('the desktop to hear the agent', () =>
    fs.existsSync(desktopLog) && fs.readFileSync(desktopLog, 'utf8').includes(`"device_id":"${id}"`), 120000);
  // Through the window's own state: the same ID, no engine and no identity of its own.
  const shell = new ShellProcess(null, devtools);
  const main = await shell.window('main');
  const s = await waitFor('the ID in the window', async () => {
    const now = await state(main);
    return now.device_id ? now : null;
  });
  assert.equal(s.device_id, id);
  assert.equal(s.service, false);
  assert.equal(fs.existsSync(path.join(runDir, 'desktop', 'device_id')), false);
  const ids = new Set([...fs.readFileSync(desktopLog, 'utf8').matchAll(/"device_id":"(\d+)"/g)].map((m) => m[1]));
  assert.deepEqual([...ids], [id]);
  // Start at login would bring up a program without this script's agent: refused, said.
  const autostart = await main.settle(`kestroShell.invoke('set_autostart', { enabled: true })`);
  assert.equal(autostart.ok, false);
  assert.match(autostart.error, /scripts\/run\.sh/);
  for (const client of shell.clients.values()) client.close();
});
