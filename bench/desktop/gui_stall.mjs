// The real build/kestro on Xvfb with its GUI thread probed (KESTRO_GUI_STALL_LOG: a 4 ms timer
// whose lateness the program writes down, one line a second). The main window's page runs an
// animation that repaints every frame; meanwhile it drives the page API as a viewer page
// does, in three phases of `rounds` rounds each: read (file_meta and read_chunk over a 64 MiB
// file in blocks), stream (download_begin, 64 MiB in download_write pieces, download_finish)
// and whole (save_download of four 8 MiB files), four calls in flight. Reported: the GUI
// thread's longest stall and its p99 (lateness of a tick beyond its 4 ms), idle and under the
// file work, with the machine's load.
// Run: bench/desktop/run.sh [rounds]
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ShellProcess } from '../../desktop/tests/support/devtools.mjs';

const rounds = Number(process.argv[2] || 3);
// The size of a read_chunk block and of a download_write piece (BENCH_PIECE_KIB, default the
// pages' 256 KiB).
const piece = Number(process.env.BENCH_PIECE_KIB || 256) * 1024;
const binaryDir = process.env.KESTRO_BINARY_DIR;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// On the disk, not a memory file system, as a user's download folder would be.
const base = fs.mkdtempSync(path.join(process.env.KESTRO_BENCH_DIR || binaryDir, 'gui-stall-'));
const dataDir = path.join(base, 'data');
const home = path.join(base, 'home');
fs.mkdirSync(dataDir, { recursive: true });
fs.mkdirSync(home, { recursive: true });
fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify({
  server: 'ws://127.0.0.1:9/ws', fps: 30, bitrate_kbps: 8000, unattended: null, auto_accept: false, theme: 'system',
  perms: { input: true, files: true, clipboard: true }, host_bar: false, account: null, account_link: true,
  account_trust: true, language: 'system', admin_mode: false,
}));
const source = path.join(base, 'source.bin');
fs.writeFileSync(source, crypto.randomBytes(64 * 1024 * 1024));
const stallLog = path.join(base, 'stall.log');

const program = await ShellProcess.start(path.join(binaryDir, 'kestro'), [], {
  KESTRO_DATA_DIR: dataDir,
  HOME: home,
  XDG_CONFIG_HOME: path.join(home, '.config'),
  XDG_DATA_HOME: path.join(home, '.local/share'),
  KESTRO_SERVICE_ROOT: home,
  KESTRO_GUI_STALL_LOG: stallLog,
});

// The lateness values (microseconds) of the whole lines the probe wrote between two offsets.
const logSize = () => (fs.existsSync(stallLog) ? fs.statSync(stallLog).size : 0);
function samplesBetween(from, to) {
  const text = fs.readFileSync(stallLog, 'utf8').slice(from, to);
  return text.split('\n').slice(from === 0 ? 0 : 1).flatMap((l) => l.trim().split(/\s+/).filter(Boolean).map(Number));
}
function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] / 1000;
  return { ticks: sorted.length, max_ms: sorted.length ? sorted[sorted.length - 1] / 1000 : null, p99_ms: at(0.99), p50_ms: at(0.5) };
}

try {
  const main = await program.window('main', 120000);
  // The page API comes at document creation, the page's body later.
  while (!(await main.evaluate("document.readyState === 'complete' && !!document.body"))) await sleep(200);
  // Something on the page that changes every frame, so the GUI thread paints every frame.
  await main.evaluate(`(() => {
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;left:10px;top:10px;width:200px;height:200px;z-index:99999;background:#08f';
    document.body.appendChild(box);
    let n = 0;
    const step = () => { n += 1; box.style.transform = 'rotate(' + (n * 3) + 'deg)'; box.textContent = String(n); requestAnimationFrame(step); };
    requestAnimationFrame(step);
  })()`);
  // The probe writes once a second: wait for its first lines.
  while (logSize() === 0) await sleep(200);
  await sleep(3000);
  const idleFrom = logSize();
  await sleep(5000);
  const idle = summary(samplesBetween(idleFrom, logSize()));

  // Each phase in rounds of its own, so its stalls are its own.
  const phases = {
    read: `(async () => {
      const meta = await invoke('file_meta', { path: ${JSON.stringify(source)} });
      await inFlight(Math.ceil(meta.size / PIECE), async (i) => {
        const chunk = await invoke('read_chunk', { path: ${JSON.stringify(source)}, offset: i * PIECE, len: PIECE });
        bytes += chunk.byteLength;
      });
    })()`,
    stream: `(async () => {
      const piece = new Uint8Array(PIECE);
      for (let i = 0; i < piece.length; i += 4096) piece[i] = i & 255;
      const { id } = await invoke('download_begin', { name: 'stream.bin', size: 64 * MiB });
      await inFlight(64 * MiB / PIECE, async () => {
        await invoke('download_write', piece, { headers: { 'x-download': id } });
        bytes += piece.length;
      });
      await invoke('download_finish', { id });
    })()`,
    whole: `(async () => {
      const whole = new Uint8Array(8 * MiB);
      for (let i = 0; i < whole.length; i += 4096) whole[i] = 1;
      await inFlight(4, async (i) => {
        await invoke('save_download', whole, { headers: { 'x-name': 'whole-' + i + '.bin' } });
        bytes += whole.length;
      });
    })()`,
  };
  await main.evaluate(`(() => {
    window.invoke = kestroShell.invoke;
    window.MiB = 1024 * 1024;
    window.PIECE = ${piece};
    window.bytes = 0;
    // Four calls in flight, as many as the page's sender keeps.
    window.inFlight = async (count, job) => {
      let next = 0;
      const worker = async () => { while (next < count) await job(next++); };
      await Promise.all([worker(), worker(), worker(), worker()]);
    };
  })()`);
  const perPhase = {};
  const all = [];
  const started = Date.now();
  for (const [name, script] of Object.entries(phases)) {
    const from = logSize();
    const t0 = Date.now();
    for (let round = 0; round < rounds; round += 1) await main.evaluate(script);
    const seconds = (Date.now() - t0) / 1000;
    // The line of the phase's last second.
    await sleep(1100);
    const samples = samplesBetween(from, logSize());
    all.push(...samples);
    perPhase[name] = { seconds: Number(seconds.toFixed(1)), ...summary(samples) };
  }
  const moved = await main.evaluate('window.bytes');
  const seconds = (Date.now() - started) / 1000;
  const work = { ...summary(all), phases: perPhase };
  const [l1, l5, l15] = os.loadavg();
  console.log(JSON.stringify({
    rounds, mib_moved: Math.round(moved / (1024 * 1024)), seconds: Number(seconds.toFixed(1)),
    idle, work, load: [l1, l5, l15].map((l) => Number(l.toFixed(2))), cpus: os.cpus().length,
  }, null, 2));
} finally {
  await program.stop();
  fs.rmSync(base, { recursive: true, force: true });
}
