// build/kestro itself: its roles, the desktop application with its main window, state and
// tray (through a StatusNotifierWatcher on this test's session bus), link mode with the
// service installed, the support edition by file name, and a fatal fault that writes the
// log and ends with exit code 101.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { ShellProcess, waitFor } from './support/devtools.mjs';

const binaryDir = process.env.KESTRO_BINARY_DIR;
const kestro = path.join(binaryDir, 'kestro');
const running = [];

after(async () => {
  for (const p of running) await p.stop().catch(() => {});
});

function dataDir(server = 'ws://127.0.0.1:9/ws') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-desktop-'));
  // An engine that cannot reach its server: the program runs on and says so.
  const settings = {
    server, fps: 30, bitrate_kbps: 8000, unattended: null, auto_accept: false, theme: 'system',
    perms: { input: true, files: true, clipboard: true }, host_bar: false, account: null, account_link: true,
    account_trust: true, language: 'system', admin_mode: false,
  };
  fs.writeFileSync(path.join(dir, 'settings.json'), JSON.stringify(settings, null, 2));
  return dir;
}

async function startDesktop(program = kestro, args = [], dir = dataDir(), env = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-home-'));
  const p = await ShellProcess.start(program, args, {
    KESTRO_DATA_DIR: dir,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    // No service under this root: local mode, whatever this machine has installed.
    KESTRO_SERVICE_ROOT: home,
    ...env,
  });
  p.dataDir = dir;
  p.home = home;
  running.push(p);
  return p;
}

function gdbus(dest, objectPath, method, ...args) {
  return execFileSync('gdbus', ['call', '--session', '--dest', dest, '--object-path', objectPath, '--method', method, '--', ...args], {
    encoding: 'utf8',
  });
}

test('the roles of the command line', () => {
  const run = (...args) => spawnSync(kestro, args, { encoding: 'utf8', env: { ...process.env, KESTRO_DATA_DIR: dataDir() } });
  const version = run('--version');
  assert.equal(version.status, 0);
  assert.equal(version.stdout.trim(), 'kestro 0.13.0');
  // The service roles touch the system (logind, systemd): the service tests run them
  // against stand-ins.
  for (const bad of ['--bogus', '--HOST']) {
    const r = run(bad);
    assert.equal(r.status, 2, bad);
    assert.match(r.stderr, new RegExp(`unknown option ${bad}`));
  }
});

