// The video path end to end: build/kestro --host on its own Xvfb with kestro-server, and the
// server's viewer page in headless chromium. The X client (scene_client) prints the wall-clock
// time of every change; the page finds each change in the frames it shows
// (requestVideoFrameCallback + a small canvas read) and keeps the frame's expected display time.
//   node video.mjs latency FPS SECONDS   a 128 px square flipping every 0.5 s at 1280x720
//   node video.mjs motion FPS SECONDS SCENE   scroll|pan|drag|diagonal|noise, the whole 1920x1080
//                                            screen at 60 Hz
// Prints one JSON object of figures. Run through bench/video/run.sh (a private network).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startRealHost, waitFor } from '../../tests/e2e/real_host.mjs';

// playwright-core is installed with the end-to-end tests.
const { chromium } = createRequire(new URL('../../tests/e2e/package.json', import.meta.url))('playwright-core');

const [kind = 'latency', fpsArg = '30', secondsArg = '20', scene = 'scroll'] = process.argv.slice(2);
const fps = Number(fpsArg);
const seconds = Number(secondsArg);
const bitrate = Number(process.env.BENCH_BITRATE || 4000);
const binDir = process.env.KESTRO_BINARY_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../build');

// In the page before its own script: keep the peer connection, and once the screen's video
// plays, look at every frame it presents.
const instrument = (mode) => {
  window.__bench = { frames: [], pc: null };
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(config) {
      super(config);
      window.__bench.pc = this;
    }
  };
  const bits = 12, block = 24;
  const start = () => {
    const video = document.getElementById('screen');
    if (!video || !video.videoWidth) { setTimeout(start, 50); return; }
    // Only the pixels looked at are copied out of the decoded frame (its luma plane): a
    // canvas read would convert the whole picture and slow the page down.
    const read = async () => {
      if (mode === 'none') return 0;
      const rect = mode === 'latency'
        ? { x: (video.videoWidth / 2 - 4) & ~1, y: (video.videoHeight / 2 - 4) & ~1, width: 8, height: 8 }
        : { x: 0, y: 0, width: bits * block, height: 2 * block };
      const frame = new VideoFrame(video);
      try {
        const data = new Uint8Array(frame.allocationSize({ rect }));
        const [luma] = await frame.copyTo(data, { rect });
        const at = (x, y) => data[luma.offset + y * luma.stride + x];
        if (mode === 'latency') {
          let sum = 0;
          for (let y = 0; y < 8; y++) for (let x = 0; x < 8; x++) sum += at(x, y);
          return sum / 64 > 128 ? 1 : 0;
        }
        let n = 0;
        for (let b = 0; b < bits; b++) {
          const x = b * block + block / 2;
          const top = at(x, block / 2) > 128;
          const bottom = at(x, block + block / 2) > 128;
          if (top === bottom) return -1;  // not a clean read
          n = (n << 1) | (top ? 1 : 0);
        }
        return n;
      } finally {
        frame.close();
      }
    };
    const t0 = performance.timeOrigin;
    const onFrame = (now, m) => {
      video.requestVideoFrameCallback(onFrame);
      const row = [0, t0 + now, t0 + m.expectedDisplayTime, t0 + m.presentationTime,
        m.receiveTime ? t0 + m.receiveTime : 0, m.processingDuration || 0, m.presentedFrames, m.rtpTimestamp || 0];
      window.__bench.frames.push(row);
      read().then((v) => { row[0] = v; }, () => { row[0] = -2; });
    };
    video.requestVideoFrameCallback(onFrame);
  };
  document.addEventListener('DOMContentLoaded', start);
};

function percentile(values, p) {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
const round = (v, digits = 1) => (Number.isFinite(v) ? +v.toFixed(digits) : null);

// CPU seconds (user + system) of a process and its descendants whose name matches.
function processTree() {
  const procs = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const name = stat.slice(stat.indexOf('(') + 1, close);
      const f = stat.slice(close + 2).split(' ');
      procs.set(Number(entry), { name, ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) });
    } catch (e) { /* gone */ }
  }
  return procs;
}
function cpuSeconds(rootPid, namePattern) {
  const procs = processTree();
  let ticks = 0;
  for (const [pid, p] of procs) {
    let q = pid;
    while (q && q !== rootPid) q = procs.get(q)?.ppid;
    if (q === rootPid && (pid === rootPid || namePattern.test(p.name))) ticks += p.ticks;
  }
  return ticks / 100;
}

