// How much longer than on an idle machine a test may wait for a state: a loaded machine runs
// the programs under test several times slower. KESTRO_TEST_TIME_SCALE sets the factor;
// without it the factor follows the machine's load per core when the test starts (1 to 4).
// Only node's own modules are used, so tests of every folder can import this.
import os from 'node:os';

export const timeScale = (() => {
  const set = Number(process.env.KESTRO_TEST_TIME_SCALE);
  if (set > 0) return set;
  const perCore = os.loadavg()[0] / os.availableParallelism();
  return Math.min(4, Math.max(1, perCore));
})();

export const scaled = (ms) => Math.round(ms * timeScale);

// What a check returned, short enough for a failure message.
export function describeSeen(value) {
  let text;
  try {
    text = typeof value === 'string' ? value : JSON.stringify(value);
  } catch {
    text = String(value);
  }
  text = text ?? String(value);
  return text.length > 300 ? text.slice(0, 300) + '...' : text;
}