test('the desktop program opens its main window and tray and runs its engine', async () => {
  const watcher = spawn(process.env.SNI_WATCHER, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  let watcherOut = '';
  watcher.stdout.on('data', (d) => (watcherOut += d));
  try {
    await waitFor('the watcher', () => watcherOut.includes('ready'));
    const desktop = await startDesktop();
    const main = await desktop.window('main');
    assert.equal(await main.evaluate('document.title'), 'Kestro');
    assert.deepEqual(await main.evaluate('kestroShell.window.innerSize()'), { width: 1000, height: 680 });
    const state = await main.evaluate(`kestroShell.invoke('get_state', {})`);
    assert.equal(state.version, '0.13.0');
    assert.equal(state.quick, false);
    assert.equal(state.server, 'ws://127.0.0.1:9/ws');
    // No service installed: the engine runs in the program itself.
    assert.equal(state.service, false);
    // The engine runs and reports that the server is out of reach.
    await waitFor('the engine to report', async () =>
      (await main.evaluate(`kestroShell.invoke('get_state', {})`)).status.startsWith('Offline: '),
    );
    const log = fs.readFileSync(path.join(desktop.dataDir, 'kestro.log'), 'utf8');
    assert.match(log, /^\d+ start v0\.13\.0 args=\[".*kestro"\]$/m);

    // The tray: registered with the watcher, tooltip "Kestro", the eleven entries.
    const item = await waitFor('the tray item', () => watcherOut.match(/registered (\S+)/)?.[1]);
    const tooltip = gdbus(item, '/StatusNotifierItem', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'ToolTip');
    assert.match(tooltip, /'Kestro'/);
    const menuPath = gdbus(item, '/StatusNotifierItem', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu').match(/'([^']+)'/)[1];
    const layout = gdbus(item, menuPath, 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]');
    const entries = [...layout.matchAll(/<\((\d+), \{([^}]*)\}, @av \[\]\)>/g)].map(([, id, props]) => ({
      id,
      label: props.match(/'label': <'([^']*)'>/)?.[1] ?? null,
      separator: /'type': <'separator'>/.test(props),
    }));
    assert.deepEqual(
      entries.map((e) => (e.separator ? '-' : e.label)),
      ['Open Kestro', 'Copy device ID', 'Connect to a device…', '-', 'Accept connections automatically',
        'Start at login', '-', 'Check for updates (v0.13.0)', 'About Kestro', '-', 'Quit Kestro'],
    );
    // Start at sign-in from the page: the XDG autostart entry of this very program, and
    // the tray's check mark follows; the tray's item turns it off again.
    const entry = path.join(desktop.home, '.config', 'autostart', 'kestro.desktop');
    assert.equal(await main.evaluate(`kestroShell.invoke('set_autostart', { enabled: true })`), null);
    // This program runs with a data folder of its own: started at login, it keeps it (one
    // identity), and the entry names the installed icon.
    const entryText = fs.readFileSync(entry, 'utf8');
    assert.ok(entryText.includes(`\nExec="/usr/bin/env" "KESTRO_DATA_DIR=${desktop.dataDir}" "${fs.realpathSync(kestro)}" "--minimized"\n`), entryText);
    assert.ok(entryText.includes('\nIcon=kestro\n'), entryText);
    assert.equal((await main.evaluate(`kestroShell.invoke('get_state', {})`)).autostart, true);
    const autostartItem = entries.find((e) => e.label === 'Start at login');
    await waitFor('the check mark', () =>
      /'toggle-state': <1>/.test(gdbus(item, menuPath, 'com.canonical.dbusmenu.GetGroupProperties', `[${autostartItem.id}]`, '["toggle-state"]')),
    );
    gdbus(item, menuPath, 'com.canonical.dbusmenu.Event', autostartItem.id, 'clicked', '<0>', '0');
    await waitFor('the entry to go', () => !fs.existsSync(entry));
    assert.equal((await main.evaluate(`kestroShell.invoke('get_state', {})`)).autostart, false);
    // In Malay the item reads the Linux wording, and English again after.
    const autostartWording = { ms: 'Mula semasa log masuk', en: 'Start at login' };
    const autostartLabel = () => gdbus(item, menuPath, 'com.canonical.dbusmenu.GetGroupProperties', `[${autostartItem.id}]`, '["label"]')
      .match(/'label': <'([^']*)'>/)?.[1];
    // The update item too, with the running version after it.
    const updateItem = entries.find((e) => e.label === 'Check for updates (v0.13.0)');
    const updateLabel = () => gdbus(item, menuPath, 'com.canonical.dbusmenu.GetGroupProperties', `[${updateItem.id}]`, '["label"]')
      .match(/'label': <'([^']*)'>/)?.[1];
    for (const language of ['ms', 'en']) {
      assert.equal(await main.evaluate(`kestroShell.invoke('set_language', { language: '${language}', resolved: '${language}' })`), null);
      await waitFor('the ' + language + ' label', () => autostartLabel() === autostartWording[language]);
      await waitFor('the ' + language + ' update label', () =>
        updateLabel() === (language === 'ms' ? 'Semak kemas kini (v0.13.0)' : 'Check for updates (v0.13.0)'));
      // The main window takes a new language from the next state it reads and tells the
      // program again; the next change waits for that, or the page's word on this one, read
      // before it, would come after it and undo it.
      await waitFor('the main window in ' + language, async () => (await main.evaluate('document.documentElement.lang')) === language);
    }

    // A received file goes to the download folder under its safe name, never over another.
    const saved = [];
    for (let i = 0; i < 2; i++) {
      saved.push(await main.evaluate(
        `kestroShell.invoke('save_download', new Uint8Array([104, 105]), { headers: { 'x-name': '../../x.txt' } })`,
      ));
    }
    assert.deepEqual(saved.map((p) => path.basename(p)), ['x.txt', 'x (2).txt']);
    assert.equal(fs.readFileSync(saved[1], 'utf8'), 'hi');

    // copy_text answers once the X server gave the program the clipboard and it reads its text
    // back: another program on the display reads the same text.
    for (const text of ['123 456 789', 'Kata laluan: ĉ 您好 <b>']) {
      assert.equal(await main.evaluate(`kestroShell.invoke('copy_text', ${JSON.stringify({ text })})`), null);
      assert.equal(execFileSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8', timeout: 20000 }), text);
    }

    // A left click (Activate) shows the hidden main window again.
    await main.evaluate('kestroShell.window.hide()');
    await waitFor('the window to hide', async () => !(await main.evaluate('kestroShell.window.isVisible()')));
    gdbus(item, '/StatusNotifierItem', 'org.kde.StatusNotifierItem.Activate', '0', '0');
    await waitFor('the window to show', () => main.evaluate('kestroShell.window.isVisible()'));
    // "Quit Kestro" ends the program with exit code 0 after its log line.
    const quit = entries.find((e) => e.label === 'Quit Kestro');
    gdbus(item, menuPath, 'com.canonical.dbusmenu.Event', quit.id, 'clicked', '<0>', '0');
    const exited = await desktop.exit();
    assert.equal(exited.code, 0);
    const after = fs.readFileSync(path.join(desktop.dataDir, 'kestro.log'), 'utf8');
    assert.match(after, /\d+ quit from tray menu\n\d+ exit\n$/);
  } finally {
    watcher.kill();
  }
});

