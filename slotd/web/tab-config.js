'use strict';
// ---- configuration -------------------------------------------------------
// A webhook row keeps the event names it was loaded with that this page has
// no box for, so saving it does not drop them.
function webhookRow(hook) {
  const events = (hook && hook.events) || [];
  const all = events.length === 0;
  const extra = events.filter((e) => !WEBHOOK_EVENTS.includes(e));
  const row = el('div', { class: 'wh-row' },
    el('input', { type: 'text', class: 'wh-url', placeholder: 'http://…', value: (hook && hook.url) || '' }),
    WEBHOOK_EVENTS.map((ev) => el('label', {},
      el('input', { type: 'checkbox', class: 'wh-ev', 'data-ev': ev, checked: all || events.includes(ev) }), ' ' + ev)),
    extra.length ? el('span', { class: 'wh-extra' }, 'также: ' + extra.join(', ')) : null,
    el('button', { class: 'act danger', onclick: () => row.remove() }, '✕'));
  row.dataset.extra = JSON.stringify(extra);
  return row;
}
// readWebhooks turns rows back into entries: a row with every box ticked
// asks for every event (an empty list); a row with none ticked and nothing
// kept would mean the same, so it is refused.
function readWebhooks(container) {
  const out = [];
  for (const row of container.querySelectorAll('.wh-row')) {
    const url = row.querySelector('.wh-url').value.trim();
    if (!url) continue;
    const ticked = [...row.querySelectorAll('.wh-ev')].filter((c) => c.checked).map((c) => c.dataset.ev);
    const extra = JSON.parse(row.dataset.extra || '[]');
    if (ticked.length === WEBHOOK_EVENTS.length) { out.push({ url, events: [] }); continue; }
    const events = [...ticked, ...extra];
    if (!events.length) throw new Error('Вебхук ' + url + ': отметьте хотя бы одно событие');
    out.push({ url, events });
  }
  return out;
}
function renderConfig() {
  const c = S.cfg || {};
  // Counted so that a caller can tell a fresh drawing from an old one.
  document.body.dataset.configRenders = String(+(document.body.dataset.configRenders || 0) + 1);
  $('cf-demo').checked = !!c.demo;
  $('cf-poll').value = c.poll_interval_ms || 250;
  $('cf-only-active').checked = !!c.poll_only_active;
  $('cf-reconcile').value = c.reconcile_interval_sec || 5;
  $('cf-apply').value = c.apply_timeout_sec || 10;
  $('cf-json').textContent = JSON.stringify(c, null, 2);
  $('ab-tel').checked = c.telemetry_enabled !== false;
  $('gw-list').replaceChildren(...(c.webhooks || []).map(webhookRow));
  const table = $('cc-table');
  for (const b of table.querySelectorAll('tbody')) b.remove();
  for (const k of c.controllers || []) {
    const hooks = el('div', { class: 'cc-hooks' }, (k.webhooks || []).map(webhookRow));
    const body = el('tbody', { 'data-ip': k.ip },
      el('tr', {},
        el('td', { class: 'mono' }, k.ip),
        el('td', {}, el('input', { type: 'number', class: 'cc-port', value: k.port })),
        el('td', {}, el('input', { type: 'text', class: 'cc-ids', value: fmtIds(unitsOf(k)) })),
        el('td', {}, el('select', { class: 'cc-type' }, DEVICE_TYPES.map((t) => el('option', { value: t, selected: t === k.device_type ? 'selected' : null }, t)))),
        el('td', {}, el('button', { class: 'act cc-save', onclick: act(() => saveController(body, k.ip, !(k.ids && k.ids.length))) }, 'Сохранить'), ' ',
          el('button', { class: 'act danger cc-del', onclick: act(() => deleteController(k.ip)) }, 'Удалить'))),
      el('tr', { class: 'cc-hooks-row' },
        el('td', { colspan: 5 }, el('span', { class: 'muted' }, 'Вебхуки контроллера'), hooks,
          el('button', { class: 'act sec cc-addhook', onclick: () => hooks.append(webhookRow({ url: '', events: [] })) }, '+ вебхук'))));
    table.append(body);
  }
}
async function afterConfigChange() {
  await reloadConfigAndSelectors();
  renderConfig();
  refreshDashboard();
}
async function saveSettings() {
  await api('PUT', '/config', {
    demo: $('cf-demo').checked, poll_interval_ms: +$('cf-poll').value, poll_only_active: $('cf-only-active').checked,
    reconcile_interval_sec: +$('cf-reconcile').value, apply_timeout_sec: +$('cf-apply').value });
  toast('Параметры сохранены');
  await afterConfigChange();
}
// The first and last ID of a list without gaps; null for any other list.
function asRange(ids) {
  return ids.length && ids[ids.length - 1] - ids[0] === ids.length - 1 ? [ids[0], ids[ids.length - 1]] : null;
}
// A controller addressed by a range stays so while its IDs have no gap, so
// that ID assignment (which walks the range) still works on it.
async function saveController(tr, ip, hasRange) {
  const ids = parseIds(tr.querySelector('.cc-ids').value);
  if (!ids.length) { toast('Список ID не может быть пустым', 'error'); return; }
  let webhooks;
  try { webhooks = readWebhooks(tr.querySelector('.cc-hooks')); } catch (e) { toast(e.message, 'error'); return; }
  const body = { port: +tr.querySelector('.cc-port').value, device_type: tr.querySelector('.cc-type').value, webhooks };
  const range = hasRange ? asRange(ids) : null;
  if (range) { body.start_id = range[0]; body.end_id = range[1]; } else body.ids = ids;
  await api('PUT', '/controllers/' + encodeURIComponent(ip), body);
  toast('Контроллер ' + ip + ' сохранён');
  await afterConfigChange();
}
async function deleteController(ip) {
  if (!confirm('Удалить контроллер ' + ip + '?')) return;
  await api('DELETE', '/controllers/' + encodeURIComponent(ip));
  toast('Контроллер ' + ip + ' удалён');
  await afterConfigChange();
}
async function addController() {
  const ip = $('na-ip').value.trim();
  const ids = parseIds($('na-ids').value);
  if (!ip) { toast('Укажите IP', 'error'); return; }
  if (!ids.length) { toast('Укажите ID модулей', 'error'); return; }
  await api('POST', '/controllers', { ip, port: +$('na-port').value || 502, ids, device_type: $('na-type').value });
  toast('Контроллер ' + ip + ' добавлен');
  $('na-ip').value = '';
  $('na-ids').value = '';
  await afterConfigChange();
}
async function saveGlobalWebhooks() {
  let webhooks;
  try { webhooks = readWebhooks($('gw-list')); } catch (e) { toast(e.message, 'error'); return; }
  await api('PUT', '/config', { webhooks });
  toast('Вебхуки сохранены');
  await afterConfigChange();
}
function exportConfig() {
  const blob = new Blob([$('cf-json').textContent], { type: 'application/json' });
  const a = el('a', { href: URL.createObjectURL(blob), download: 'ptl-config.json' });
  document.body.append(a);
  a.click();
  setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
}
async function importConfig(file) {
  const text = await file.text();
  try { JSON.parse(text); } catch (e) { toast('Файл не является JSON: ' + e.message, 'error'); return; }
  await api('POST', '/config/import', text);
  toast('Конфигурация импортирована. Рекомендуется перезапуск сервиса.');
  await afterConfigChange();
}


onAction('cf-save', saveSettings);
onAction('na-add', addController);
onAction('gw-add-row', () => $('gw-list').append(webhookRow({ url: '', events: [] })));
onAction('gw-save', saveGlobalWebhooks);
onAction('cf-export', exportConfig);
onAction('cf-import', async (e) => { const f = e.target.files[0]; e.target.value = ''; if (f) await importConfig(f); }, [], 'change');
