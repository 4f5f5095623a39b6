'use strict';
// ---- scenarios -----------------------------------------------------------
async function loadTasks() {
  const list = await api('GET', '/scenarios/tasks');
  list.sort((a, b) => String(a.started_at).localeCompare(String(b.started_at)));
  $('tasks-body').replaceChildren(...list.map((t) => {
    const pct = t.total ? Math.round(100 * t.confirmed / t.total) : 0;
    return el('tr', { 'data-id': t.id },
      el('td', { class: 'mono' }, t.id), el('td', {}, t.name || ''), el('td', {}, t.mode),
      el('td', {}, el('span', { class: 'progress' }, el('div', { class: 'bar', style: 'width:' + pct + '%' })), ' ',
        el('span', { class: 'prog-text' }, t.confirmed + ' / ' + t.total)),
      el('td', {}, localTime(t.started_at)),
      el('td', {}, el('button', { class: 'act danger cancel', onclick: act(() => cancelTask(t.id)) }, 'Отменить')));
  }));
  if (!list.length) $('tasks-body').append(el('tr', {}, el('td', { colspan: 6, class: 'muted' }, 'нет выполняемых заданий')));
}
async function cancelTask(id) {
  await api('DELETE', '/scenarios/tasks/' + encodeURIComponent(id));
  toast('Задание ' + id + ' отменено');
  setTimeout(() => quiet(loadTasks()), 300);
}
async function startDemo() {
  const r = await api('POST', '/scenarios/demo/run', { program: $('demo-prog').value, controller_ip: $('demo-ctrl').value });
  toast('Демо запущено: ' + r.run_id);
  quiet(loadTasks());
}
const STATE_RU = { completed: 'выполнено', timeout: 'тайм-аут', cancelled: 'отменено', running: 'выполняется' };
async function loadTaskLog() {
  const list = await api('GET', '/scenarios/tasks/history?count=30');
  $('task-log').replaceChildren(...list.map((e) => {
    const t = e.data || {};
    const conf = t.confirmations || [];
    return el('div', { class: 'tcard ' + (t.state || ''), 'data-id': t.id },
      el('div', {}, el('b', {}, t.name || t.id), ' · ', t.mode, ' · ',
        el('span', { class: 'st-' + t.state }, STATE_RU[t.state] || t.state)),
      el('div', { class: 'muted' }, localTime(t.started_at), ' · ', ((t.elapsed_ms || 0) / 1000).toFixed(1), ' с · ',
        (t.confirmed || 0) + ' / ' + (t.total || 0)),
      conf.length ? el('details', {}, el('summary', {}, 'Подтверждения (' + conf.length + ')'),
        el('table', {}, el('thead', {}, el('tr', {}, ['Контроллер', 'Модуль', 'Кнопка', 'Число', 'Доп.', 'мс'].map((h) => el('th', {}, h)))),
          el('tbody', {}, conf.map((c) => el('tr', {}, el('td', {}, c.controller_ip), el('td', {}, c.unit),
            el('td', {}, c.button_type), el('td', {}, c.actual_number), el('td', {}, c.actual_sub),
            el('td', {}, c.elapsed_ms))))))
        : null);
  }));
  if (!list.length) $('task-log').append(el('p', { class: 'muted' }, 'журнал пуст'));
}


onAction('tasks-refresh', loadTasks);
onAction('demo-start', startDemo);
onAction('tlog-load', loadTaskLog);
