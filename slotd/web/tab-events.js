'use strict';
// ---- events --------------------------------------------------------------
function logLine(raw) {
  let text;
  let type = '';
  try {
    const m = JSON.parse(raw);
    type = (m && m.type) || '';
    const d = (m && typeof m.data === 'object' && m.data) || m || {};
    const ip = d.controller_ip || d.ip;
    if (ip !== undefined && d.unit !== undefined) {
      text = ip + ':' + d.unit;
      if (d.button_type !== undefined) text += ' btn=' + d.button_type;
      if (d.active !== undefined) text += ' active=' + d.active;
      if (type === 'unit_health') text += ' status=' + d.status;
    } else {
      text = JSON.stringify(m);
    }
  } catch (_) {
    text = raw;
  }
  const log = $('ev-log');
  log.prepend(el('div', { class: 'ev-line', 'data-type': type },
    el('span', { class: 't' }, new Date().toLocaleTimeString('ru-RU')), el('span', { class: 'ty' }, type || '—'), text));
  while (log.children.length > MAX_LOG) log.lastChild.remove();
  $('ev-count').textContent = '(' + log.children.length + ')';
}
async function loadHistory() {
  const list = await api('GET', '/events?count=100');
  $('hist-body').replaceChildren(...list.slice().reverse().map((e) => el('tr', {},
    el('td', { class: 'mono' }, e.id), el('td', { class: 'mono' }, JSON.stringify(e.data)))));
}

// ---- live feed -----------------------------------------------------------
function connectWs() {
  liveFeed('/ws/events', {
    state: 'ws-state', open: 'подключено', closed: 'отключено',
    onMessage: (m, raw) => {
      logLine(raw);
      if (m && m.type === 'unit_health') {
        S.health[m.ip + ':' + m.unit] = m.status;
        const cell = document.querySelector('.cell[data-ip="' + CSS.escape(String(m.ip)) + '"][data-unit="' + m.unit + '"]');
        if (cell) healthMark(cell, m.status);
      }
    },
  });
}

onAction('ev-clear', () => { $('ev-log').replaceChildren(); $('ev-count').textContent = ''; });
onAction('hist-btn', loadHistory);
