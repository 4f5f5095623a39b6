// The console's shared script, put into every service's page ahead of the
// page's own scripts. It is the one way a page talks to its service, reports
// failures, marks buttons busy, switches tabs and keeps a live feed, so the
// three consoles behave alike.
//
// api(method, path, body, opts) is the only request helper. Its contract:
//  - a 2xx answer resolves to the body: parsed JSON (null when empty or not
//    JSON), or the text itself with {text: true};
//  - every failure (no answer at all, or any other status) is shown here as
//    an error toast, and the promise rejects with an ApiError (status 0 when
//    there was no answer; the parsed error body in .body). The toast text is
//    opts.messages[status] when the caller gives one, else the body's
//    "detail" or "error", else "HTTP <status>"; a 403 says which role the
//    route needs.
// So a caller never shows a failure itself: it catches only to undo
// something or to show more (a form's field errors), and an ApiError nobody
// catches is dropped quietly by the handler at the end of this file.
//
// Access tokens: when a route answers 401, a dialog asks for the token once
// (one dialog, however many requests wait), keeps it for the browser tab's
// session (sessionStorage) and sends the request again with
// "Authorization: Bearer". Live feeds fetch a single-use ticket from
// POST /ws/ticket first, so the token never goes into a URL. With no token
// stored nothing is added to any request, so a service without tokens sees
// exactly what it saw before.
'use strict';

const $ = (id) => document.getElementById(id);

