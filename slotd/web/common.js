'use strict';
// slotd's console: what its tabs share. Requests, toasts, busy buttons, tabs
// and the live feed are the shared console script's (console.js); each tab
// has a file of its own (tab-*.js), the unit window too (unit-window.js),
// and app.js switches tabs and starts the page.
const COLORS = ['Red', 'Green', 'Blue', 'Yellow', 'Pink', 'Cyan', 'White'];
const CSS_COLORS = { Red: '#ef4444', Green: '#22c55e', Blue: '#3b82f6', Yellow: '#facc15', Pink: '#f472b6',
                     Cyan: '#22d3ee', White: '#f8fafc', Off: '#9ca3af' };
const DEVICE_TYPES = ['2Sub_4Count', '0Sub_6Count', '0Sub_4Count', '0Sub_3Count', '0Sub_2Count'];
const WEBHOOK_EVENTS = ['button', 'task_confirmed', 'task_completed', 'task_timeout', 'task_cancelled',
                        'controller_offline', 'controller_online', 'unit_degraded', 'unit_unreachable',
                        'unit_recovered'];
const MAX_LOG = 500;

const S = { cfg: null, ctrls: [], tab: 'overview', dashBusy: false, unit: null, health: {} };

// el builds an element; attributes starting with "on" become listeners,
// children are nodes or text.
function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k === 'class') e.className = v;
    else if (k === 'style') e.style.cssText = v;
    else if (k in e && typeof v !== 'string') e[k] = v;
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of kids.flat()) if (c !== null && c !== undefined) e.append(c instanceof Node ? c : String(c));
  return e;
}

// quiet turns a failure (already shown) into null, for loads whose caller
// goes on without the answer.
const quiet = (p) => p.catch(() => null);
// act makes a listener that keeps its button busy while fn runs.
const act = (fn) => (e) => { busy(e.currentTarget, () => fn(e)).catch(shownAlready); };

// ---- ID lists ------------------------------------------------------------
function unitsOf(c) {
  if (c.ids && c.ids.length) return c.ids.slice();
  const out = [];
  for (let i = c.start_id || 0; i <= (c.end_id || 0); i++) if (i >= 1) out.push(i);
  return out;
}
function fmtIds(ids) {
  const s = [...new Set(ids)].sort((a, b) => a - b);
  const parts = [];
  for (let i = 0; i < s.length; i++) {
    let j = i;
    while (j + 1 < s.length && s[j + 1] === s[j] + 1) j++;
    parts.push(j > i ? s[i] + '-' + s[j] : String(s[i]));
    i = j;
  }
  return parts.join(', ');
}
function parseIds(text) {
  const out = new Set();
  for (const raw of String(text).split(',')) {
    const p = raw.trim();
    if (!p) continue;
    const m = p.match(/^(\d+)\s*-\s*(\d+)$/);
    if (m) {
      const a = +m[1], b = +m[2];
      for (let i = Math.max(1, Math.min(a, b)); i <= Math.min(247, Math.max(a, b)); i++) out.add(i);
    } else if (/^\d+$/.test(p) && +p >= 1 && +p <= 247) out.add(+p);
  }
  return [...out].sort((a, b) => a - b);
}
const ctrlLabel = (c) => c.ip + ':' + c.port + ' (' + fmtIds(unitsOf(c)) + ')';
const ctrlKey = (list) => JSON.stringify(list.map((c) => [c.ip, c.port, unitsOf(c)]));
const pad2 = (n) => String(n).padStart(2, '0');
const localTime = (ts) => { const d = new Date(ts); return isNaN(d) ? (ts || '') : d.toLocaleString('ru-RU'); };

// ---- configuration and selectors -------------------------------------------
async function loadConfig() {
  S.cfg = await api('GET', '/config');
  $('demo-badge').hidden = !S.cfg.demo;
  return S.cfg;
}
function fillSelectors() {
  for (const s of document.querySelectorAll('select.ctrl-select')) {
    const keep = s.value;
    s.replaceChildren();
    if (s.dataset.blank) s.append(el('option', { value: '' }, 'все'));
    for (const c of S.ctrls) s.append(el('option', { value: c.ip }, ctrlLabel(c)));
    if ([...s.options].some((o) => o.value === keep)) s.value = keep;
  }
  const mass = $('mass-body');
  mass.replaceChildren(...S.ctrls.map((c) => el('tr', { 'data-ip': c.ip },
    el('td', {}, c.ip + ':' + c.port), el('td', {}, fmtIds(unitsOf(c))),
    el('td', {}, el('button', { class: 'act sec', onclick: act(() => checkLights(c.ip)) }, 'Зажечь'), ' ',
      el('button', { class: 'act danger', onclick: act(() => clearLights(c.ip)) }, 'Погасить')))));
}
function setControllers(list) {
  const changed = ctrlKey(list) !== ctrlKey(S.ctrls);
  S.ctrls = list.map((c) => ({ ...c }));
  if (changed) fillSelectors();
  return changed;
}
async function reloadConfigAndSelectors() {
  await loadConfig();
  setControllers(S.cfg.controllers || []);
}
