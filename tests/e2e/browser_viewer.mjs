// Headless chromium running the viewer page that build/kestro-server serves, connected to
// a real host (real_host.mjs) with its device ID and current one-time password. Each
// viewer has a browser process of its own, so a test can kill it like a crash would.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { chromium } from 'playwright-core';
import { pagePoint, waitFor } from './real_host.mjs';

// Before the page's own script: every peer connection runs its received frames through an
// encoded transform that can lose one delta frame on purpose (so the decoder asks for a
// keyframe), and the announced channel labels are kept in order.
const instrument = () => {
  window.__labels = [];
  window.__dropNext = false;
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(config) {
      super({ ...(config || {}), encodedInsertableStreams: true });
      this.addEventListener('datachannel', (e) => window.__labels.push(e.channel.label));
      this.addEventListener('track', (e) => {
        const { readable, writable } = e.receiver.createEncodedStreams();
        readable.pipeThrough(new TransformStream({
          transform(frame, out) {
            if (window.__dropNext && frame.type === 'delta') { window.__dropNext = false; return; }
            out.enqueue(frame);
          },
        })).pipeTo(writable);
      });
    }
  };
};

// The browser this process started with the switch --kestro-viewer=tag (a switch chromium
// ignores), found among this process's children.
function browserPid(tag) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid !== process.pid) continue;
      if (fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').includes('--kestro-viewer=' + tag)) return Number(entry);
    } catch (e) { /* gone meanwhile */ }
  }
  throw new Error('the browser process was not found');
}

// Opens the page, connects and waits for "Connected". The viewer has: page, pid (of the
// browser process, the leader of its process group), stats(), pagePoint(fx, fy),
// kill() (SIGKILL to the whole browser) and close().
export async function openViewer(host, { password = host.password(), timeout = 60000 } = {}) {
  const tag = crypto.randomBytes(6).toString('hex');
  const browser = await chromium.launch({
    executablePath: process.env.KESTRO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
      '--autoplay-policy=no-user-gesture-required', '--kestro-viewer=' + tag,
    ],
  });
  const pid = browserPid(tag);
  const viewer = {
    browser,
    pid,
    async stats() {
      return viewer.page.evaluate(async () => {
        if (typeof kestroViewerSession === 'undefined' || !kestroViewerSession.pc) return null;
        let found = null;
        (await kestroViewerSession.pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') found = s; });
        return found && { framesDecoded: found.framesDecoded, keyFramesDecoded: found.keyFramesDecoded, nackCount: found.nackCount };
      });
    },
    async status() {
      return (await viewer.page.textContent('#status')).trim();
    },
    pagePoint(fx, fy) {
      return pagePoint(viewer.page, fx, fy);
    },
    // As a crash would: the browser and every process it started, at once.
    kill() {
      try { process.kill(-pid, 'SIGKILL'); } catch (e) { /* already gone */ }
      try { process.kill(pid, 'SIGKILL'); } catch (e) { /* already gone */ }
    },
    async close() {
      await browser.close().catch(() => {});
      viewer.kill();
    },
  };
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    // Nothing but the local server is reached (the font service among others).
    await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
    viewer.page = await context.newPage();
    await viewer.page.addInitScript(instrument);
    await viewer.page.goto(host.base + '/connect?id=' + host.deviceId);
    await viewer.page.fill('#password', password);
    await viewer.page.click('#connectBtn');
    await waitFor(async () => (await viewer.status()) === 'Connected', { what: 'Connected', timeout });
  } catch (e) {
    await viewer.close();
    throw e;
  }
  return viewer;
}
