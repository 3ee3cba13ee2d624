// The host's H.264 decoded by chromium: frames, a keyframe request, and decoding under
// packet loss repaired by retransmission.
import assert from 'node:assert/strict';
import { startSession, waitFor } from './viewer.mjs';

const hostBinary = process.argv[2];
assert.ok(hostBinary, 'usage: session.e2e.mjs <session_host>');

async function decodesAndKeyframes() {
  const s = await startSession({ hostBinary });
  try {
    await waitFor(async () => (await s.stats())?.framesDecoded >= 60, { what: '60 decoded frames' });
    const labels = await s.labels();
    assert.deepEqual(labels, ['input', 'files'], 'channels announced in creation order');
    const before = (await s.stats()).keyFramesDecoded;
    const hostBefore = (await s.summary()).idr;
    await s.dropOneFrame();
    await waitFor(async () => (await s.stats()).keyFramesDecoded > before, { what: 'a new keyframe' });
    assert.ok((await s.summary()).idr > hostBefore, 'the host encoded an IDR');
    // The host's log reaches us through a pipe, possibly after the decoded keyframe.
    await waitFor(() => /keyframe requested by viewer/.test(s.log()), { what: 'the keyframe request in the host log' });
    console.log('decode and keyframe: ok');
  } finally {
    await s.close();
  }
}

async function decodesUnderLoss() {
  const s = await startSession({ hostBinary, env: { KESTRO_DROP_PACKETS: '40' } });
  try {
    await waitFor(() => /TEST MODE: dropping every 40th RTP packet/.test(s.log()), { what: 'the test-mode line' });
    await waitFor(async () => (await s.stats())?.framesDecoded >= 60, { what: '60 frames with loss' });
    const stats = await s.stats();
    assert.ok(stats.nackCount > 0, 'losses were NACKed');
    console.log(`loss: ok (${stats.framesDecoded} frames, ${stats.nackCount} NACKs)`);
  } finally {
    await s.close();
  }
}

async function vanishedViewer() {
  const s = await startSession({ hostBinary });
  try {
    await waitFor(async () => (await s.stats())?.framesDecoded >= 10, { what: 'video' });
    // The page dies without a word: the host notices by its RTCP silence and the watchdog.
    await s.page.context().close();
    await waitFor(() => s.closedEvents() > 0, { timeout: 25000, what: 'the session to end' });
    console.log('vanished viewer: ok');
  } finally {
    await s.close();
  }
}

await decodesAndKeyframes();
await decodesUnderLoss();
await vanishedViewer();
