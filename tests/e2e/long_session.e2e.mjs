// One session kept for longer than every idle and keep-alive limit on its way: the server
// closes a socket silent for 90 s, the engine drops a signalling connection silent for
// 60 s and pings every 20 s, and the session counts 4 s without RTCP as a lost viewer.
// The real server, the real host agent on Xvfb with a screen that keeps changing, and
// chromium as the viewer: for 3 minutes and more, frames keep arriving, clicks and keys
// keep reaching the recording client on the host, nothing is lost or reconnected, and
// the agent's memory after 3 minutes stays within a small margin of its size after 1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openViewer } from './browser_viewer.mjs';
import { startRealHost, waitFor } from './real_host.mjs';

const kLength = Number(process.env.KESTRO_LONG_SESSION_SECONDS || 183) * 1000;
const kFirstMinute = 60 * 1000;
const kThirdMinute = 180 * 1000;
const kCheckEvery = 15 * 1000;
// The heap settles after the first minute; what stays may grow by this much at most.
const rssMarginKiB = (base) => Math.max(12 * 1024, Math.round(base * 0.1));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('a session longer than every idle limit keeps its frames, its input and its memory', { timeout: 330000 }, async () => {
  // No system bus: nothing the session does may reach the desktop of whoever runs the tests.
  const host = await startRealHost({ env: { DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/kestro-test-bus' } });
  let viewer;
  try {
    viewer = await openViewer(host);
    await waitFor(async () => (await viewer.stats())?.framesDecoded >= 30, { what: 'the first frames', timeout: 60000 });
    await waitFor(() => host.events.some((e) => e.type === 'session_started'), { what: 'the session start' });
    const eventsAtStart = host.events.length;
    const start = Date.now();
    const rss = {};
    let frames = (await viewer.stats()).framesDecoded;
    let round = 0;
    let keysTyped = 0;

    // One click (left or right, somewhere else each round) and one typed letter, both seen
    // by the recording client.
    const checkInput = async () => {
      round += 1;
      const fx = 0.1 + ((round * 0.37) % 0.8);
      const fy = 0.2 + ((round * 0.23) % 0.7);
      const button = round % 2 ? 'left' : 'right';
      const from = host.recorded.length;
      const p = await viewer.pagePoint(fx, fy);
      await viewer.page.mouse.click(p.x, p.y, { button });
      const presses = await waitFor(() => {
        const got = host.recorded.slice(from).filter((e) => e.type === 'button');
        return got.length >= 2 && got;
      }, { what: `the ${button} click of round ${round}`, timeout: 30000 });
      const want = { x: Math.round((host.screen.width - 1) * fx), y: Math.round((host.screen.height - 1) * fy) };
      assert.equal(presses[0].button, button === 'left' ? 1 : 3);
      assert.ok(Math.abs(presses[0].x - want.x) <= 2 && Math.abs(presses[0].y - want.y) <= 2,
        `round ${round}: click at ${presses[0].x},${presses[0].y}, expected about ${want.x},${want.y}`);
      const letter = String.fromCharCode(97 + (round % 26));
      const keyFrom = host.recorded.length;
      await viewer.page.keyboard.press('Key' + letter.toUpperCase());
      keysTyped += 1;
      await waitFor(() => host.recorded.slice(keyFrom).some((e) => e.type === 'key' && !e.press) &&
        host.recorded.slice(keyFrom).find((e) => e.type === 'key' && e.press), { what: `the key ${letter} of round ${round}`, timeout: 30000 });
      const typed = host.recorded.slice(keyFrom).find((e) => e.type === 'key' && e.press);
      assert.equal(typed.text, letter, `round ${round}: the typed key`);
    };

    // The video element has the keyboard once it has been clicked.
    await checkInput();
    await viewer.page.waitForFunction(() => document.activeElement === document.getElementById('screen'));

    while (Date.now() - start < kLength) {
      const nextMark = rss.first === undefined ? kFirstMinute : rss.third === undefined ? kThirdMinute : kLength;
      await sleep(Math.max(0, Math.min(kCheckEvery, nextMark - (Date.now() - start), kLength - (Date.now() - start))));
      const elapsed = Date.now() - start;
      if (rss.first === undefined && elapsed >= kFirstMinute) {
        rss.first = host.agentRssKiB();
        console.log(`agent RSS after 1 minute: ${rss.first} KiB`);
      }
      if (rss.third === undefined && elapsed >= kThirdMinute) {
        rss.third = host.agentRssKiB();
        console.log(`agent RSS after 3 minutes: ${rss.third} KiB`);
      }
      // Frames keep coming: the decoded count grows between two checks.
      const now = await waitFor(async () => {
        const s = await viewer.stats();
        return s && s.framesDecoded > frames && s;
      }, { what: `new frames ${Math.round((Date.now() - start) / 1000)} s in`, timeout: 30000 });
      frames = now.framesDecoded;
      assert.equal(await viewer.status(), 'Connected');
      await checkInput();
    }
    if (rss.third === undefined) {
      rss.third = host.agentRssKiB();
      console.log(`agent RSS after ${Math.round((Date.now() - start) / 1000)} s: ${rss.third} KiB`);
    }

    // The one session went on throughout: the host stayed online and nothing ended.
    const during = host.events.slice(eventsAtStart).map((e) => e.type);
    for (const type of ['offline', 'online', 'session_ended', 'session_started']) {
      assert.ok(!during.includes(type), `"${type}" during the session: ${JSON.stringify(during)}`);
    }
    console.log(`${Math.round((Date.now() - start) / 1000)} s, ${frames} frames decoded, ${round} clicks and ${keysTyped} keys delivered`);
    if (rss.first !== undefined) {
      assert.ok(rss.third <= rss.first + rssMarginKiB(rss.first),
        `agent RSS grew from ${rss.first} KiB after 1 minute to ${rss.third} KiB`);
    }
  } catch (e) {
    e.message += host.story();
    throw e;
  } finally {
    if (viewer) await viewer.close();
    await host.close();
  }
});
