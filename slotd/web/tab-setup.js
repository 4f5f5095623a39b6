'use strict';
// ---- setup ---------------------------------------------------------------
async function assignIds(command) {
  const ip = $('as-ctrl').value;
  if (!ip) { toast('Выберите контроллер', 'error'); return; }
  const body = { controller_ip: ip, command };
  const from = +$('as-from').value;
  if (command === 'start' && from > 0) body.start_from = from;
  const r = await api('POST', '/assign_ids', body);
  $('as-out').textContent = JSON.stringify(r, null, 2);
}
async function assignStatus() {
  const ip = $('as-ctrl').value;
  const r = await api('GET', '/assign_ids/status' + (ip ? '?controller_ip=' + encodeURIComponent(ip) : ''));
  $('as-out').textContent = JSON.stringify(r, null, 2);
}
async function alive() {
  const ip = $('alive-ctrl').value;
  const list = await api('GET', '/alive' + (ip ? '?ip=' + encodeURIComponent(ip) : ''));
  $('alive-body').replaceChildren(...list.map((a) => el('tr', {},
    el('td', {}, a.controller_ip), el('td', {}, a.controller_port),
    el('td', {}, el('span', { class: 'pill ' + (a.reachable ? 'on' : 'off') }, a.reachable ? 'да' : 'нет')))));
}
async function deviceInfo() {
  const ip = $('info-ctrl').value, unit = +$('info-unit').value;
  const d = await api('GET', '/devices/' + encodeURIComponent(ip) + '/' + unit + '/info');
  $('info-body').replaceChildren(el('tr', {}, el('td', {}, d.unit), el('td', {}, d.type || '—'),
    el('td', {}, d.version || '—'), el('td', {}, d.uid || '—'), el('td', {}, d.timestamp || '—')));
}


onAction('as-start', () => assignIds('start'));
onAction('as-stop', () => assignIds('stop'));
onAction('as-status', assignStatus);
onAction('alive-btn', alive);
onAction('info-btn', deviceInfo);