test('the engine registers with the server of its settings', async (t) => {
  const serverProgram = path.join(binaryDir, 'kestro-server');
  if (!fs.existsSync(serverProgram)) return t.skip('kestro-server is not built');
  const { freePort } = await import('./support/devtools.mjs');
  const port = await freePort();
  const serverData = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-server-'));
  const server = spawn(serverProgram, ['--listen', `127.0.0.1:${port}`, '--data', serverData], { stdio: 'ignore' });
  try {
    const desktop = await startDesktop(kestro, [], dataDir(`ws://127.0.0.1:${port}/ws`));
    const main = await desktop.window('main');
    const state = await waitFor('the engine to register', async () => {
      const s = await main.evaluate(`kestroShell.invoke('get_state', {})`);
      return s.online ? s : null;
    });
    assert.equal(state.status, 'Ready for connections');
    assert.match(state.device_id, /^\d{9}$/);
    assert.match(state.password, /^[a-z2-9]{8}$/);
    // The placeholder page shows the same state.
    await waitFor('the page to show the ID', async () => (await main.evaluate(`(document.getElementById('deviceIdBig') || document.getElementById('device')).textContent.replace(/ /g, '')`)) === state.device_id);
    await desktop.stop();
  } finally {
    server.kill();
  }
});

// Resident memory of a process and all its descendants (the program and its web engine's
// processes), in bytes.
function treeRss(root) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  let total = 0;
  for (const todo = [root]; todo.length; ) {
    const pid = todo.pop();
    try {
      const kb = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB$/m);
      if (kb) total += Number(kb[1]) * 1024;
    } catch {
      continue;
    }
    todo.push(...(children.get(pid) ?? []));
  }
  return total;
}

