// The self-updater against a local HTTPS feed: test keys and signatures from minisign, a
// private certificate from openssl. A download whose signature does not verify is refused
// and the executable stays; one that verifies replaces it; a copy this user cannot replace
// is never downloaded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

const probe = process.env.UPDATER_PROBE;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-updater-'));
const file = (name) => path.join(dir, name);
let server;
let feedVersion = '0.14.0';
let signatureKey = 'good';
let downloads = 0;

function keyPair(name) {
  execFileSync('minisign', ['-G', '-W', '-f', '-p', file(`${name}.pub`), '-s', file(`${name}.sec`)], { stdio: 'ignore' });
}
function sign(name, target) {
  execFileSync('minisign', ['-S', '-s', file(`${name}.sec`), '-m', target, '-x', `${target}.${name}.minisig`], { stdio: 'ignore' });
  return fs.readFileSync(`${target}.${name}.minisig`);
}

before(async () => {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', file('key.pem'), '-out', file('cert.pem'), '-subj', '/CN=127.0.0.1', '-addext',
    'subjectAltName=IP:127.0.0.1', '-days', '2'], { stdio: 'ignore' });
  keyPair('good');
  keyPair('other');
  fs.writeFileSync(file('kestro-new'), '#!/bin/sh\necho new build\n');
  const signatures = { good: sign('good', file('kestro-new')), other: sign('other', file('kestro-new')) };
  server = https.createServer({ key: fs.readFileSync(file('key.pem')), cert: fs.readFileSync(file('cert.pem')) }, (req, res) => {
    const port = server.address().port;
    if (req.url === '/downloads/latest.json') {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({
        version: feedVersion,
        platforms: { 'linux-x86_64': { url: `https://127.0.0.1:${port}/kestro-new`, signature: signatures[signatureKey].toString('base64') } },
      }));
    } else if (req.url === '/kestro-new') {
      downloads++;
      res.end(fs.readFileSync(file('kestro-new')));
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
});

after(() => server?.close());

// The feed is served by this process, so the probe runs without blocking it.
async function runProbe(executable, version = '0.13.0', user = null) {
  const feed = `https://127.0.0.1:${server.address().port}/downloads/latest.json`;
  const pubkey = fs.readFileSync(file('good.pub')).toString('base64');
  const args = [probe, feed, pubkey, file('cert.pem'), executable, version];
  const command = user ? ['setpriv', ['--reuid', user, '--regid', user, '--clear-groups', ...args]] : [args[0], args.slice(1)];
  const { stdout } = await promisify(execFile)(command[0], command[1], { encoding: 'utf8' });
  return JSON.parse(stdout);
}

function oldExecutable(folder = dir) {
  const exe = path.join(folder, 'kestro');
  fs.writeFileSync(exe, '#!/bin/sh\necho old build\n', { mode: 0o755 });
  return exe;
}

test('a feed with the running version offers nothing', async () => {
  feedVersion = '0.13.0';
  const out = await runProbe(oldExecutable());
  assert.deepEqual(out, { offer: null, installed: false, error: null });
  feedVersion = '0.14.0';
});

test('an update whose signature does not verify is refused and nothing is replaced', async () => {
  signatureKey = 'other';
  const exe = oldExecutable();
  const out = await runProbe(exe);
  signatureKey = 'good';
  assert.equal(out.offer, '0.14.0');
  assert.equal(out.installed, false);
  assert.match(out.error, /signature/);
  assert.equal(fs.readFileSync(exe, 'utf8'), '#!/bin/sh\necho old build\n');
  assert.deepEqual(fs.readdirSync(dir).filter((f) => f.startsWith('.kestro-update')), []);
});

test('an update that verifies replaces the executable', async () => {
  const exe = oldExecutable();
  const out = await runProbe(exe);
  assert.deepEqual(out, { offer: '0.14.0', installed: true, error: null });
  assert.equal(fs.readFileSync(exe, 'utf8'), '#!/bin/sh\necho new build\n');
  assert.equal(fs.statSync(exe).mode & 0o777, 0o755);
  assert.equal(execFileSync(exe, { encoding: 'utf8' }), 'new build\n');
});

test('a copy this user cannot replace is not downloaded', async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to make a copy owned by someone else');
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-system-'));
  fs.chmodSync(folder, 0o755);
  fs.chmodSync(dir, 0o755);
  for (const f of ['cert.pem', 'good.pub']) fs.chmodSync(file(f), 0o644);
  const exe = oldExecutable(folder);
  const before = downloads;
  let out;
  try {
    out = await runProbe(exe, '0.13.0', '65534');
  } catch (e) {
    return t.skip(`the probe cannot run as another user here: ${e.message.split('\n')[0]}`);
  }
  assert.equal(out.offer, '0.14.0');
  assert.match(out.error, /belongs to another user/);
  assert.equal(downloads, before);
  assert.equal(fs.readFileSync(exe, 'utf8'), '#!/bin/sh\necho old build\n');
});
