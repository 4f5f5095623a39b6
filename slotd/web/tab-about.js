'use strict';
// ---- about ---------------------------------------------------------------
async function loadVersion() {
  const v = await api('GET', '/version');
  $('ab-version').textContent = v.product + ' ' + v.version;
}
async function setTelemetry() {
  const box = $('ab-tel');
  const want = box.checked;
  try {
    await api('PUT', '/config', { telemetry_enabled: want });
    toast(want ? 'Отправка статистики включена' : 'Отправка статистики выключена');
    await loadConfig();
  } catch (_) {
    box.checked = !want;
  }
}


onAction('ab-tel', setTelemetry, [], 'change');
