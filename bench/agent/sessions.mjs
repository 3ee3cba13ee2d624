// One real host agent (build/kestro --host on Xvfb, against kestro-server) and one headless
// chromium: N viewer sessions one after the other, each in a fresh browser context that
// connects with the current one-time password, decodes 30 frames and disconnects. After
// each session has ended on the host and its memory has settled, the agent's resident
// size, threads and open files are read. The allocator runs as the product runs it (no
// MALLOC_ARENA_MAX or other tuning). Run: bench/agent/run.sh [sessions]
import fs from 'node:fs';
import os from 'node:os';
import { createRequire } from 'node:module';
import { startRealHost, waitFor } from '../../tests/e2e/real_host.mjs';

// playwright-core as the e2e tests have it installed.
const { chromium } = createRequire(new URL('../../tests/e2e/package.json', import.meta.url))('playwright-core');
const sessions = Number(process.argv[2] || 100);
const tuned = Object.keys(process.env).filter((k) => k.startsWith('MALLOC_') || k.startsWith('GLIBC_TUNABLES'));
for (const k of tuned) delete process.env[k];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const host = await startRealHost({ env: { DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/kestro-bench-bus' } });
const browser = await chromium.launch({
  executablePath: process.env.KESTRO_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--autoplay-policy=no-user-gesture-required'],
});

const pid = host.agent.pid;
const threads = () => Number(/^Threads:\s+(\d+)$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const fds = () => fs.readdirSync(`/proc/${pid}/fd`).length;
// The resident size's parts: anonymous memory (the heaps) and mapped files (code, data).
const rssParts = () => {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (name) => Number(new RegExp('^' + name + ':\\s+(\\d+) kB$', 'm').exec(status)[1]);
  return { anon_kib: kib('RssAnon'), file_kib: kib('RssFile') };
};
// The resident size once it has stopped moving: three readings 1 s apart within 256 KiB
// (at most 20 s).
async function settledRss() {
  const readings = [host.agentRssKiB()];
  for (let i = 0; i < 20; i += 1) {
    await sleep(1000);
    readings.push(host.agentRssKiB());
    const last = readings.slice(-3);
    if (last.length === 3 && Math.max(...last) - Math.min(...last) <= 256) break;
  }
  return readings[readings.length - 1];
}

async function oneSession(index) {
  const ended = host.events.filter((e) => e.type === 'session_ended').length;
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  try {
    await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort());
    const page = await context.newPage();
    await page.goto(host.base + '/connect?id=' + host.deviceId);
    await page.fill('#password', host.password());
    await page.click('#connectBtn');
    await waitFor(async () => (await page.textContent('#status')).trim() === 'Connected', { what: `session ${index} Connected`, timeout: 60000 });
    await waitFor(() => page.evaluate(async () => {
      const pc = kestroViewerSession.pc;
      if (!pc) return false;
      let decoded = 0;
      (await pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') decoded = s.framesDecoded; });
      return decoded >= 30;
    }), { what: `session ${index}: 30 frames`, timeout: 60000 });
    const passwordsBefore = host.events.filter((e) => e.type === 'password').length;
    await page.click('#disconnectBtn');
    await waitFor(() => host.events.filter((e) => e.type === 'session_ended').length > ended, { what: `session ${index} ended on the host`, timeout: 60000 });
    // The next session needs the password the host made after this one.
    await waitFor(() => host.events.filter((e) => e.type === 'password').length > passwordsBefore, { what: 'a new password', timeout: 30000 }).catch(() => {});
  } finally {
    await context.close();
  }
}

const samples = [];
const started = Date.now();
try {
  for (let i = 1; i <= sessions; i += 1) {
    await oneSession(i);
    if (i === 1 || i % 10 === 0 || i === sessions) {
      const rss = await settledRss();
      samples.push({ session: i, rss_kib: rss, ...rssParts(), threads: threads(), fds: fds(), load: +os.loadavg()[0].toFixed(1) });
      console.error(JSON.stringify(samples[samples.length - 1]));
    }
  }
  const first = samples[0];
  const last = samples[samples.length - 1];
  console.log(JSON.stringify({
    sessions,
    minutes: +((Date.now() - started) / 60000).toFixed(1),
    rss_kib_after_first: first.rss_kib,
    rss_kib_after_last: last.rss_kib,
    growth_kib: last.rss_kib - first.rss_kib,
    anon_growth_kib: last.anon_kib - first.anon_kib,
    file_growth_kib: last.file_kib - first.file_kib,
    threads_first_last: [first.threads, last.threads],
    fds_first_last: [first.fds, last.fds],
    allocator_tuning_removed: tuned,
    cores: os.cpus().length,
    samples,
  }, null, 1));
} catch (e) {
  console.error(e.message + host.story());
  process.exitCode = 1;
} finally {
  await browser.close().catch(() => {});
  await host.close();
}
