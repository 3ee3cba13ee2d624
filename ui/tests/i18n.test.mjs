// Translation engine and dictionary.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServers, launchBrowser, uiDir } from './fixtures/harness.mjs';

const placeholders = (s) => (s.match(/\{\w+\}/g) || []).sort();

// Every sentence the server can send: the account API and the support desk make their texts
// only from one list (server/account/account_texts.hpp), the signalling hub its refusals from
// another (server/hub_texts.hpp), and the pages look each one up as it stands.
function textList(file, name) {
  const header = fs.readFileSync(path.join(uiDir, '..', 'server', ...file.split('/')), 'utf8');
  const start = header.indexOf(name + '[] = {');
  assert.ok(start >= 0, name + ' is found in ' + file);
  const block = header.slice(start, header.indexOf('};', start));
  return [...block.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => JSON.parse('"' + m[1] + '"'));
}
function serverTexts() {
  const account = textList('account/account_texts.hpp', 'kUserTexts');
  const hub = textList('hub_texts.hpp', 'kHubTexts');
  assert.ok(account.length >= 20 && hub.length >= 10, 'the server text lists are found');
  return [...account, ...hub];
}

test('every text the server can send is a dictionary key in both languages', () => {
  const text = fs.readFileSync(path.join(uiDir, 'i18n-dict.js'), 'utf8');
  const dict = JSON.parse(text.slice(text.indexOf('=') + 1).trim().replace(/;$/, ''));
  for (const sentence of serverTexts()) {
    for (const lang of ['ms', 'zh']) {
      assert.ok(typeof dict[lang][sentence] === 'string' && dict[lang][sentence] !== '', lang + ' lacks "' + sentence + '"');
    }
  }
});