// A signalling server that opens WebSockets and then never says a word: a viewer window
// waits on it and stays open however long the test takes.
async function silentServer() {
  const held = [];
  const server = net.createServer((socket) => {
    held.push(socket);
    let head = '';
    socket.on('data', (d) => {
      if (head === null) return;
      head += d;
      const key = head.match(/^sec-websocket-key:\s*(\S+)\r$/im)?.[1];
      if (!head.includes('\r\n\r\n') || !key) return;
      head = null;
      const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
      socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `ws://127.0.0.1:${server.address().port}/ws`,
    close() {
      for (const socket of held) socket.destroy();
      server.close();
    },
  };
}

test('a received file of several GB goes to disk piece by piece through the page bridge, in flat memory', async () => {
  const silent = await silentServer();
  try {
    const desktop = await startDesktop(kestro, [], dataDir(silent.url));
    const main = await desktop.window('main');
    assert.equal(await main.evaluate(`kestroShell.invoke('open_session', { args: { id: '123456789', password: 'pw' } })`), true);
    const viewer = await desktop.window('session-123456789');
    await waitFor('the viewer page', () => viewer.evaluate(`typeof viewerPage === 'object' && !!viewerPage.state.ARGS && !!window.kestroViewerSession`));
    const folder = path.join(desktop.home, 'Downloads', 'Kestro');

    // The file arrives on the viewer's file channel as the host sends it: 16 KiB messages,
    // each starting with its own number, the rest zeros (a sparse file's holes). The feed
    // waits whenever the disk has not taken 8 MiB yet, as a network slower than the disk
    // would. 448 MiB is above what one message of the bridge ever carried whole (a file
    // above about 384 MiB was saved empty); KESTRO_BIG_DOWNLOAD_BYTES runs it with several
    // GB by hand (3 GiB: whole, the program and its web engine 132 MiB above their start).
    const size = Number(process.env.KESTRO_BIG_DOWNLOAD_BYTES || 448 * 1024 ** 2 + 12345);
    const chunk = 16 * 1024;
    await viewer.evaluate(`(() => {
      const v = kestroViewerSession;
      window.__feed = { done: false, error: null };
      (async () => {
        v.onFileMessage({ data: JSON.stringify({ t: 'begin', name: 'big.bin', size: ${size} }) });
        const cur = v.incoming;
        for (let offset = 0, n = 0; offset < ${size}; offset += ${chunk}, n++) {
          const bytes = new Uint8Array(Math.min(${chunk}, ${size} - offset));
          new DataView(bytes.buffer).setUint32(0, n, true);
          v.onFileMessage({ data: bytes.buffer });
          while (cur.queuedBytes > 8 * 1024 * 1024 && !cur.failed) await new Promise((r) => setTimeout(r, 1));
          if (cur.failed) throw new Error('the download failed');
        }
        v.onFileMessage({ data: JSON.stringify({ t: 'end' }) });
      })().then(() => { window.__feed.done = true; }, (e) => { window.__feed.error = String(e); });
      window.__saved = null;
      document.addEventListener('kestro:file', (e) => { window.__saved = e.detail; });
      return true;
    })()`);
    const start = treeRss(desktop.child.pid);
    let peak = start;
    const t0 = Date.now();
    const saved = await waitFor('the file to be saved', async () => {
      peak = Math.max(peak, treeRss(desktop.child.pid));
      const feed = await viewer.evaluate('window.__feed');
      if (feed.error) throw new Error(feed.error);
      return viewer.evaluate('window.__saved');
    }, Math.max(240000, size / 1000)); // at least 1 MB/s
    const seconds = (Date.now() - t0) / 1000;
    console.log(`# ${size} bytes through the bridge in ${seconds.toFixed(1)} s (${(size / 1e6 / seconds).toFixed(0)} MB/s); ` +
      `program and web engine resident ${(start / 2 ** 20).toFixed(0)} MiB at the start, ${(peak / 2 ** 20).toFixed(0)} MiB at most`);
    assert.deepEqual(saved, { name: 'big.bin', direction: 'in', ok: true, path: path.join(folder, 'big.bin') });
    // Flat: the run holds a small part of the file at most, whatever its size.
    assert.ok(peak - start < 192 * 2 ** 20, `memory grew by ${peak - start} bytes`);
    // Whole and in order: the size, and the numbers at the start, at the end and here and there.
    assert.equal(fs.statSync(saved.path).size, size);
    const fd = fs.openSync(saved.path, 'r');
    try {
      const count = Math.ceil(size / chunk);
      for (const n of new Set([0, 1, 4095, Math.floor(count / 2), count - 2, count - 1])) {
        const head = Buffer.alloc(8);
        fs.readSync(fd, head, 0, 8, n * chunk);
        assert.equal(head.readUInt32LE(0), n, `message ${n}`);
        if (n * chunk + 8 <= size) assert.equal(head.readUInt32LE(4), 0);
      }
    } finally {
      fs.closeSync(fd);
    }
    fs.rmSync(saved.path);
    // Nothing else was ever named in the folder.
    assert.deepEqual(fs.readdirSync(folder), []);

    // A file that cannot be written whole (here the host stopped short) fails loudly in
    // its row, and nothing is left.
    await viewer.evaluate(`(() => {
      window.__saved = null;
      const v = kestroViewerSession;
      v.onFileMessage({ data: JSON.stringify({ t: 'begin', name: 'cut.bin', size: 10 }) });
      v.onFileMessage({ data: JSON.stringify({ t: 'end' }) });
      return true;
    })()`);
    const failed = await waitFor('the row to fail', () => viewer.evaluate('window.__saved'));
    assert.deepEqual(failed, { name: 'cut.bin', direction: 'in', ok: false, error: 'incomplete: 0 of 10 bytes' });
    assert.equal(await viewer.evaluate(`Array.from(document.querySelectorAll('#transfers .tr.failed')).map((r) => r.textContent + ' | ' + r.title).join('|')`),
      '↓ cut.binThe file arrived incomplete. | incomplete: 0 of 10 bytes');
    assert.deepEqual(fs.readdirSync(folder), []);
    await desktop.stop();
  } finally {
    silent.close();
  }
});

// A service root whose unit is installed and enabled (a systemctl stand-in on PATH), the
// folder of the agents' sockets, and the environment that points the desktop at them.
function installedService() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-service-root-'));
  fs.mkdirSync(path.join(root, 'etc/systemd/system'), { recursive: true });
  fs.writeFileSync(path.join(root, 'etc/systemd/system/kestro.service'), '[Service]\n');
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'systemctl'), '#!/bin/sh\n[ "$1" = is-enabled ] && exit 0\nexit 1\n', { mode: 0o755 });
  const pipes = path.join(root, 'run');
  fs.mkdirSync(pipes);
  return {
    root,
    socket: path.join(pipes, 'KestroHost-linktest'),
    env: {
      KESTRO_SERVICE_ROOT: root,
      KESTRO_PIPE_DIR: pipes,
      XDG_SESSION_ID: 'linktest',
      DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${path.join(root, 'no-bus')}`,
      PATH: `${bin}:${process.env.PATH}`,
    },
  };
}

// Stands for the host agent: a socket server that collects each connection's lines.
function agentServer() {
  const connections = [];
  const server = net.createServer((socket) => {
    const c = { socket, lines: [], buffer: '' };
    socket.on('data', (d) => {
      c.buffer += d;
      let at;
      while ((at = c.buffer.indexOf('\n')) >= 0) {
        c.lines.push(c.buffer.slice(0, at));
        c.buffer = c.buffer.slice(at + 1);
      }
    });
    socket.on('error', () => {});
    connections.push(c);
  });
  return {
    connections,
    listen: (socketPath) => new Promise((resolve) => server.listen(socketPath, resolve)),
    close() {
      server.close();
      for (const c of connections) c.socket.destroy();
    },
  };
}

// The link's next connection that sent its Config line, and the state once the agent
// said it is online.
async function linkComesOnline(agent, getState, from = 0) {
  const link = await waitFor('the link to send its configuration', () => agent.connections.slice(from).find((c) => c.lines.length > 0));
  const config = JSON.parse(link.lines[0]);
  assert.equal(config.Config.server, 'ws://127.0.0.1:9/ws');
  link.socket.write(JSON.stringify({ type: 'online', device_id: '123456789', password: 'abcdefgh' }) + '\n');
  const state = await waitFor('the state to follow the agent', async () => {
    const s = await getState();
    return s.online ? s : null;
  });
  assert.equal(state.device_id, '123456789');
  assert.equal(state.status, 'Ready for connections');
  assert.equal(state.service, true);
  return link;
}

// The agent's socket must be served by root for the desktop to use it; this test's own
// server is root only when the test runs as root.
const needsRoot = () => (process.getuid() !== 0 ? 'needs root to stand for the service agent' : null);

test('with the service installed and its agent answering as root, the desktop links to it', async (t) => {
  if (needsRoot()) return t.skip(needsRoot());
  const service = installedService();
  const agent = agentServer();
  await agent.listen(service.socket);
  try {
    const desktop = await startDesktop(kestro, [], dataDir(), service.env);
    const main = await desktop.window('main');
    const getState = () => main.evaluate(`kestroShell.invoke('get_state', {})`);
    assert.equal((await getState()).service, true);
    const link = await linkComesOnline(agent, getState);
    // The agent goes away: offline, then the link comes back and configures it again.
    const before = agent.connections.length;
    link.socket.destroy();
    await waitFor('the offline report', async () => (await getState()).status === 'Offline: Reconnecting to the Kestro service…');
    await linkComesOnline(agent, getState, before);
    await desktop.stop();
  } finally {
    agent.close();
    fs.rmSync(service.root, { recursive: true, force: true });
  }
});

test('with the service installed but its agent not up yet, the desktop waits for it in link mode', async (t) => {
  if (needsRoot()) return t.skip(needsRoot());
  const service = installedService();
  const agent = agentServer();
  try {
    const desktop = await startDesktop(kestro, [], dataDir(), service.env);
    const main = await desktop.window('main');
    const getState = () => main.evaluate(`kestroShell.invoke('get_state', {})`);
    // No engine of its own: the link says it waits for the service.
    const waiting = await waitFor('the waiting report', async () => {
      const s = await getState();
      return s.status === 'Offline: Waiting for the Kestro service…' ? s : null;
    });
    assert.equal(waiting.service, true);
    assert.equal(waiting.online, false);
    // The agent comes up: the link finds it and the desktop follows it.
    await agent.listen(service.socket);
    await linkComesOnline(agent, getState);
    await desktop.stop();
  } finally {
    agent.close();
    fs.rmSync(service.root, { recursive: true, force: true });
  }
});

test('a file name of the support edition runs the support edition with its code, also through a link', async () => {
  const dir = fs.mkdtempSync(path.join(binaryDir, 'support-edition-'));
  const program = path.join(dir, 'Kestro-FastAssist abc-123');
  const link = path.join(dir, 'kestrofastassist-xyz9');
  try {
    fs.linkSync(kestro, program);
  } catch {
    fs.copyFileSync(kestro, program);
    fs.chmodSync(program, 0o755);
  }
  // A link named as the edition: the name it was started by counts, not the file behind it.
  fs.symlinkSync(kestro, link);
  try {
    for (const [file, code] of [[program, 'abc-123'], [link, 'xyz9']]) {
      const desktop = await startDesktop(file);
      const main = await desktop.window('main');
      const state = await main.evaluate(`kestroShell.invoke('get_state', {})`);
      assert.equal(state.quick, true, file);
      assert.equal(state.support_code, code);
      assert.equal(state.auto_accept, false);
      assert.equal(await main.evaluate('kestroShell.window.title()'), 'Kestro FastAssist');
      assert.deepEqual(await main.evaluate('kestroShell.window.innerSize()'), { width: 480, height: 640 });
      await desktop.stop();
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a fatal fault writes PANIC to the log and ends with exit code 101', async () => {
  const desktop = await startDesktop();
  await desktop.window('main');
  desktop.child.kill('SIGSEGV');
  const exited = await desktop.exit();
  assert.equal(exited.code, 101);
  const log = fs.readFileSync(path.join(desktop.dataDir, 'kestro.log'), 'utf8');
  assert.match(log, /\d+ PANIC /);
});

test('each edition logs into its own file, a crash of the support edition included', async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-home-'));
  const normalDir = path.join(home, '.config', 'kestro');
  const supportDir = path.join(home, '.local', 'share', 'Kestro FastAssist');
  // Both folders hold the settings of this test (a server on loopback that is not there).
  for (const dir of [normalDir, supportDir]) {
    fs.mkdirSync(dir, { recursive: true });
    fs.copyFileSync(path.join(dataDir(), 'settings.json'), path.join(dir, 'settings.json'));
  }
  const env = { KESTRO_DATA_DIR: null, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_DATA_HOME: path.join(home, '.local', 'share') };
  const normal = await startDesktop(kestro, [], dataDir(), env);
  await normal.window('main');
  await normal.stop();
  const support = await startDesktop(kestro, ['--support'], dataDir(), env);
  await support.window('main');
  support.child.kill('SIGSEGV');
  assert.equal((await support.exit()).code, 101);
  const normalLog = fs.readFileSync(path.join(normalDir, 'kestro.log'), 'utf8');
  const supportLog = fs.readFileSync(path.join(supportDir, 'kestro.log'), 'utf8');
  assert.match(normalLog, /^\d+ start v0\.13\.0 args=\[".*kestro"\]$/m);
  assert.doesNotMatch(normalLog, /--support|PANIC/);
  assert.match(supportLog, /^\d+ start v0\.13\.0 args=\[".*kestro", "--support"\]$/m);
  assert.match(supportLog, /\d+ PANIC /);
  fs.rmSync(home, { recursive: true, force: true });
});
