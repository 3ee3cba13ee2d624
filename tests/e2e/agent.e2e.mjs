// The host's H.264 through the real engine and signalling server: build/kestro --host on its
// own Xvfb screen registers with build/kestro-server, and chromium runs the viewer page that
// server serves, connecting with the host's device ID and one-time password. Covered: frames
// decoded, a keyframe request from the page, decoding under packet loss repaired by
// retransmission, and a viewer that goes away ending the host's session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openViewer } from './browser_viewer.mjs';
import { startRealHost, waitFor } from './real_host.mjs';

// Runs body with a fresh host side and viewer; the host's story goes with a failure.
async function withSession(options, body) {
  const host = await startRealHost(options);
  let viewer;
  try {
    viewer = await openViewer(host);
    await body(host, viewer);
  } catch (e) {
    e.message += host.story();
    throw e;
  } finally {
    if (viewer) await viewer.close();
    await host.close();
  }
}

test('the page decodes the Xvfb screen and a keyframe request brings an IDR', async () => {
  await withSession({}, async (host, viewer) => {
    await waitFor(async () => (await viewer.stats())?.framesDecoded >= 60, { what: '60 decoded frames', timeout: 60000 });
    assert.deepEqual(await viewer.page.evaluate(() => window.__labels), ['input', 'files'], 'channels announced in creation order');
    const requests = () => host.logText().split('keyframe requested by viewer').length - 1;
    const before = (await viewer.stats()).keyFramesDecoded;
    const requestsBefore = requests();
    // A request that comes while a keyframe is already due (a periodic one, or one asked for
    // by a frame the host had to drop on a loaded machine) joins it and is not logged, so a
    // frame is dropped again until the request is logged or its keyframe has arrived.
    let dropped = false;
    await waitFor(async () => {
      if (requests() > requestsBefore) return true;
      if (dropped && (await viewer.stats()).keyFramesDecoded > before) return true;
      await viewer.page.evaluate(() => { window.__dropNext = true; });
      dropped = true;
      return false;
    }, { what: 'the request in the host log', timeout: 60000, interval: 1500 });
    await waitFor(async () => (await viewer.stats()).keyFramesDecoded > before, { what: 'a new keyframe', timeout: 30000 });
  });
});

test('with every 40th packet dropped the page still decodes, thanks to retransmission', async () => {
  await withSession({ env: { KESTRO_DROP_PACKETS: '40' } }, async (host, viewer) => {
    await waitFor(() => /TEST MODE: dropping every 40th RTP packet/.test(host.logText()), { what: 'the test-mode line' });
    await waitFor(async () => (await viewer.stats())?.framesDecoded >= 60, { what: '60 frames with loss', timeout: 60000 });
    await waitFor(async () => (await viewer.stats()).nackCount > 0, { what: 'losses NACKed' });
  });
});

test('a viewer that goes away ends the host session', async () => {
  await withSession({}, async (host, viewer) => {
    await waitFor(async () => (await viewer.stats())?.framesDecoded >= 10, { what: 'video', timeout: 60000 });
    await waitFor(() => host.events.some((e) => e.type === 'session_started'), { what: 'the session start' });
    // The browser goes away with the page.
    await viewer.close();
    await waitFor(() => host.events.some((e) => e.type === 'session_ended'), { what: 'the session to end', timeout: 40000 });
  });
});
