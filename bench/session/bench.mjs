// 1080p30 synthetic desktop video over a private veth pair to headless chromium:
// sample-in to frame-presented latency (p50/p95), the viewer's jitter-buffer delay and the
// host process's CPU. Run: bench/session/run.sh
import { startSession, waitFor, frameLatencies, percentile } from '../../tests/e2e/viewer.mjs';

const hostBinary = process.argv[2];
const seconds = Number(process.argv[3] || 20);
const s = await startSession({ hostBinary, hostArgs: ['--width', '1920', '--height', '1080', '--fps', '30', '--desktop'] });
try {
  await waitFor(async () => (await s.stats())?.framesDecoded >= 30, { timeout: 30000, what: 'video' });
  const start = await s.stats();
  const measuredFrom = Date.now();  // the start-up frames are left out
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const end = await s.stats();
  const summary = await s.summary();
  const frames = await s.frames();
  const all = frameLatencies(frames, summary.entries);
  const latencies = all.filter((_, i) => frames[i][1] >= measuredFrom);
  if (process.env.BENCH_LOG) {
    const e = summary.entries;
    console.log('entries', e.length, 'media span', e[e.length - 1][0] - e[0][0], 'wall span', e[e.length - 1][1] - e[0][1]);
    console.log('frames', frames.length, 'rtp span ms', ((frames[frames.length - 1][0] - frames[0][0]) >>> 0) / 90,
                'wall span', frames[frames.length - 1][1] - frames[0][1], 'first frame - first sample', frames[0][1] - e[0][1]);
    console.log('first frames', JSON.stringify(frames.slice(0, 5)), 'first entries', JSON.stringify(e.slice(0, 5)));
  }
  const jitterMs = (1000 * (end.jitterBufferDelay - start.jitterBufferDelay)) /
                   Math.max(1, end.jitterBufferEmittedCount - start.jitterBufferEmittedCount);
  const decodeMs = (1000 * (end.totalDecodeTime - start.totalDecodeTime)) /
                   Math.max(1, end.framesDecoded - start.framesDecoded);
  const fps = (end.framesDecoded - start.framesDecoded) / seconds;
  if (process.env.BENCH_LOG) console.log(s.log());
  console.log(JSON.stringify({
    frames_matched: latencies.length,
    latency_ms_p50: +percentile(latencies, 50).toFixed(1),
    latency_ms_p95: +percentile(latencies, 95).toFixed(1),
    jitter_buffer_ms: +jitterMs.toFixed(1),
    decode_ms: +decodeMs.toFixed(2),
    decoded_fps: +fps.toFixed(1),
    frames_dropped: end.framesDropped,
    packets_lost: end.packetsLost,
    host_cpu_percent: +summary.cpu_percent.toFixed(1),
    decoder: end.decoderImplementation,
  }, null, 1));
} finally {
  await s.close();
}