// The sentences the desktop program answers the main window's commands with (its own texts,
// desktop/commands/command_texts.hpp): the page looks each one up as it stands.
test('every sentence the desktop program answers the settings panes with is a dictionary key', () => {
  const header = fs.readFileSync(path.join(uiDir, '..', 'desktop', 'commands', 'command_texts.hpp'), 'utf8');
  const constant = (name) => {
    const m = new RegExp('\\b' + name + ' =\\s*((?:"(?:[^"\\\\]|\\\\.)*"\\s*)+);').exec(header);
    assert.ok(m, name + ' is found in command_texts.hpp');
    return [...m[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((x) => JSON.parse('"' + x[1] + '"')).join('');
  };
  const text = fs.readFileSync(path.join(uiDir, 'i18n-dict.js'), 'utf8');
  const dict = JSON.parse(text.slice(text.indexOf('=') + 1).trim().replace(/;$/, ''));
  for (const name of ['kUseAtLeast8Characters', 'kServerNeedsWss', 'kServiceNotInstalled', 'kServiceNotRemoved', 'kNoFileManagerOpened',
    'kCannotElevateForService']) {
    const sentence = constant(name);
    for (const lang of ['ms', 'zh']) assert.ok(dict[lang][sentence], lang + ' lacks ' + name + ' "' + sentence + '"');
  }
});

test('the dictionary holds every key in both languages with its placeholders', () => {
  const text = fs.readFileSync(path.join(uiDir, 'i18n-dict.js'), 'utf8');
  const lines = text.split('\n');
  assert.match(lines[0], /^\/\/ /, 'starts with a one-line comment');
  const body = text.slice(text.indexOf('=') + 1).trim().replace(/;$/, '');
  const dict = JSON.parse(body);
  assert.deepEqual(Object.keys(dict).sort(), ['ms', 'zh']);
  const keys = JSON.parse(fs.readFileSync(new URL('./fixtures/dictionary-keys.json', import.meta.url), 'utf8'));
  assert.equal(keys.length, 586);
  // The web site's own pages (landing, privacy, support and error pages) add theirs.
  const site = JSON.parse(fs.readFileSync(new URL('./fixtures/site-keys.json', import.meta.url), 'utf8'));
  const all = [...new Set([...keys, ...serverTexts(), ...site])];
  for (const lang of ['ms', 'zh']) {
    assert.deepEqual(Object.keys(dict[lang]).sort(), all.slice().sort(), lang + ' has exactly the keys');
    for (const k of all) {
      assert.ok(dict[lang][k], lang + ' text for ' + k);
      assert.deepEqual(placeholders(dict[lang][k]), placeholders(k), lang + ' placeholders of ' + k);
    }
  }
  const telling = [
    ['Chat', 'Sembang', '聊天'], ['Left', 'Telah keluar', '已离开'], ['Print Screen', 'Print Screen', '截屏键'],
    ['Denies automatically in {n} s', 'Ditolak secara automatik dalam {n} s', '{n} 秒后自动拒绝'],
    ['Session ended: {reason}', 'Sesi tamat: {reason}', '会话已结束：{reason}'],
    ['Keys ▾', 'Kekunci ▾', '按键 ▾'], ['Start at login', 'Mula semasa log masuk', '登录时启动'],
  ];
  for (const [k, ms, zh] of telling) {
    assert.equal(dict.ms[k], ms);
    assert.equal(dict.zh[k], zh);
  }
});

let srv;
let br;
before(async () => { srv = await startServers(); br = await launchBrowser(); });
after(async () => { await br.close(); await srv.close(); });

test('a stored "zh" is applied at load, before the user acts', async () => {
  const page = await br.context.newPage();
  await page.addInitScript(() => { try { localStorage.setItem('lang', 'zh'); } catch (e) { /* */ } });
  await page.goto(srv.base + '/connect');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-Hans');
  assert.equal(await page.inputValue('#langSel'), 'zh');
  assert.equal((await page.textContent('#connectBtn')).trim(), '连接');
  assert.equal(await page.getAttribute('#deviceId', 'placeholder'), '设备 ID · 000 000 000');
  assert.equal((await page.textContent('#status')).trim(), '空闲');
  // The language names stay as written.
  assert.equal(await page.textContent('#langSel option[value="ms"]'), 'Bahasa Melayu');
  // Switching back restores the English.
  await page.selectOption('#langSel', 'en');
  assert.equal((await page.textContent('#connectBtn')).trim(), 'Connect');
  assert.equal(await page.evaluate(() => localStorage.getItem('lang')), 'en');
  await page.evaluate(() => localStorage.removeItem('lang'));
  await page.close();
});

test('texts, attributes and placeholders follow the engine rules', async () => {
  const page = await br.context.newPage();
  await page.goto(srv.base + '/connect');
  const r = await page.evaluate(async () => {
    const out = {};
    const tick = () => new Promise((res) => setTimeout(res, 0));
    const box = document.createElement('div');
    box.innerHTML = '<span id="a">\n   Chat  \n</span><span id="n">00:42</span><span id="s">since 10:00</span>' +
      '<span id="x" data-no-i18n>Chat</span><button id="b" title="Show password">x</button>';
    document.body.append(box);
    setLanguage('ms');
    out.chat = document.getElementById('a').textContent;
    out.num = document.getElementById('n').textContent;
    out.since = document.getElementById('s').textContent;
    out.exempt = document.getElementById('x').textContent;
    setLanguage('zh');
    document.getElementById('b').setAttribute('title', 'Hide password');
    await tick();
    out.title = document.getElementById('b').title;
    const later = document.createElement('p');
    later.textContent = 'Disconnected';
    document.body.append(later);
    await tick();
    out.later = later.textContent;
    later.textContent = 'Session ended';
    await tick();
    out.rewritten = later.textContent;
    out.n = t('Denies automatically in {n} s', { n: 12 });
    out.keep = t('Session ended: {reason}');
    setLanguage('en');
    out.back = document.getElementById('a').textContent;
    out.backTitle = document.getElementById('b').title;
    setLanguage('fr');
    out.fr = [LANG, document.documentElement.lang];
    return out;
  });
  assert.equal(r.chat, '\n   Sembang  \n');
  assert.equal(r.num, '00:42');
  assert.equal(r.since, 'since 10:00');
  assert.equal(r.exempt, 'Chat');
  assert.equal(r.title, '隐藏密码');
  assert.equal(r.later, '已断开连接');
  assert.equal(r.rewritten, '会话已结束');
  assert.equal(r.n, '12 秒后自动拒绝');
  assert.equal(r.keep, '会话已结束：{reason}');
  assert.equal(r.back, '\n   Chat  \n');
  assert.equal(r.backTitle, 'Hide password');
  assert.deepEqual(r.fr, ['en', 'en']);
  await page.close();
});

test('dialog texts are translated and answers pass through', async () => {
  const page = await br.context.newPage();
  await page.goto(srv.base + '/connect');
  let seen = '';
  page.on('dialog', (d) => { seen = d.message(); d.accept(); });
  const answer = await page.evaluate(() => {
    setLanguage('ms');
    return confirm('Remove this computer from your account? It keeps working with its ID and password.');
  });
  assert.equal(seen, 'Buang komputer ini daripada akaun anda? Ia masih berfungsi dengan ID dan kata laluannya.');
  assert.equal(answer, true);
  await page.close();
});

test('"system" follows the browser: Indonesian reads Malay', async () => {
  const id = await launchBrowser({ locale: 'id-ID' });
  try {
    const page = await id.context.newPage();
    await page.goto(srv.base + '/connect');
    assert.equal(await page.evaluate(() => LANG), 'ms');
    assert.equal((await page.textContent('#connectBtn')).trim(), 'Sambung');
  } finally {
    await id.close();
  }
});

test('the page works when the font service cannot be reached', async () => {
  const page = await br.context.newPage();
  await page.goto(srv.base + '/connect');
  const font = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
  assert.match(font, /Figtree.*system-ui.*sans-serif/);
  assert.equal((await page.textContent('#status')).trim(), 'Idle');
  await page.close();
});

test('the ID field fits its placeholder in every language, and a long error wraps on a phone', async () => {
  const page = await br.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(srv.base + '/connect');
  for (const lang of ['en', 'ms', 'zh']) {
    await page.evaluate((l) => setLanguage(l), lang);
    const fit = await page.evaluate(() => {
      const f = document.getElementById('deviceId');
      const cs = getComputedStyle(f);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = cs.fontWeight + ' ' + cs.fontSize + ' ' + cs.fontFamily;
      const inner = f.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      return { text: ctx.measureText(f.placeholder).width, inner, width: f.getBoundingClientRect().width };
    });
    assert.ok(fit.text <= fit.inner, lang + ': placeholder ' + fit.text + ' px in ' + fit.inner + ' px');
    assert.ok(fit.width >= 214, lang + ' keeps at least 214 px');
  }
  await page.setViewportSize({ width: 400, height: 800 });
  for (const lang of ['en', 'ms', 'zh']) {
    await page.evaluate((l) => setLanguage(l), lang);
    await page.evaluate(() => kestroViewer.setStatus("Couldn't reach that computer. A firewall may be blocking it. Try again, or try another network.", 'err'));
    const box = await page.evaluate(() => {
      const s = document.getElementById('status');
      return { cut: s.scrollWidth > s.clientWidth, right: s.getBoundingClientRect().right, lines: s.getBoundingClientRect().height / parseFloat(getComputedStyle(s).lineHeight || '16') };
    });
    assert.equal(box.cut, false, lang + ': the error is whole');
    assert.ok(box.right <= 400, lang + ': the error stays on screen');
  }
  await page.evaluate(() => setLanguage('en'));
  await page.close();
});
