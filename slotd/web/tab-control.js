'use strict';
// ---- control -------------------------------------------------------------
function commandFromForm() {
  return { unit: +$('on-unit').value, number: +$('on-number').value, sub: +$('on-sub').value,
           color: $('on-color').value };
}
// writeUnits sends a lighting command. Units that could not be written come back
// listed in "failed" with a 200; each is shown as an error. True when every
// unit was written.
async function writeUnits(path, body) {
  const data = await api('POST', path, body);
  const failed = data && Array.isArray(data.failed) ? data.failed : [];
  for (const f of failed) toast('Модуль ' + f.unit + ' (' + f.controller_ip + '): ' + f.error, 'error');
  return failed.length === 0;
}
async function turnOn(ip, cmd) {
  if (await writeUnits('/turn_on', { controller_ip: ip, commands: [cmd] })) toast('Модуль ' + cmd.unit + ' включён');
  refreshDashboard();
}
async function turnOff(ip, unit) {
  if (await writeUnits('/turn_off', { controller_ip: ip, commands: [{ unit }] })) toast('Модуль ' + unit + ' выключен');
  refreshDashboard();
}
async function checkLights(ip) {
  await api('GET', '/check' + (ip ? '?ip=' + encodeURIComponent(ip) : ''));
  toast('Самотест запущен');
  setTimeout(refreshDashboard, 2000);
}
async function clearLights(ip) {
  await api('GET', '/clear' + (ip ? '?ip=' + encodeURIComponent(ip) : ''));
  toast('Модули погашены');
  refreshDashboard();
}
function buttonsOf(s) {
  const b = [];
  if (s.btn_led_pressed) b.push('led');
  if (s.btn_fun_pressed) b.push('fun');
  if (s.btn_min_pressed) b.push('minus');
  if (s.btn_arrows_pressed) b.push('arrows');
  return b.join(', ');
}
async function readUnits() {
  const q = { ip: $('rd-ctrl').value };
  const ids = parseIds($('rd-ids').value);
  if (ids.length) q.ptl_ids = ids;
  if ($('rd-mode').value) q.mode = $('rd-mode').value;
  const list = await api('POST', '/ptls', q);
  $('rd-body').replaceChildren(...list.map((s) => el('tr', {},
    el('td', {}, s.unit), el('td', {}, s.state), el('td', {}, s.color ? el('span', { class: 'swatch', style: 'background:' + (CSS_COLORS[s.color] || '#ccc') }) : '', ' ', s.color || ''),
    el('td', {}, s.number), el('td', {}, s.sub), el('td', {}, buttonsOf(s)))));
  if (!list.length) $('rd-body').append(el('tr', {}, el('td', { colspan: 6, class: 'muted' }, 'нет модулей')));
}


onAction('on-btn', () => turnOn($('on-ctrl').value, commandFromForm()));
onAction('off-btn', () => turnOff($('on-ctrl').value, +$('on-unit').value));
onAction('check-all', () => checkLights(''));
onAction('clear-all', () => clearLights(''));
onAction('rd-btn', readUnits);
