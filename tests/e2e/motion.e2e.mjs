// The whole screen moving diagonally through the real host and a real browser: a detailed
// page (text over coloured stripes) moving up and left 4 px a frame, repainted at 60 Hz over
// 1280x720, at a low bitrate. Such content once made the encoder write many times its target
// until the viewer's RTCP starved and the session ended ("Connection lost"). Asserted over a
// 20 s session: it stays connected, the picture keeps coming, and what arrives stays within
// twice the bitrate over the whole span and over each 5 s of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openViewer } from './browser_viewer.mjs';
import { startRealHost, waitFor } from './real_host.mjs';

const binDir = process.env.KESTRO_BINARY_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../build');
const kbps = 1000;
const seconds = 20;

async function received(viewer) {
  return viewer.page.evaluate(async () => {
    if (typeof kestroViewerSession === 'undefined' || !kestroViewerSession.pc) return null;
    let found = null;
    (await kestroViewerSession.pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') found = s; });
    return found && { bytes: found.bytesReceived + (found.headerBytesReceived || 0), frames: found.framesDecoded,
      keyFrames: found.keyFramesDecoded };
  });
}

test('a session of diagonal full-screen motion lives and holds its bitrate', async () => {
  const host = await startRealHost({
    screen: '1280x720x24',
    client: { binary: path.join(binDir, 'bench', 'video', 'scene_client'), args: ['diagonal'] },
    config: { fps: 30, bitrate_kbps: kbps },
  });
  let viewer;
  try {
    viewer = await openViewer(host);
    await waitFor(async () => (await received(viewer))?.frames >= 5, { what: 'the first frames', timeout: 90000 });
    const t0 = Date.now();
    const start = { t: t0, ...(await received(viewer)) };
    const samples = [start];
    // Once a second for the session's span: the connection's state and what came in.
    while (Date.now() - t0 < seconds * 1000) {
      await new Promise((r) => setTimeout(r, 1000));
      assert.equal(await viewer.status(), 'Connected', 'the viewer stays connected');
      samples.push({ t: Date.now(), ...(await received(viewer)) });
    }
    const last = samples[samples.length - 1];
    const kbitPerS = (a, b) => ((b.bytes - a.bytes) * 8) / ((b.t - a.t) / 1000) / 1000;
    const whole = kbitPerS(start, last);
    assert.ok(whole <= 2 * kbps, `${whole.toFixed(0)} kbit/s over ${seconds} s at a target of ${kbps}`);
    for (let i = 0; i + 5 < samples.length; i += 5) {
      const part = kbitPerS(samples[i], samples[i + 5]);
      assert.ok(part <= 2 * kbps, `${part.toFixed(0)} kbit/s from ${i} s to ${i + 5} s at a target of ${kbps}`);
    }
    // The picture moves all the time: new frames in every 5 s, however loaded the machine.
    for (let i = 0; i + 5 < samples.length; i += 5) {
      assert.ok(samples[i + 5].frames > samples[i].frames, `frames decoded from ${i} s to ${i + 5} s`);
    }
    assert.ok(last.frames - start.frames >= seconds, `${last.frames - start.frames} frames in ${seconds} s`);
    assert.doesNotMatch(host.logText(), /Connection lost/);
    console.log(JSON.stringify({ kbit_per_s: Math.round(whole), target: kbps, frames_per_s: +((last.frames - start.frames) / seconds).toFixed(1),
      key_frames: last.keyFrames - start.keyFrames }));
  } catch (e) {
    e.message += host.story();
    throw e;
  } finally {
    if (viewer) await viewer.close();
    await host.close();
  }
});
