'use strict';
// ---- metrics -------------------------------------------------------------
function parseMetrics(text) {
  const out = [];
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const m = line.match(/^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})?\s+(\S+)/);
    if (m) out.push({ name: m[1], labels: m[2] || '', value: parseFloat(m[3]) });
  }
  return out;
}
async function loadMetrics() {
  const text = await api('GET', '/metrics', undefined, { text: true });
  const ms = parseMetrics(text);
  const sum = (n) => ms.filter((m) => m.name === n).reduce((a, m) => a + m.value, 0);
  const ctrls = ms.find((m) => m.name === 'ptl_controllers_total');
  $('m-ctrls').textContent = ctrls ? ctrls.value : '—';
  $('m-online').textContent = ms.filter((m) => m.name === 'ptl_controller_online' && m.value === 1).length;
  $('m-api').textContent = sum('api_requests_total');
  $('m-modbus').textContent = sum('modbus_requests_total');
  $('m-buttons').textContent = sum('ptl_button_events_total');
  return text;
}


onAction('m-refresh', loadMetrics);
onAction('m-raw-btn', async () => { $('m-raw').textContent = await loadMetrics(); $('m-raw').hidden = false; });
