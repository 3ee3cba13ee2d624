// Faults during a session between the real server, the real host agent on Xvfb and
// chromium as the viewer, each with its recovery: the server killed and restarted, the
// viewer's browser killed, the agent killed in the middle of an upload. Each test prints
// how long the recovery took.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { openViewer } from './browser_viewer.mjs';
import { startRealHost, waitFor } from './real_host.mjs';

// Runs body with a fresh host side and a connected viewer that decodes frames; the host's
// story goes with a failure.
async function withSession(body) {
  const host = await startRealHost({ env: { DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/kestro-test-bus' } });
  const viewers = [];
  const open = async (options) => {
    const viewer = await openViewer(host, options);
    viewers.push(viewer);
    await waitFor(async () => (await viewer.stats())?.framesDecoded >= 10, { what: 'decoded frames', timeout: 60000 });
    return viewer;
  };
  try {
    const viewer = await open();
    await waitFor(() => host.events.some((e) => e.type === 'session_started'), { what: 'the session start' });
    await body(host, viewer, open);
  } catch (e) {
    e.message += host.story();
    throw e;
  } finally {
    for (const v of viewers) await v.close();
    await host.close();
  }
}

// The first event of type after index from, with its index.
function eventAfter(host, from, type) {
  const i = host.events.findIndex((e, k) => k >= from && e.type === type);
  return i >= 0 && { index: i, event: host.events[i] };
}

// The one-time password the host shows after event index upTo (exclusive).
function passwordBefore(host, upTo) {
  const latest = host.events.slice(0, upTo).reverse().find((e) => e.type === 'password' || e.type === 'online');
  return latest && latest.password;
}

test('the server killed during a session and restarted: the host is back with its ID and password and a new viewer connects', async () => {
  await withSession(async (host, viewer, open) => {
    const from = host.events.length;
    await host.killServer();
    // The host notices at once (its socket closes) and ends the session it can no longer steer.
    await waitFor(() => eventAfter(host, from, 'offline'), { what: 'the host offline', timeout: 30000 });
    const ended = await waitFor(() => eventAfter(host, from, 'session_ended'), { what: 'the session ended', timeout: 30000 });
    // The end brings a new one-time password; its line may come a moment after.
    await waitFor(() => eventAfter(host, ended.index, 'password'), { what: 'the new password', timeout: 30000 });
    await viewer.close();
    const shown = passwordBefore(host, host.events.length);

    const restartedAt = Date.now();
    const afterRestart = host.events.length;
    await host.startServer();
    const listeningAt = Date.now();
    const online = await waitFor(() => eventAfter(host, afterRestart, 'online'), { what: 'the host online again', timeout: 30000 });
    const onlineAt = Date.now();
    console.log(`server restart: the host was online again ${onlineAt - restartedAt} ms after the restart ` +
      `(${onlineAt - listeningAt} ms after the server listened)`);
    assert.equal(online.event.device_id, host.deviceId, 'the same device ID');
    assert.equal(online.event.password, shown, 'the password the host showed before the restart');
    assert.ok(onlineAt - listeningAt <= 4000, `online ${onlineAt - listeningAt} ms after the server listened`);

    const again = await open({ password: online.event.password });
    assert.equal(await again.status(), 'Connected');
    await waitFor(() => eventAfter(host, online.index, 'session_started'), { what: 'the new session' });
  });
});

test('the viewer browser killed: the host ends the session within 6 s and a new one starts', async () => {
  await withSession(async (host, viewer, open) => {
    const from = host.events.length;
    const killedAt = Date.now();
    viewer.kill();
    await waitFor(() => eventAfter(host, from, 'session_ended'), { what: 'the session to end', timeout: 30000, interval: 50 });
    const endedAt = Date.now();
    console.log(`viewer killed: the host ended the session ${endedAt - killedAt} ms later`);
    assert.ok(endedAt - killedAt <= 6000, `the session ended ${endedAt - killedAt} ms after the browser was killed`);
    assert.ok(!eventAfter(host, from, 'offline'), 'the host stayed online');

    // The host shows a new one-time password right after the end; the line may still be on its way.
    const ended = eventAfter(host, from, 'session_ended');
    const fresh = await waitFor(() => eventAfter(host, ended.index, 'password'), { what: 'the new password', timeout: 30000 });
    const again = await open({ password: fresh.event.password });
    assert.equal(await again.status(), 'Connected');
    await waitFor(() => eventAfter(host, ended.index, 'session_started'), { what: 'the new session' });
  });
});

test('the agent killed during an upload leaves no partial file under the final name', async () => {
  await withSession(async (host, viewer) => {
    const name = 'cut short.bin';
    const size = 256 * 1024 * 1024;
    // A file too big to arrive before the agent is killed, dropped on the page.
    await viewer.page.evaluate(([fileName, length]) => {
      const data = new Uint8Array(length);
      for (let i = 0; i < length; i += 4096) data[i] = i & 0xff;
      const dt = new DataTransfer();
      dt.items.add(new File([data], fileName));
      document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, [name, size]);
    const progress = await waitFor(() => host.events.find((e) => e.type === 'file' && e.event && e.event.type === 'progress' &&
      e.event.name === name && e.event.done >= 1024 * 1024), { what: 'the first MiB received', timeout: 60000, interval: 20 });
    host.agent.kill('SIGKILL');
    await host.agent.exited;
    assert.ok(progress.event.done < size, 'the file was still arriving');
    const left = fs.existsSync(host.downloads) ? fs.readdirSync(host.downloads) : [];
    console.log(`agent killed after ${progress.event.done} of ${size} bytes; download folder: ${JSON.stringify(left)}`);
    assert.deepEqual(left.filter((f) => f.startsWith('cut short')), [], 'nothing under the final name');
  });
});
