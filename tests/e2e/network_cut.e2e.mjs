// The network between the viewer and the host cut and restored, in the private network
// namespace of with-netns.sh: the two peers reach each other only over the addresses of
// its veth pair (10.77.0.1 and .2; between local addresses the packets travel through
// "lo"), while the signalling goes to the server on 127.0.0.1. A cut drops every packet
// to the veth addresses (and all IPv6) on the way out, so the session's media path is
// gone and the signalling stays. A short cut is survived; a long one ends the session on
// the host, and once the network is back a new viewer connects.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { openViewer } from './browser_viewer.mjs';
import { startRealHost, waitFor } from './real_host.mjs';

function tc(args) {
  const r = spawnSync('tc', args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`tc ${args.join(' ')}: ${r.stderr}`);
}

// An htb root whose default class passes everything and whose second class ends in a
// queue of length 0, which drops whatever the filters send there.
function cutNetwork() {
  tc(['qdisc', 'add', 'dev', 'lo', 'root', 'handle', '1:', 'htb', 'default', '10', 'r2q', '100000']);
  tc(['class', 'add', 'dev', 'lo', 'parent', '1:', 'classid', '1:10', 'htb', 'rate', '10gbit']);
  tc(['class', 'add', 'dev', 'lo', 'parent', '1:', 'classid', '1:20', 'htb', 'rate', '10gbit']);
  tc(['qdisc', 'add', 'dev', 'lo', 'parent', '1:20', 'handle', '20:', 'pfifo', 'limit', '0']);
  tc(['filter', 'add', 'dev', 'lo', 'parent', '1:', 'protocol', 'ip', 'prio', '1', 'u32', 'match', 'ip', 'dst', '10.77.0.0/24', 'flowid', '1:20']);
  tc(['filter', 'add', 'dev', 'lo', 'parent', '1:', 'protocol', 'ipv6', 'prio', '2', 'u32', 'match', 'u32', '0', '0', 'flowid', '1:20']);
}
function restoreNetwork() {
  spawnSync('tc', ['qdisc', 'del', 'dev', 'lo', 'root']);
}
after(restoreNetwork);

test('the network between viewer and host cut and restored: a short cut is survived, a long one ends the session and a new viewer connects', async () => {
  if (process.env.KESTRO_IN_NETNS !== '1') throw new Error('run through core/session/tests/with-netns.sh');
  const host = await startRealHost({ env: { DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/kestro-test-bus' } });
  const viewers = [];
  try {
    const viewer = await openViewer(host);
    viewers.push(viewer);
    const frames = async () => (await viewer.stats())?.framesDecoded || 0;
    await waitFor(async () => (await frames()) >= 10, { what: 'decoded frames', timeout: 60000 });
    await waitFor(() => host.events.some((e) => e.type === 'session_started'), { what: 'the session start' });
    const from = host.events.length;

    // Short: less than the 4 s without RTCP after which the host counts the viewer gone.
    cutNetwork();
    const cutAt = Date.now();
    await waitFor(async () => {
      const before = await frames();
      await new Promise((r) => setTimeout(r, 500));
      return (await frames()) === before;
    }, { what: 'the frames to stop', timeout: 10000, interval: 0 });
    const stopped = await frames();
    await new Promise((r) => setTimeout(r, Math.max(0, 2000 - (Date.now() - cutAt))));
    restoreNetwork();
    const restoredAt = Date.now();
    await waitFor(async () => (await frames()) > stopped + 10, { what: 'frames after a short cut', timeout: 30000, interval: 50 });
    console.log(`short cut of ${restoredAt - cutAt} ms: frames again ${Date.now() - restoredAt} ms after the restore`);
    assert.ok(!host.events.slice(from).some((e) => e.type === 'session_ended'), 'the session went on');
    assert.equal(await viewer.status(), 'Connected');

    // Long: the host ends the session (4 s of silence and its grace period after it).
    cutNetwork();
    const longCutAt = Date.now();
    const ended = await waitFor(() => host.events.slice(from).find((e) => e.type === 'session_ended'),
      { what: 'the host to end the session', timeout: 40000, interval: 50 });
    const endedAfter = Date.now() - longCutAt;
    console.log(`long cut: the host ended the session ${endedAfter} ms after the cut (${ended.reason})`);
    // 4 s without RTCP, then the 6 s grace for the path to come back.
    assert.ok(endedAfter <= 20000, `the session ended ${endedAfter} ms after the cut`);
    restoreNetwork();
    const backAt = Date.now();
    assert.ok(!host.events.slice(from).some((e) => e.type === 'offline'), 'the host stayed online');
    await viewer.close();
    const again = await openViewer(host);
    viewers.push(again);
    await waitFor(async () => (await again.stats())?.framesDecoded >= 10, { what: 'frames of the new viewer', timeout: 60000 });
    console.log(`long cut: a new viewer (a new browser) decoded frames ${Date.now() - backAt} ms after the restore`);
  } catch (e) {
    e.message += host.story();
    throw e;
  } finally {
    restoreNetwork();
    for (const v of viewers) await v.close();
    await host.close();
  }
});
