'use strict';
// ---- analytics -----------------------------------------------------------
function barChart(target, entries, colorOf) {
  const max = Math.max(1, ...entries.map(([, v]) => v));
  target.replaceChildren(...entries.map(([k, v]) => el('div', { class: 'col' },
    el('div', { class: 'num' }, v || ''),
    el('div', { class: 'bar', 'data-key': k, 'data-value': v,
                style: 'height:' + Math.round(100 * v / max) + '%' + (colorOf ? ';background:' + colorOf(k) : '') }),
    el('div', { class: 'lbl' }, k))));
  if (!entries.length) target.append(el('div', { class: 'muted' }, 'нет данных'));
}
const num = (v) => parseInt(v, 10) || 0;
async function loadStats() {
  const s = await api('GET', '/stats');
  $('st-act').textContent = s.total_activations;
  $('st-deact').textContent = s.total_deactivations;
  $('st-btn').textContent = s.total_button_presses;
  const sorted = (o) => Object.entries(o || {}).map(([k, v]) => [k, num(v)]).sort((a, b) => b[1] - a[1]);
  barChart($('ch-colors'), sorted(s.colors), (k) => CSS_COLORS[k] || '#64748b');
  barChart($('ch-ctrls'), sorted(s.controllers));
  const hours = [];
  for (let h = 0; h < 24; h++) hours.push([pad2(h), num((s.hourly || {})[pad2(h)])]);
  barChart($('ch-hourly'), hours);
  const rows = (list) => (list || []).map((e) => el('tr', {}, el('td', { class: 'mono' }, e.key), el('td', {}, e.count)));
  $('top-units').replaceChildren(...rows(s.top_units));
  $('top-buttons').replaceChildren(...rows(s.top_buttons));
  const days = Object.entries(s.daily || {}).sort((a, b) => b[0].localeCompare(a[0])).slice(0, 30);
  $('daily-body').replaceChildren(...days.map(([d, v]) => el('tr', {}, el('td', {}, d), el('td', {}, v))));
}
async function resetStats() {
  if (!confirm('Сбросить всю статистику?')) return;
  await api('DELETE', '/stats');
  toast('Статистика сброшена');
  quiet(loadStats());
}


onAction('st-refresh', loadStats);
onAction('st-reset', resetStats);