function esc(s) {
  return String(s ?? '').replace(/[&<>"']/g,
    (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

// ---- toasts -----------------------------------------------------------------
// kind is 'info' (the default), 'success' or 'error'. A toast whose text is
// already on screen is not stacked again (a poll against a stopped service
// would fill the screen); it stays a little longer instead.
const TOAST_MS = 3500;
function toast(text, kind) {
  const box = $('toast');
  if (!box) return;
  const cls = 'toast ' + (kind || 'info');
  for (const t of box.children) {
    if (t.textContent === String(text) && t.className === cls) {
      clearTimeout(t._timer);
      t._timer = setTimeout(() => t.remove(), TOAST_MS);
      return;
    }
  }
  const t = document.createElement('div');
  t.className = cls;
  t.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  t.textContent = text;
  t._timer = setTimeout(() => t.remove(), TOAST_MS);
  box.append(t);
}

// ---- access token -------------------------------------------------------------
const TOKEN_KEY = 'access-token';
let tokenDialog = null;

function accessToken() {
  try { return sessionStorage.getItem(TOKEN_KEY) || ''; } catch (_) { return ''; }
}

// askToken shows the dialog, one at a time, and resolves once a token was
// entered; rejected says that the token stored before was refused.
function askToken(rejected) {
  if (tokenDialog) return tokenDialog;
  tokenDialog = new Promise((resolve) => {
    const box = document.createElement('div');
    box.id = 'access-dialog';
    box.setAttribute('role', 'dialog');
    box.innerHTML = '<form><div class="title">Требуется токен доступа</div>' +
      '<div class="note" id="access-note"></div>' +
      '<input id="access-token" type="password" autocomplete="off">' +
      '<div class="buttons"><button class="act" id="access-ok" type="submit">Войти</button></div></form>';
    box.querySelector('#access-note').textContent = rejected ? 'Токен не принят.' : '';
    box.querySelector('form').addEventListener('submit', (e) => {
      e.preventDefault();
      const t = box.querySelector('#access-token').value.trim();
      if (!t) return;
      try { sessionStorage.setItem(TOKEN_KEY, t); } catch (_) { /* private mode: the page keeps none */ }
      box.remove();
      tokenDialog = null;
      resolve(true);
    });
    document.body.append(box);
    box.querySelector('#access-token').focus();
  });
  return tokenDialog;
}

// ---- requests -----------------------------------------------------------------
class ApiError extends Error {
  constructor(message, status, body) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

function requestInit(method, body) {
  const init = { method, headers: {} };
  if (body instanceof FormData || body instanceof Blob) {
    init.body = body;
  } else if (body !== undefined) {
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
    init.headers['Content-Type'] = 'application/json';
  }
  const t = accessToken();
  if (t) init.headers['Authorization'] = 'Bearer ' + t;
  return init;
}

function failureText(status, data, opts) {
  const own = opts && opts.messages && opts.messages[status];
  if (own) return own;
  const said = data && typeof data === 'object' &&
    (typeof data.detail === 'string' ? data.detail : typeof data.error === 'string' ? data.error : '');
  if (status === 403) return 'Недостаточно прав: ' + (said || 'HTTP 403');
  return said || 'HTTP ' + status;
}

async function api(method, path, body, opts) {
  let res, text;
  try {
    res = await fetch(path, requestInit(method, body));
    for (let tries = 0; res.status === 401 && tries < 3; tries++) {
      await askToken(accessToken() !== '');
      res = await fetch(path, requestInit(method, body));
    }
    text = await res.text();
  } catch (e) {
    const message = 'Нет связи с сервисом: ' + (e && e.message ? e.message : e);
    toast(message, 'error');
    throw new ApiError(message, 0, null);
  }
  let data = text;
  if (!(opts && opts.text)) {
    try { data = text ? JSON.parse(text) : null; } catch (_) { data = null; }
  }
  if (!res.ok) {
    const message = failureText(res.status, data, opts);
    toast(message, 'error');
    throw new ApiError(message, res.status, data);
  }
  return data;
}

// ---- busy controls ------------------------------------------------------------
// busy disables the controls (elements or ids) and marks them aria-busy while
// fn runs, so an action cannot be sent twice while its request waits; it
// resolves to fn's result. A control shared by two actions in flight is
// given back when the last one ends.
const busyCount = new WeakMap();
async function busy(controls, fn) {
  const els = [].concat(controls).map((c) => (typeof c === 'string' ? $(c) : c)).filter(Boolean);
  for (const el of els) {
    const n = busyCount.get(el) || 0;
    if (n === 0) el.dataset.wasDisabled = el.disabled ? '1' : '';
    busyCount.set(el, n + 1);
    el.disabled = true;
    el.setAttribute('aria-busy', 'true');
  }
  try {
    return await fn();
  } finally {
    for (const el of els) {
      const n = busyCount.get(el) - 1;
      busyCount.set(el, n);
      if (n > 0) continue;
      el.disabled = el.dataset.wasDisabled === '1';
      delete el.dataset.wasDisabled;
      el.removeAttribute('aria-busy');
    }
  }
}

// onAction runs fn(event) on the target's event ('click' unless given) with
// the target and the group busy meanwhile. Failures were shown already.
function onAction(target, fn, group, eventName) {
  const node = typeof target === 'string' ? $(target) : target;
  node.addEventListener(eventName || 'click', (ev) => {
    busy([node].concat(group || []), () => fn(ev)).catch(shownAlready);
  });
}

function shownAlready(e) {
  if (!(e instanceof ApiError)) toast(String((e && e.message) || e), 'error');
}

// ---- tabs ------------------------------------------------------------------------
// selectTab marks the tab button and shows the section "tab-<name>".
function selectTab(name) {
  for (const b of document.querySelectorAll('#tabs button')) b.classList.toggle('active', b.dataset.tab === name);
  for (const s of document.querySelectorAll('main > section')) s.classList.toggle('active', s.id === 'tab-' + name);
}
// initTabs wires the tab bar: a click selects the tab, then onShow(name)
// loads what it shows.
function initTabs(onShow) {
  for (const b of document.querySelectorAll('#tabs button')) {
    b.addEventListener('click', () => {
      selectTab(b.dataset.tab);
      if (onShow) Promise.resolve().then(() => onShow(b.dataset.tab)).catch(shownAlready);
    });
  }
}

// ---- live feeds ------------------------------------------------------------------
// liveFeed keeps a WebSocket to path open: it reconnects delay_ms after each
// close, and with a token in use it first fetches a ticket. opts.state names
// the element that shows the connection (its text from opts.open and
// opts.closed, class "on" while open); onOpen, onMessage(data, raw) with the
// parsed message (null when not JSON) and onClose are the page's.
function liveFeed(path, opts) {
  const delay = opts.delay_ms || 2000;
  const show = (open) => {
    const el = opts.state && $(opts.state);
    if (!el) return;
    el.textContent = open ? opts.open : opts.closed;
    el.classList.toggle('on', open);
  };
  const again = () => setTimeout(connect, delay);
  async function connect() {
    let url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + path;
    if (accessToken()) {
      let t;
      try { t = await api('POST', '/ws/ticket'); } catch (_) { again(); return; }
      url += (url.includes('?') ? '&' : '?') + 'ticket=' + encodeURIComponent(t.ticket);
    }
    let ws;
    try { ws = new WebSocket(url); } catch (_) { again(); return; }
    ws.onopen = () => { show(true); if (opts.onOpen) opts.onOpen(); };
    ws.onmessage = (ev) => {
      let data = null;
      try { data = JSON.parse(ev.data); } catch (_) { /* the page gets the raw text */ }
      if (opts.onMessage) opts.onMessage(data, ev.data);
    };
    ws.onerror = () => ws.close();
    ws.onclose = () => { show(false); if (opts.onClose) opts.onClose(); again(); };
  }
  connect();
}

// ---- links to routes ------------------------------------------------------------
// A link to one of the service's routes (marked data-api-link) cannot carry
// the token, so with a token in use it is fetched through api() and saved;
// without one it stays a plain link.
document.addEventListener('click', (e) => {
  const a = e.target.closest && e.target.closest('a[data-api-link]');
  if (!a || !accessToken()) return;
  e.preventDefault();
  const path = a.getAttribute('href');
  api('GET', path, undefined, { text: true }).then((text) => {
    const url = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
    const save = document.createElement('a');
    save.href = url;
    save.download = a.getAttribute('download') || path.split('/').pop();
    document.body.append(save);
    save.click();
    setTimeout(() => { URL.revokeObjectURL(url); save.remove(); }, 1000);
  }).catch(shownAlready);
});

// A failure nobody caught was shown when it happened; anything else that
// escapes a handler is shown now.
window.addEventListener('unhandledrejection', (e) => {
  e.preventDefault();
  shownAlready(e.reason);
});
