// Runs one session between the host program (session_host) and headless chromium as
// the viewer, relaying the signalling lines between them.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describeSeen, scaled } from '../tools/time_scale.mjs';

const pageScript = `
window.viewer = (() => {
  const frames = [];
  let firstFrameAt = null;
  const labels = [];
  let dropNext = false, dropped = 0;
  const pc = new RTCPeerConnection({ encodedInsertableStreams: true });
  pc.onicecandidate = (e) => { if (e.candidate) window.sendToHost({ type: 'ice', candidate: e.candidate.toJSON() }); };
  pc.ondatachannel = (e) => { labels.push(e.channel.label); };
  pc.ontrack = (e) => {
    const { readable, writable } = e.receiver.createEncodedStreams();
    // Losing one frame on purpose makes the decoder ask for a keyframe.
    readable.pipeThrough(new TransformStream({
      transform(frame, out) {
        if (dropNext && frame.type === 'delta') { dropNext = false; dropped++; return; }
        out.enqueue(frame);
      },
    })).pipeTo(writable);
    const video = document.createElement('video');
    video.muted = true; video.autoplay = true; video.playsInline = true;
    video.srcObject = new MediaStream([e.track]);
    document.body.appendChild(video);
    const onFrame = (now, meta) => {
      frames.push([meta.rtpTimestamp, performance.timeOrigin + meta.presentationTime]);
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  };
  let chain = Promise.resolve();
  return {
    fromHost(m) {
      chain = chain.then(async () => {
        if (m.type === 'offer') {
          await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
          const answer = await pc.createAnswer();
          await pc.setLocalDescription(answer);
          window.sendToHost({ type: 'answer', sdp: answer.sdp });
        } else if (m.type === 'ice') {
          await pc.addIceCandidate(m.candidate);
        }
      }).catch((err) => { window.pageError = String(err); });
    },
    dropOneFrame() { dropNext = true; },
    labels() { return labels.slice(); },
    frames() { return frames.slice(); },
    async stats() {
      const report = await pc.getStats();
      for (const s of report.values()) {
        if (s.type === 'inbound-rtp' && s.kind === 'video') return s;
      }
      return null;
    },
    close() { pc.close(); },
  };
})();
`;

// Polls fn until it returns something truthy, within timeout (scaled by the machine's load).
// On time-out the error names what was awaited and what fn returned last.
export async function waitFor(fn, { timeout = 20000, interval = 100, what = 'condition' } = {}) {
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

export async function startSession({ hostBinary, hostArgs = [], env = {} }) {
  const host = spawn(hostBinary, hostArgs, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => host.once('exit', resolve));
  let hostLog = '';
  const t0 = Date.now();
  host.stderr.on('data', (d) => {
    for (const line of d.toString().split('\n')) if (line) hostLog += `${Date.now() - t0} ${line}\n`;
  });
  const summaries = [];
  const closed = [];

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-e2e-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: process.env.KESTRO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  await context.route(/^https?:\/\//, (route) => route.abort());
  const page = context.pages()[0] || (await context.newPage());
  await page.exposeFunction('sendToHost', (m) => { host.stdin.write(JSON.stringify(m) + '\n'); });
  await page.setContent('<!doctype html><title>viewer</title><body></body>');
  await page.evaluate(pageScript);

  const lines = readline.createInterface({ input: host.stdout });
  lines.on('line', (line) => {
    let m;
    try { m = JSON.parse(line); } catch { return; }
    if (m.type === 'summary') summaries.push(m);
    else if (m.type === 'closed') closed.push(m);
    else page.evaluate((msg) => window.viewer.fromHost(msg), m).catch(() => {});
  });

  const session = {
    page,
    log: () => hostLog,
    closedEvents: () => closed.length,
    async summary() {
      const n = summaries.length;
      host.stdin.write(JSON.stringify({ type: 'summary' }) + '\n');
      await waitFor(() => summaries.length > n, { what: 'host summary' });
      return summaries[summaries.length - 1];
    },
    stats: () => page.evaluate(() => window.viewer.stats()),
    frames: () => page.evaluate(() => window.viewer.frames()),
    labels: () => page.evaluate(() => window.viewer.labels()),
    dropOneFrame: () => page.evaluate(() => window.viewer.dropOneFrame()),
    async close() {
      try { host.stdin.write(JSON.stringify({ type: 'close' }) + '\n'); } catch {}
      await context.close().catch(() => {});
      fs.rmSync(dir, { recursive: true, force: true });
      const timer = setTimeout(() => host.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
  return session;
}

// Latency of each decoded frame: the wall time it was presented minus the wall time its
// sample entered the session, matched by media time (RTP timestamp against the summed
// durations of the samples the session took).
export function frameLatencies(frames, entries) {
  if (!frames.length || !entries.length) return [];
  const rtp0 = frames[0][0];
  const media = frames.map(([rtp]) => ((rtp - rtp0) >>> 0) / 90);
  const nearest = (ms) => {
    let lo = 0, hi = entries.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (entries[mid][0] < ms) lo = mid + 1; else hi = mid;
    }
    if (lo > 0 && Math.abs(entries[lo - 1][0] - ms) < Math.abs(entries[lo][0] - ms)) lo--;
    return lo;
  };
  // The first decoded frame is normally the first sample; if it was a later one, the
  // smallest shift that leaves no negative latency is the right one.
  for (let shift = 0; shift < Math.min(30, entries.length); shift++) {
    const base = entries[shift][0];
    const out = [];
    for (let i = 0; i < frames.length; i++) {
      const k = nearest(base + media[i]);
      out.push(frames[i][1] - entries[k][1]);
    }
    if (Math.min(...out) >= 0) return out;
  }
  return [];
}

export function percentile(values, p) {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
