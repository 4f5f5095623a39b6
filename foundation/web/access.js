// Token access for the console pages, added to a page only when the service
// has tokens configured. The first answer 401 opens a small dialog that asks
// for the token once; it is kept for the browser tab's session
// (sessionStorage) and sent as "Authorization: Bearer" on every request,
// and the request is sent again. WebSocket feeds get a single-use ticket
// from POST /ws/ticket, so the token never goes into a URL. A 403 reaches
// the page as any error answer does, with the role it needs in its text.
(function () {
  'use strict';
  const KEY = 'access-token';
  const nativeFetch = window.fetch.bind(window);
  const NativeWebSocket = window.WebSocket;
  let asking = null;

  function token() {
    try { return sessionStorage.getItem(KEY) || ''; } catch (_) { return ''; }
  }

  function withToken(init) {
    const t = token();
    if (!t) return init;
    const next = Object.assign({}, init || {});
    const headers = new Headers(next.headers || {});
    headers.set('Authorization', 'Bearer ' + t);
    next.headers = headers;
    return next;
  }

  // ask shows the dialog (one at a time, whatever the number of requests
  // waiting) and resolves true once a token was entered.
  function ask(rejected) {
    if (asking) return asking;
    asking = new Promise(resolve => {
      const box = document.createElement('div');
      box.id = 'access-dialog';
      box.setAttribute('role', 'dialog');
      box.style.cssText = 'position:fixed;inset:0;display:flex;align-items:center;justify-content:center;' +
        'background:rgba(0,0,0,.45);z-index:10000;font:14px system-ui,sans-serif';
      box.innerHTML = '<form style="background:#fff;color:#111;padding:18px 20px;border-radius:8px;min-width:320px">' +
        '<div style="font-weight:600;margin-bottom:8px">Требуется токен доступа</div>' +
        '<div id="access-note" style="color:#b91c1c;margin-bottom:8px"></div>' +
        '<input id="access-token" type="password" autocomplete="off" style="width:100%;box-sizing:border-box;padding:6px">' +
        '<div style="margin-top:12px;text-align:right"><button id="access-ok" type="submit">Войти</button></div></form>';
      box.querySelector('#access-note').textContent = rejected ? 'Токен не принят.' : '';
      box.querySelector('form').addEventListener('submit', e => {
        e.preventDefault();
        const t = box.querySelector('#access-token').value.trim();
        if (!t) return;
        try { sessionStorage.setItem(KEY, t); } catch (_) { /* private mode: this page only */ }
        box.remove();
        asking = null;
        resolve(true);
      });
      document.body.appendChild(box);
      box.querySelector('#access-token').focus();
    });
    return asking;
  }

  window.fetch = async function (input, init) {
    let res = await nativeFetch(input, withToken(init));
    for (let tries = 0; res.status === 401 && tries < 3; tries++) {
      await ask(token() !== '');
      res = await nativeFetch(input, withToken(init));
    }
    return res;
  };

  // ticket fetches a WebSocket ticket synchronously, since the constructor
  // must return the socket at once; none without a token (a failed
  // handshake then makes the page reconnect later, after the dialog).
  function ticket() {
    if (!token()) return '';
    try {
      const x = new XMLHttpRequest();
      x.open('POST', '/ws/ticket', false);
      x.setRequestHeader('Authorization', 'Bearer ' + token());
      x.send();
      return x.status === 200 ? (JSON.parse(x.responseText).ticket || '') : '';
    } catch (_) {
      return '';
    }
  }

  function AccessWebSocket(url, protocols) {
    const t = ticket();
    if (t) url = String(url) + (String(url).includes('?') ? '&' : '?') + 'ticket=' + encodeURIComponent(t);
    return protocols === undefined ? new NativeWebSocket(url) : new NativeWebSocket(url, protocols);
  }
  AccessWebSocket.prototype = NativeWebSocket.prototype;
  ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED'].forEach(k => { AccessWebSocket[k] = NativeWebSocket[k]; });
  window.WebSocket = AccessWebSocket;
})();
