// Screenshots of the main window page and of the blocks around the remote screen, light and
// dark, in the three languages, written to build/ui-screens for a person to look at; the
// tests check what a machine can (the title bar fits, the stage stays dark).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServers, launchBrowser, waitFor, uiDir } from './fixtures/harness.mjs';
import { openAppPage, sampleState } from './fixtures/fake-shell.mjs';

let srv;
let br;

before(async () => {
  srv = await startServers();
  br = await launchBrowser({ viewport: { width: 1000, height: 680 } });
});
after(async () => {
  await br?.close();
  await srv?.close();
});

// A fresh page of app.html with the stand-in shell (fixtures/fake-shell.mjs), or with the
// sample tabs.
const openApp = ({ context = br.context, sample = false, ...options } = {}) =>
  openAppPage(context, srv.base, { ...options, init: sample ? { path: path.join(uiDir, 'tests', 'fixtures', 'app-sample.js') } : null });
// Screenshots of the page at the main window's size, light and dark, in the three languages,
// written to build/ui-screens/app for a person to look at; the test checks what a machine can:
// the title bar and the tabs fit at the window's smallest width.
test('screenshots in light and dark; the title bar fits in every language', async () => {
  const out = path.join(process.env.KESTRO_BINARY_DIR || path.resolve(uiDir, '..', 'build'), 'ui-screens', 'app');
  fs.mkdirSync(out, { recursive: true });
  const shots = [
    ['host', 'light', 'en', null], ['host', 'dark', 'en', null], ['connect', 'light', 'en', null], ['connect', 'dark', 'en', null],
    ['settings', 'light', 'en', null], ['settings', 'dark', 'ms', null], ['host', 'dark', 'zh', 'request'], ['host', 'light', 'ms', 'welcome'],
    ['host', 'dark', 'en', 'welcome'], ['host', 'light', 'en', 'toasts'],
  ];
  // Two page loads: one greeted by the welcome, one without; the state changes in between.
  let page = null;
  let greeted = null;
  for (const [tab, theme, language, extra] of shots) {
    const greet = extra === 'welcome';
    if (!page || greeted !== greet) {
      await page?.close();
      page = await openApp({ sample: true, storage: greet ? {} : { welcomed: '1' }, state: sampleState({ theme, language }) });
      greeted = greet;
    }
    await page.evaluate(async ([th, lang, t, ex]) => {
      Object.assign(window.__shell.state, { theme: th, language: lang });
      await window.KestroApp.refresh();
      window.KestroApp.showTab(t);
      document.querySelectorAll('#toasts > *').forEach((n) => n.remove());
      window.KestroApp.closeDialog('request');
      if (ex === 'request') window.KestroApp.openDialog('request');
      if (ex === 'toasts') {
        window.KestroApp.toast('report.pdf received', 'good', { label: 'Show in folder', run() {} });
        window.KestroApp.toast('b.bin: Disk full', 'bad');
        window.KestroApp.toast('Session started with Alice', 'info');
      }
    }, [theme, language, tab, extra]);
    await waitFor(() => page.evaluate(() => document.getAnimations().length === 0), { what: 'animations to end' });
    await page.screenshot({ path: path.join(out, `${tab}-${theme}-${language}${extra ? '-' + extra : ''}.png`) });
  }
  await page.close();
  page = await openApp({ sample: true, state: sampleState({ online: false, status: 'Connecting to server...' }) });
  for (const language of ['en', 'ms', 'zh']) {
    for (const width of [760, 1000]) {
      await page.setViewportSize({ width, height: 520 });
      await page.evaluate(async (lang) => {
        window.__shell.state.language = lang;
        await window.KestroApp.refresh();
      }, language);
      const fit = await page.evaluate(() => {
        const bar = document.getElementById('titlebar');
        const tabs = Array.from(document.querySelectorAll('.ks-tab')).map((t) => t.getBoundingClientRect());
        const end = document.querySelector('.ks-titlebar-end').getBoundingClientRect();
        const pill = document.getElementById('connPill');
        return {
          overflow: bar.scrollWidth - bar.clientWidth,
          oneLine: tabs.every((r) => r.height <= 40),
          clear: tabs.every((r) => r.right <= end.left),
          buttonsIn: end.right <= window.innerWidth + 0.5,
          pillWhole: pill.scrollWidth <= pill.clientWidth,
        };
      });
      assert.deepEqual(fit, { overflow: 0, oneLine: true, clear: true, buttonsIn: true, pillWhole: true }, `${language} at ${width}`);
      if (width === 760) await page.screenshot({ path: path.join(out, `titlebar-760-${language}.png`), clip: { x: 0, y: 0, width: 760, height: 60 } });
    }
  }
  await page.close();
});


test('screenshots of the blocks around the remote screen, light and dark', async () => {
  const out = path.join(process.env.KESTRO_BINARY_DIR || path.resolve(uiDir, '..', 'build'), 'ui-screens', 'stage');
  fs.mkdirSync(out, { recursive: true });
  const page = await br.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(srv.base + '/test/stage-sample.html');
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.screenshot({ path: path.join(out, `stage-${theme}.png`) });
  }
  // The stage is dark in both themes; the side panels follow the theme.
  const colours = await page.evaluate(() => ['stage', 'chatPanel'].map((id) => getComputedStyle(document.getElementById(id)).backgroundColor));
  assert.deepEqual(colours, ['rgb(14, 18, 34)', 'rgb(22, 26, 46)']);
  await page.close();
});
