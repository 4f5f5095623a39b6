'use strict';
// ---- overview ------------------------------------------------------------
function healthMark(cell, status) {
  cell.classList.remove('degraded', 'unreachable');
  const hm = cell.querySelector('.hm');
  if (status === 'degraded' || status === 'unreachable') {
    cell.classList.add(status);
    hm.textContent = status === 'degraded' ? '!' : '✕';
    cell.title = status === 'degraded' ? 'сбои связи' : 'недоступен';
  } else {
    hm.textContent = '';
    cell.title = '';
  }
}
function buildGrids() {
  const grids = $('grids');
  grids.replaceChildren();
  for (const c of S.ctrls) {
    const g = el('div', { class: 'grid', 'data-ip': c.ip });
    for (const u of unitsOf(c)) {
      g.append(el('div', { class: 'cell', 'data-ip': c.ip, 'data-unit': u, onclick: () => openUnit(c.ip, u) },
        el('span', { class: 'hm' }), el('div', { class: 'id' }, '#' + u), el('div', { class: 'nv' }, '')));
    }
    grids.append(el('div', { class: 'panel' },
      el('h2', {}, 'Контроллер ' + c.ip + ' ', el('span', { class: 'muted grid-count', 'data-ip': c.ip }, '')), g));
  }
}
function paintCell(cell, st, health) {
  const on = st && st.state === 'Activated';
  cell.classList.toggle('on', !!on);
  cell.classList.remove('offline');
  cell.style.background = on ? (CSS_COLORS[st.color] || '#e5e7eb') : '';
  cell.querySelector('.nv').textContent = on ? st.number + '/' + st.sub : '';
  healthMark(cell, health);
}
async function refreshDashboard() {
  if (S.dashBusy) return;
  S.dashBusy = true;
  try {
    const list = await api('GET', '/controllers');
    const changed = setControllers(list);
    if (changed || $('grids').children.length !== S.ctrls.length) buildGrids();
    $('ctrl-body').replaceChildren(...list.map((c) => el('tr', { 'data-ip': c.ip },
      el('td', {}, c.ip), el('td', {}, c.port), el('td', {}, fmtIds(unitsOf(c))), el('td', {}, c.device_type),
      el('td', {}, el('span', { class: 'pill ' + (c.online ? 'on' : 'off') }, c.online ? 'онлайн' : 'офлайн')))));
    let active = 0, degraded = 0, units = 0;
    await Promise.all(list.map(async (c) => {
      const ids = unitsOf(c);
      units += ids.length;
      const grid = document.querySelector('.grid[data-ip="' + CSS.escape(c.ip) + '"]');
      if (!grid) return;
      let act = 0;
      if (!c.online) {
        for (const cell of grid.children) {
          cell.classList.add('offline');
          cell.classList.remove('on');
          cell.style.background = '';
          cell.querySelector('.nv').textContent = '';
        }
      } else {
        const [states, health] = await Promise.all([
          quiet(api('POST', '/ptls', { ip: c.ip })), quiet(api('GET', '/controllers/' + encodeURIComponent(c.ip) + '/health'))]);
        const byUnit = new Map((states || []).map((s) => [s.unit, s]));
        const hByUnit = new Map((health || []).map((h) => [h.unit, h.status]));
        for (const cell of grid.children) {
          const u = +cell.dataset.unit;
          const st = byUnit.get(u);
          const h = hByUnit.get(u) || S.health[c.ip + ':' + u];
          if (hByUnit.has(u)) S.health[c.ip + ':' + u] = hByUnit.get(u);
          paintCell(cell, st, h);
          if (st && st.state === 'Activated') act++;
          if (h === 'degraded' || h === 'unreachable') degraded++;
        }
      }
      active += act;
      const cnt = document.querySelector('.grid-count[data-ip="' + CSS.escape(c.ip) + '"]');
      if (cnt) cnt.textContent = '(' + act + ' активных, ' + ids.length + ' всего)';
    }));
    $('c-ctrl').textContent = list.length;
    $('c-online').textContent = list.filter((c) => c.online).length;
    $('c-active').textContent = active;
    $('c-degraded').textContent = degraded;
    $('c-units').textContent = units;
  } catch (_) {
    /* the toast already told the operator */
  } finally {
    S.dashBusy = false;
  }
}
