// Kestro translation engine: pages are written in English and the English text is the
// key; this script translates a page in place and follows later changes.
'use strict';

const KESTRO_LANGS = { en: 'English', ms: 'Bahasa Melayu', zh: '中文' };
var LANG = 'en';
const I18N_ATTRS = ['placeholder', 'title', 'aria-label'];
const I18N_ORIG = new WeakMap();
let i18nBusy = false;

function systemLang() {
  const nav = String((navigator && navigator.language) || 'en').toLowerCase() || 'en';
  if (nav.startsWith('ms') || nav.startsWith('id')) return 'ms';
  if (nav.startsWith('zh')) return 'zh';
  return 'en';
}

function t(s, vars) {
  let out = s;
  const dict = window.I18N;
  if (LANG !== 'en' && dict && dict[LANG] && typeof dict[LANG][s] === 'string' && dict[LANG][s] !== '') {
    out = dict[LANG][s];
  }
  out = String(out);
  if (vars) {
    out = out.replace(/\{(\w+)\}/g, (m, name) => (vars[name] === undefined || vars[name] === null ? m : String(vars[name])));
  }
  return out;
}

// Whether s is a text the pages can say in every language (a key of the dictionary): any
// other text (a program's technical error, say) needs a sentence that is.
/* exported i18nKnows */
function i18nKnows(s) {
  if (typeof s !== 'string' || !s) return false;
  const dict = window.I18N;
  return !!dict && Object.values(dict).some((texts) => !!texts && Object.prototype.hasOwnProperty.call(texts, s));
}

// Times, counters, device IDs and percentages are never looked up.
const I18N_SKIP = /^[\d\s·:.,%()+\-/]*$/;

function i18nExempt(node) {
  let n = node.nodeType === Node.ELEMENT_NODE ? node : node.parentNode;
  while (n && n.nodeType === Node.ELEMENT_NODE) {
    const tag = n.tagName;
    if (tag === 'SCRIPT' || tag === 'STYLE' || n.hasAttribute('data-no-i18n')) return true;
    n = n.parentNode;
  }
  return false;
}

function i18nText(node) {
  const remembered = I18N_ORIG.get(node);
  const english = remembered !== undefined ? remembered : node.nodeValue;
  const key = english.trim();
  if (!key || I18N_SKIP.test(key)) return;
  const translation = t(key);
  if (remembered === undefined) {
    if (translation === key) return;
    I18N_ORIG.set(node, english);
  }
  const text = english.replace(key, () => translation);
  if (node.nodeValue !== text) node.nodeValue = text;
}

function i18nAttrs(elem) {
  if (!elem.hasAttribute) return;
  for (const a of I18N_ATTRS) {
    if (!elem.hasAttribute(a)) continue;
    let rec = I18N_ORIG.get(elem);
    if (!rec) { rec = {}; I18N_ORIG.set(elem, rec); }
    const current = elem.getAttribute(a);
    if (rec[a] === undefined || current !== rec['=' + a]) rec[a] = current;
    const value = t(rec[a]);
    rec['=' + a] = value;
    if (current !== value) elem.setAttribute(a, value);
  }
}

function i18nTree(root) {
  if (!root) return;
  if (root.nodeType === Node.TEXT_NODE) {
    if (!i18nExempt(root)) i18nText(root);
    return;
  }
  if (root.nodeType !== Node.ELEMENT_NODE || i18nExempt(root)) return;
  i18nAttrs(root);
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
    acceptNode(n) {
      if (n.nodeType === Node.ELEMENT_NODE &&
          (n.tagName === 'SCRIPT' || n.tagName === 'STYLE' || n.hasAttribute('data-no-i18n'))) {
        return NodeFilter.FILTER_REJECT;
      }
      return NodeFilter.FILTER_ACCEPT;
    },
  });
  let n = walker.nextNode();
  while (n) {
    if (n.nodeType === Node.TEXT_NODE) i18nText(n); else i18nAttrs(n);
    n = walker.nextNode();
  }
}

function i18nOnMutations(records) {
  // English too: a text the page rewrites after a translation must drop its remembered key.
  if (i18nBusy) return;
  i18nBusy = true;
  try {
    for (const r of records) {
      if (r.type === 'characterData') {
        const node = r.target;
        if (i18nExempt(node)) continue;
        const remembered = I18N_ORIG.get(node);
        if (remembered !== undefined) {
          const key = remembered.trim();
          // The engine's own write: the text still holds the translation.
          if (node.nodeValue.includes(t(key))) continue;
          I18N_ORIG.delete(node);
        }
        i18nText(node);
      } else if (r.type === 'attributes') {
        if (!i18nExempt(r.target)) i18nAttrs(r.target);
      } else if (r.type === 'childList') {
        r.addedNodes.forEach((n) => i18nTree(n));
      }
    }
  } finally {
    i18nBusy = false;
  }
}

const i18nObserver = new MutationObserver(i18nOnMutations);

/* exported setLanguage */
function setLanguage(pref) {
  let lang;
  if (!pref || pref === 'system') lang = systemLang();
  else if (Object.prototype.hasOwnProperty.call(KESTRO_LANGS, pref)) lang = pref;
  else lang = 'en';
  LANG = lang;
  document.documentElement.setAttribute('lang', lang === 'zh' ? 'zh-Hans' : lang);
  if (document.body) {
    i18nBusy = true;
    try { i18nTree(document.body); } finally { i18nBusy = false; }
    i18nObserver.disconnect();
    i18nObserver.takeRecords();
    i18nObserver.observe(document.body, {
      childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: I18N_ATTRS,
    });
  }
  document.dispatchEvent(new CustomEvent('kestro:language', { detail: { lang } }));
}

// Dialog texts pass through the dictionary too.
(function wrapDialogs() {
  for (const name of ['alert', 'confirm', 'prompt']) {
    const original = window[name];
    if (typeof original !== 'function') continue;
    window[name] = function (message, ...rest) {
      return original.call(window, t(message === undefined || message === null ? '' : String(message)), ...rest);
    };
  }
})();
