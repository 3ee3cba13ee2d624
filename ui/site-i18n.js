// The web site's pages (landing, privacy, support and error pages) in the visitor's language:
// the choice made on the web app's page, else the browser's. Sentences with names in them
// carry their English key in `data-t`; each {name} in it is the child marked data-var="name",
// which is moved into the translated sentence as it stands, so names stay escaped markup.
/* global t, setLanguage */
'use strict';
(function () {
  let pref = 'system';
  try { pref = window.localStorage.getItem('lang') || 'system'; } catch (e) { /* storage refused */ }
  setLanguage(pref);
  // Picture descriptions too, which the engine leaves as they are.
  for (const e of document.querySelectorAll('img[alt]')) if (e.alt) e.alt = t(e.alt);

  function fill(node, key) {
    const vars = {};
    for (const v of node.querySelectorAll('[data-var]')) if (!(v.dataset.var in vars)) vars[v.dataset.var] = v;
    const parts = t(key).split(/\{(\w+)\}/);
    const out = [];
    parts.forEach((part, i) => {
      if (i % 2 === 0) { if (part) out.push(document.createTextNode(part)); return; }
      const v = vars[part];
      // A name used twice is copied the second time.
      out.push(v ? (v.isConnected && out.includes(v) ? v.cloneNode(true) : v) : document.createTextNode('{' + part + '}'));
    });
    node.replaceChildren(...out);
  }
  for (const node of document.querySelectorAll('[data-t]')) fill(node, node.dataset.t);

  const title = document.querySelector('[data-title]');
  if (title) {
    const names = {};
    for (const v of title.querySelectorAll('[data-var]')) names[v.dataset.var] = v.textContent;
    document.title = t(title.dataset.title, names);
  } else {
    document.title = t(document.title);
  }
})();