async function inbound(page) {
  return page.evaluate(async () => {
    const pc = window.__bench.pc;
    if (!pc) return null;
    let found = null;
    (await pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') found = s; });
    return found && JSON.parse(JSON.stringify(found));
  });
}

const screen = kind === 'latency' ? '1280x720x24' : '1920x1080x24';
const [w, h] = screen.split('x').map(Number);
const host = await startRealHost({
  screen,
  client: { binary: path.join(binDir, 'bench', 'video', 'scene_client'), args: kind === 'latency' ? ['flip', '500'] : [scene] },
  config: { fps, bitrate_kbps: bitrate },
});
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-bench-viewer-'));
let context;
try {
  context = await chromium.launchPersistentContext(dir, {
    executablePath: process.env.KESTRO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: w, height: h + 120 },
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
  const page = context.pages()[0] || (await context.newPage());
  await page.addInitScript(instrument, process.env.BENCH_NOREAD ? 'none' : kind);
  await page.goto(host.base + '/connect?id=' + host.deviceId);
  await page.fill('#password', host.password());
  await page.click('#connectBtn');
  await waitFor(async () => (await page.textContent('#status')).trim() === 'Connected', { what: 'Connected', timeout: 60000 });
  await waitFor(async () => (await inbound(page))?.framesDecoded >= 30, { what: 'video', timeout: 60000 });
  await new Promise((r) => setTimeout(r, 2000));  // past the start-up frames and the first estimates

  const before = await inbound(page);
  const hostCpu0 = cpuSeconds(host.agent.pid, /^kestro/);
  const viewerCpu0 = cpuSeconds(process.pid, /^(chrom|headless)/);
  const from = Date.now();
  const framesFrom = await page.evaluate(() => window.__bench.frames.length);
  // Every half second: what came in and whether the session still stands.
  const received = [{ t: from, bytes: before.bytesReceived + (before.headerBytesReceived || 0) }];
  let lost = false;
  while (Date.now() - from < seconds * 1000) {
    await new Promise((r) => setTimeout(r, 500));
    const s = await inbound(page);
    if ((await page.textContent('#status')).trim() !== 'Connected') lost = true;
    if (s) received.push({ t: Date.now(), bytes: s.bytesReceived + (s.headerBytesReceived || 0) });
  }
  const to = Date.now();
  // The worst 2 s: bytes per second against the target.
  let worst2s = 0;
  for (let i = 0; i < received.length; i++) {
    const j = received.findIndex((r) => r.t >= received[i].t + 2000);
    if (j < 0) break;
    worst2s = Math.max(worst2s, ((received[j].bytes - received[i].bytes) * 8) / ((received[j].t - received[i].t) / 1000) / 1000);
  }
  const after = await inbound(page);
  const hostCpu = (100 * (cpuSeconds(host.agent.pid, /^kestro/) - hostCpu0)) / ((to - from) / 1000);
  const viewerCpu = (100 * (cpuSeconds(process.pid, /^(chrom|headless)/) - viewerCpu0)) / ((to - from) / 1000);
  const frames = (await page.evaluate(() => window.__bench.frames)).slice(framesFrom);

  if (process.env.BENCH_DUMP) fs.writeFileSync(process.env.BENCH_DUMP, JSON.stringify({ frames, recorded: host.recorded }));
  const delta = (k) => (after[k] ?? 0) - (before[k] ?? 0);
  const common = {
    kind, scene: kind === 'latency' ? 'flip' : scene, fps, seconds, bitrate_kbps: bitrate,
    frames_presented_per_s: round(frames.length / seconds),
    decoded_per_s: round(delta('framesDecoded') / seconds),
    key_frames: delta('keyFramesDecoded'),
    bytes_per_s: Math.round(delta('bytesReceived') / seconds),
    kbit_per_s_vs_target: round((delta('bytesReceived') * 8) / seconds / 1000 / bitrate, 2),
    worst_2s_vs_target: round(worst2s / bitrate, 2),
    session_lost: lost || /Connection lost/.test(host.logText()),
    jitter_buffer_ms: round((1000 * delta('jitterBufferDelay')) / Math.max(1, delta('jitterBufferEmittedCount'))),
    decode_ms: round((1000 * delta('totalDecodeTime')) / Math.max(1, delta('framesDecoded')), 2),
    // From the last packet to the frame's expected display.
    receive_to_display_ms_p50: round(percentile(frames.filter((f) => f[4]).map((f) => f[2] - f[4]), 50)),
    receive_to_display_ms_p95: round(percentile(frames.filter((f) => f[4]).map((f) => f[2] - f[4]), 95)),
    receive_to_presentation_ms_p50: round(percentile(frames.filter((f) => f[4]).map((f) => f[3] - f[4]), 50)),
    callback_after_display_ms_p50: round(percentile(frames.map((f) => f[1] - f[2]), 50)),
    frames_dropped: delta('framesDropped'),
    packets_lost: delta('packetsLost'),
    nacks: delta('nackCount'),
    host_cpu_percent: round(hostCpu),
    viewer_cpu_percent: round(viewerCpu),
  };

  let result;
  if (kind === 'latency') {
    const flips = host.recorded.filter((e) => e.type === 'flip' && e.t >= from - 1000);
    const latencies = [];
    const toReceive = [];  // from the flip to the frame's last packet
    let last = null;
    for (const f of frames) {
      if (last !== null && f[0] !== last) {
        const white = f[0] === 1;
        const flip = [...flips].reverse().find((e) => e.white === white && e.t <= f[2]);
        if (flip && f[2] - flip.t < 450) {
          latencies.push(f[2] - flip.t);
          if (f[4]) toReceive.push(f[4] - flip.t);
        }
      }
      last = f[0];
    }
    const inWindow = flips.filter((e) => e.t >= from && e.t <= to - 500).length;
    result = {
      ...common,
      flips: inWindow,
      changes_seen: latencies.length,
      latency_ms_p50: round(percentile(latencies, 50)),
      latency_ms_p95: round(percentile(latencies, 95)),
      flip_to_receive_ms_p50: round(percentile(toReceive, 50)),
      flip_to_receive_ms_p95: round(percentile(toReceive, 95)),
    };
  } else {
    // Frame numbers wrap at 4096; the client's times are looked up by the number it drew.
    const painted = new Map();
    for (const e of host.recorded) if (e.type === 'frame') painted.set(e.n % 4096, e.t);
    const shown = [];
    let unreadable = 0;
    for (const f of frames) {
      if (f[0] < 0) { unreadable++; continue; }
      if (shown.length && shown[shown.length - 1].n === f[0]) continue;
      const t = painted.get(f[0]);
      shown.push({ n: f[0], display: f[2], latency: t !== undefined ? f[2] - t : NaN });
    }
    const latencies = shown.map((s) => s.latency).filter((v) => Number.isFinite(v) && v >= 0 && v < 5000);
    let gap = 0;
    for (let i = 1; i < shown.length; i++) gap = Math.max(gap, shown[i].display - shown[i - 1].display);
    const paintedInWindow = host.recorded.filter((e) => e.type === 'frame' && e.t >= from && e.t <= to).length;
    result = {
      ...common,
      painted_per_s: round(paintedInWindow / seconds),
      frames_shown_per_s: round(shown.length / seconds),
      unreadable_frames: unreadable,
      latency_ms_p50: round(percentile(latencies, 50)),
      latency_ms_p95: round(percentile(latencies, 95)),
      longest_gap_ms: round(gap),
    };
  }
  const stats = host.logText().split('\n').filter((l) => / fps \(\d+ new/.test(l)).slice(-3);
  result.host_log = stats.map((l) => l.replace(/^.*?(\d+\.\d fps)/, '$1'));
  // Where a change's time goes, stage by stage (ms, means of the host's last windows; the
  // page's figures for the rest). "send" (flips only) is from the encoded frame to its last
  // packet in the page: the channel, payloading, pacing and the network.
  const mean = (name) => {
    const v = stats.map((l) => Number((l.match(new RegExp(`\\| ${name} ([\\d.]+) ms`)) || [])[1])).filter(Number.isFinite);
    return v.length ? v.reduce((a, b) => a + b, 0) / v.length : NaN;
  };
  // A change is a new frame: its encode, not the mean over the still screen's refreshes (most
  // of them written without the encoder). Hosts older than that figure give the mean.
  const newEncode = Number.isFinite(mean('new encode')) ? mean('new encode') : mean('encode');
  const host_ms = ['wait', 'capture', 'convert'].reduce((sum, k) => sum + mean(k), 0) + newEncode;
  const toReceive = result.flip_to_receive_ms_p50 ?? NaN;
  result.stages_ms = {
    capture_wait: round(mean('wait')),
    capture: round(mean('capture')),
    convert: round(mean('convert')),
    encode: round(newEncode),
    send: round(toReceive - host_ms),
    // From the last packet to the expected display: the jitter buffer (the mean from the
    // first packet) and the decode are part of it.
    receive_to_display: result.receive_to_display_ms_p50,
    jitter_buffer: result.jitter_buffer_ms,
    decode: result.decode_ms,
  };
  result.keyframe_requests = host.logText().split('keyframe requested by viewer').length - 1;
  if (process.env.BENCH_LOG) console.error(host.logText() + '\n' + host.hostLog());
  console.log(JSON.stringify(result));
} finally {
  if (context) await context.close().catch(() => {});
  fs.rmSync(dir, { recursive: true, force: true });
  await host.close();
}
