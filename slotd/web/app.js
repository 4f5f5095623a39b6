'use strict';
// ---- tabs and start -----------------------------------------------------
let tasksTimer = null;
// showTab switches tabs; on the page's first load the configuration tab's
// data is already on its way, so it is not asked for twice.
async function showTab(name, firstLoad) {
  closeUnit();
  if (!document.getElementById('tab-' + name)) name = 'overview';
  S.tab = name;
  if (location.hash !== '#' + name) history.replaceState(null, '', '#' + name);
  selectTab(name);
  clearInterval(tasksTimer);
  tasksTimer = null;
  if (name === 'control' || name === 'setup' || name === 'scenarios') quiet(reloadConfigAndSelectors());
  if (name === 'events') quiet(loadHistory());
  if (name === 'scenarios') {
    quiet(loadTasks());
    tasksTimer = setInterval(() => quiet(loadTasks()), 3000);
  }
  if (name === 'analytics') quiet(loadStats());
  if (name === 'metrics') quiet(loadMetrics());
  if (name === 'config' && !firstLoad) quiet(loadConfig().then(renderConfig));
  if (name === 'about') quiet(loadVersion());
}
function wire() {
  for (const s of document.querySelectorAll('select.color-select')) for (const c of COLORS) s.append(el('option', {}, c));
  for (const s of document.querySelectorAll('select.type-select')) for (const t of DEVICE_TYPES) s.append(el('option', {}, t));
  initTabs((name) => showTab(name));
}

async function start() {
  wire();
  $('api-examples').textContent = $('api-examples').textContent.replaceAll('{base}', location.origin);
  quiet(loadConfig().then(renderConfig));
  try {
    await reloadConfigAndSelectors();
  } catch (_) { /* toast shown; the dashboard still tries */ }
  fillSelectors();
  buildGrids();
  refreshDashboard();
  connectWs();
  setInterval(refreshDashboard, 10000);
  if (location.hash.length > 1) showTab(location.hash.slice(1), true);
}
start();
