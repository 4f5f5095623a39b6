'use strict';
// ---- unit window ---------------------------------------------------------
// unitBusy counts the window's calls in flight; the modal shows it in
// data-busy.
let unitCalls = 0;
async function unitBusy(fn) {
  $('unit-modal').dataset.busy = String(++unitCalls);
  try { return await fn(); } finally { $('unit-modal').dataset.busy = String(--unitCalls); }
}
function drawMockup() {
  const u = S.unit;
  if (!u) return;
  const st = u.state || {};
  const active = st.state === 'Activated';
  const color = CSS_COLORS[st.color] || '#ff3b30';
  $('um-display').classList.toggle('inactive', !active);
  $('um-num').textContent = String(Math.max(0, +$('um-number').value || 0)).padStart(4, ' ');
  $('um-sub').textContent = pad2(Math.max(0, +$('um-subin').value || 0) % 100);
  $('um-num').style.color = color;
  $('um-sub').style.color = color;
  $('um-lamp').style.background = active ? color : '#333';
  $('um-state').textContent = (st.state || '—') + (st.color ? ' · ' + st.color : '');
}
async function loadUnit() {
  const { ip, unit } = S.unit;
  const [states, info, health] = await Promise.all([
    quiet(api('POST', '/ptls', { ip, ptl_ids: [unit] })),
    quiet(api('GET', '/devices/' + encodeURIComponent(ip) + '/' + unit + '/info')),
    quiet(api('GET', '/controllers/' + encodeURIComponent(ip) + '/units/' + unit + '/health'))]);
  if (!S.unit || S.unit.ip !== ip || S.unit.unit !== unit) return;
  const st = (states && states[0]) || { unit, state: 'Deactivated' };
  S.unit.state = st;
  $('um-number').value = st.number || 0;
  $('um-subin').value = st.sub || 0;
  if (st.color && COLORS.includes(st.color)) $('um-color').value = st.color;
  drawMockup();
  const dev = [];
  if (info && info.type) dev.push('Тип: ' + info.type);
  if (info && info.version) dev.push('Прошивка: ' + info.version);
  if (info && info.uid) dev.push('UID: ' + info.uid);
  $('um-dev').textContent = dev.join(' · ');
  const hb = $('um-health');
  hb.replaceChildren();
  if (health && health.status && health.status !== 'ok') {
    hb.append(el('div', { class: 'health-box ' + health.status },
      el('b', {}, health.status === 'degraded' ? 'Сбои связи' : 'Модуль недоступен'),
      el('div', {}, 'Ошибок подряд: ' + health.consecutive_fails),
      el('div', {}, 'Последняя ошибка: ' + (health.last_fail ? localTime(health.last_fail) : '—')),
      el('div', {}, 'Последний успех: ' + (health.last_ok ? localTime(health.last_ok) : '—'))));
  }
}
function openUnit(ip, unit) {
  S.unit = { ip, unit, state: null };
  $('um-title').textContent = 'Модуль ' + unit + ' · ' + ip;
  $('um-dev').textContent = '';
  $('um-health').replaceChildren();
  $('unit-modal').classList.add('open');
  quiet(unitBusy(loadUnit));
}
function closeUnit() {
  $('unit-modal').classList.remove('open');
  S.unit = null;
}
async function unitPress(button) {
  const { ip, unit } = S.unit;
  const item = { unit, number: +$('um-number').value || 0, sub: +$('um-subin').value || 0 };
  if (button) item[button + '_btn_pressed'] = true;
  await api('POST', '/press', { controller_ip: ip, ptls: [item] });
  toast(button ? 'Нажата кнопка ' + button : 'Значения применены');
  await loadUnit();
  refreshDashboard();
}
async function unitOn() {
  const { ip, unit } = S.unit;
  await writeUnits('/turn_on', { controller_ip: ip, commands: [{ unit, number: +$('um-number').value || 0,
    sub: +$('um-subin').value || 0, color: $('um-color').value }] });
  await loadUnit();
  refreshDashboard();
}
async function unitOff() {
  const { ip, unit } = S.unit;
  await writeUnits('/turn_off', { controller_ip: ip, commands: [{ unit }] });
  await loadUnit();
  refreshDashboard();
}


onAction('um-close', closeUnit);
$('unit-modal').addEventListener('click', (e) => { if (e.target === $('unit-modal')) closeUnit(); });
document.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeUnit(); });
$('um-number').addEventListener('input', drawMockup);
$('um-subin').addEventListener('input', drawMockup);
onAction('um-apply', () => unitBusy(() => unitPress('')));
for (const b of document.querySelectorAll('.um-btn')) onAction(b, () => unitBusy(() => unitPress(b.dataset.btn)));
onAction('um-on', () => unitBusy(unitOn));
onAction('um-off', () => unitBusy(unitOff));
