// velkctl serve's page: a client of the JSON endpoints under /api/ like any other.
'use strict';

(function () {
  const token = new URLSearchParams(location.hash.slice(1)).get('token') || '';
  const pageId = Array.from(crypto.getRandomValues(new Uint8Array(12)),
    (b) => b.toString(16).padStart(2, '0')).join('');
  const colors = ['#2456a6', '#c0262d', '#1f8a4c', '#b86e00', '#7b3fa0', '#00838f', '#5d4037',
    '#d81b60', '#455a64', '#827717', '#3949ab', '#e65100', '#00695c', '#6a1b9a', '#37474f', '#ad1457'];
  const plotSeconds = 30;
  const keepAliveMs = 100;

  let axes = [];
  const history = new Map();  // axis -> [[time_s, position]]
  let serverTime = 0;
  let jog = null;  // {axis, speed, timer, button}
  let connected = false;

  const $ = (id) => document.getElementById(id);

  function say(text, bad) {
    const m = $('message');
    m.textContent = text;
    m.className = bad ? 'message bad' : 'message';
  }

  async function api(method, path, params) {
    const query = new URLSearchParams(params || {});
    if (method === 'POST') query.set('page', pageId);
    const url = '/api/' + path + (query.toString() ? '?' + query : '');
    const init = { method, headers: { 'X-Velkctl-Token': token }, cache: 'no-store' };
    if (method === 'POST') init.body = '';
    let response;
    try {
      response = await fetch(url, init);
    } catch (e) {
      say('the server does not answer: ' + e.message, true);
      throw e;
    }
    let body = {};
    try { body = await response.json(); } catch (e) { /* an empty answer */ }
    if (!response.ok) {
      const failed = (body.axes || []).filter((a) => a.ok === false)
        .map((a) => 'axis ' + a.axis + ': ' + (a.error || 'failed')).join('; ');
      const why = body.error || failed || ('HTTP ' + response.status);
      const where = body.axis !== undefined ? 'axis ' + body.axis + ': ' : '';
      say((body.command ? body.command + ' ' : '') + where + why, true);
      const err = new Error(why);
      err.status = response.status;
      throw err;
    }
    return body;
  }

  // A command from a button: says what came of it, then shows its frames.
  async function run(label, path, params) {
    try {
      await api('POST', path, params);
      say(label + ': done');
    } catch (e) { /* said already */ }
    refreshTrace();
  }

  // --- the axes table ---

  function cell(row, html, cls) {
    const td = document.createElement('td');
    if (cls) td.className = cls;
    if (html instanceof Node) td.appendChild(html); else td.innerHTML = html;
    row.appendChild(td);
    return td;
  }

  function button(text, id, onclick, cls) {
    const b = document.createElement('button');
    b.textContent = text;
    b.id = id;
    if (cls) b.className = cls;
    if (onclick) b.addEventListener('click', onclick);
    return b;
  }

  function numberInput(id, value) {
    const i = document.createElement('input');
    i.type = 'number';
    i.id = id;
    i.value = value;
    i.step = '1';
    return i;
  }

  function group(...nodes) {
    const span = document.createElement('span');
    nodes.forEach((n) => span.appendChild(n));
    return span;
  }

  function buildAxes() {
    const body = $('axes-body');
    body.innerHTML = '';
    const select = $('table-axis');
    select.innerHTML = '';
    for (const a of axes) {
      const row = document.createElement('tr');
      row.id = 'axis-row-' + a;
      const name = document.createElement('b');
      name.textContent = a;
      name.style.color = colors[a];  // set through the DOM: the page allows no inline styles
      cell(row, name);
      for (const bit of ['run', 'servo', 'origin', 'in_position', 'alarm'])
        cell(row, '<span class="bit' + (bit === 'alarm' ? ' alarm' : '') + '" id="' + bit + '-' + a + '"></span>');
      cell(row, '<span id="pos-' + a + '">?</span>', 'num');
      cell(row, '<span id="err-' + a + '"></span>');
      cell(row, '<span id="held-' + a + '"></span>');
      cell(row, group(button('on', 'servo-on-' + a, () => run('servo on ' + a, 'servo', { axis: a, on: 1 })),
        button('off', 'servo-off-' + a, () => run('servo off ' + a, 'servo', { axis: a, on: 0 }))));
      cell(row, button('reset', 'reset-' + a, () => run('reset alarm ' + a, 'reset', { axis: a })));
      cell(row, button('home', 'home-' + a, () => run('home ' + a, 'home', { axis: a })));
      const to = numberInput('move-to-' + a, 0);
      cell(row, group(to, button('go', 'move-go-' + a,
        () => run('move ' + a + ' to ' + to.value, 'move', { axis: a, position: to.value }))));
      const by = numberInput('move-by-' + a, 1000);
      cell(row, group(by, button('go', 'inc-go-' + a,
        () => run('move ' + a + ' by ' + by.value, 'move', { axis: a, delta: by.value }))));
      const speed = numberInput('jog-speed-' + a, 2000);
      const minus = button('◀', 'jog-minus-' + a, null, 'jog');
      const plus = button('▶', 'jog-plus-' + a, null, 'jog');
      holdToJog(minus, a, () => -Math.abs(Number(speed.value)));
      holdToJog(plus, a, () => Math.abs(Number(speed.value)));
      cell(row, group(minus, speed, plus));
      body.appendChild(row);
      const option = document.createElement('option');
      option.value = a;
      option.textContent = a;
      select.appendChild(option);
      if (!history.has(a)) history.set(a, []);
    }
    const legend = $('legend');
    legend.innerHTML = '';
    for (const a of axes) {
      const entry = document.createElement('span');
      const line = document.createElement('i');
      line.style.background = colors[a];
      entry.append(line, 'axis ' + a);
      legend.appendChild(entry);
    }
  }

  function setBit(id, on) {
    const e = $(id);
    if (e) e.className = e.className.replace(/ set$/, '') + (on ? ' set' : '');
  }

  function showStatus(status) {
    serverTime = status.time_s;
    for (const s of status.axes) {
      const row = $('axis-row-' + s.axis);
      if (!row) continue;
      row.className = s.answer === 'none' ? 'none' : '';
      setBit('run-' + s.axis, s.run);
      setBit('servo-' + s.axis, s.servo);
      setBit('origin-' + s.axis, s.origin);
      setBit('in_position-' + s.axis, s.in_position);
      setBit('alarm-' + s.axis, s.alarm);
      $('pos-' + s.axis).textContent = s.position === null ? '?' : s.position;
      $('err-' + s.axis).textContent = s.answer === 'none' ? 'no answer'
        : s.error_code ? s.error_code + ': ' + (s.error_meaning || '') : '';
      if (s.position !== null) history.get(s.axis).push([status.time_s, s.position]);
    }
    for (const h of status.held || []) {
      const e = $('held-' + h.axis);
      if (e) e.textContent = !h.page ? '' : h.page === pageId ? 'this page' : 'another page';
    }
    // A stop the drive has not confirmed is sent again by the server until it is; the page
    // says so on the axis's row until then.
    const failing = [];
    for (const s of status.axes) {
      const row = $('axis-row-' + s.axis);
      const stop = (status.stopping || []).find((x) => x.axis === s.axis);
      if (row && stop && stop.failed) {
        row.className = 'none';
        $('err-' + s.axis).textContent = 'STOP NOT CONFIRMED: ' + stop.error;
        failing.push(s.axis);
      }
    }
    if (failing.length) say('stop of axis ' + failing.join(', ') + ' not confirmed yet; velkctl keeps sending it', true);
    for (const points of history.values())
      while (points.length && points[0][0] < serverTime - plotSeconds) points.shift();
    drawPlot();
  }

  function showLink(link) {
    const bad = link.state !== 4 || link.port_error !== 0 || link.line_errors !== 0;
    $('link-text').textContent = 'link ' + link.state_text + ' · port error: ' + link.port_error_text +
      ' · line errors: ' + link.line_errors_text;
    $('link-text').className = bad ? 'link bad' : 'link';
    const rate = link.exchanges_per_s ? Math.round(link.exchanges_per_s) + ' exchanges/s (' +
      link.exchange_ms.toFixed(1) + ' ms each)' : 'not measured yet';
    $('rate-text').textContent = 'line: ' + rate + ' · this view updates every ' +
      Math.round(link.update_interval_ms) + ' ms, more slowly while commands run';
  }

  // --- the plot: a canvas of its own ---

  function drawPlot() {
    const canvas = $('plot');
    const ratio = window.devicePixelRatio || 1;
    const w = canvas.clientWidth || 1100;
    const h = canvas.clientHeight || 260;
    if (canvas.width !== Math.round(w * ratio)) { canvas.width = Math.round(w * ratio); canvas.height = Math.round(h * ratio); }
    const g = canvas.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, w, h);
    const left = 70, right = 10, top = 10, bottom = 24;
    let lo = Infinity, hi = -Infinity;
    for (const points of history.values()) for (const p of points) { lo = Math.min(lo, p[1]); hi = Math.max(hi, p[1]); }
    if (lo === Infinity) { lo = -1; hi = 1; }
    if (hi - lo < 10) { lo -= 5; hi += 5; }
    const pad = (hi - lo) * 0.08; lo -= pad; hi += pad;
    const t1 = serverTime, t0 = t1 - plotSeconds;
    const x = (t) => left + (t - t0) / plotSeconds * (w - left - right);
    const y = (v) => top + (hi - v) / (hi - lo) * (h - top - bottom);
    g.strokeStyle = '#e3e7eb'; g.fillStyle = '#5d6875'; g.lineWidth = 1; g.font = '11px system-ui, sans-serif';
    for (let i = 0; i <= 4; ++i) {
      const v = lo + (hi - lo) * i / 4;
      g.beginPath(); g.moveTo(left, y(v)); g.lineTo(w - right, y(v)); g.stroke();
      g.fillText(Math.round(v).toString(), 4, y(v) + 4);
    }
    for (let s = 0; s <= plotSeconds; s += 5) {
      g.beginPath(); g.moveTo(x(t0 + s), top); g.lineTo(x(t0 + s), h - bottom); g.stroke();
      g.fillText((s - plotSeconds) + ' s', x(t0 + s) - 12, h - 6);
    }
    g.lineWidth = 2;
    for (const [axis, points] of history) {
      if (!points.length) continue;
      g.strokeStyle = colors[axis];
      g.beginPath();
      points.forEach((p, i) => (i ? g.lineTo(x(p[0]), y(p[1])) : g.moveTo(x(p[0]), y(p[1]))));
      g.stroke();
    }
  }

  // --- jog: only while the button is held, the page connected and in focus ---

  function holdToJog(b, axis, speed) {
    const start = (e) => { e.preventDefault(); startJog(axis, speed(), b); };
    b.addEventListener('pointerdown', start);
    b.addEventListener('keydown', (e) => { if ((e.key === ' ' || e.key === 'Enter') && !e.repeat) start(e); });
    for (const ev of ['pointerup', 'pointerleave', 'pointercancel', 'lostpointercapture'])
      b.addEventListener(ev, () => endJog());
    b.addEventListener('keyup', (e) => { if (e.key === ' ' || e.key === 'Enter') endJog(); });
    b.addEventListener('blur', () => endJog());
  }

  function startJog(axis, speed, b) {
    endJog();
    if (!connected || !speed) return;
    const j = { axis, speed, button: b, timer: null };
    jog = j;
    b.classList.add('held');
    api('POST', 'jog', { axis, speed }).then(() => {
      if (jog !== j) return;
      say('jog ' + axis + ' at ' + speed + ' while held');
      j.timer = setInterval(() => {
        api('POST', 'jog', { axis, speed, keepalive: 1 }).catch(() => endJog());
      }, keepAliveMs);
    }).catch(() => { if (jog === j) endJog(); });
  }

  function endJog() {
    if (!jog) return;
    const j = jog;
    jog = null;
    clearInterval(j.timer);
    j.button.classList.remove('held');
    api('POST', 'jog', { axis: j.axis, speed: 0 }).then(() => say('jog ' + j.axis + ' ended')).catch(() => {});
    refreshTrace();
  }

  window.addEventListener('blur', endJog);
  document.addEventListener('visibilitychange', () => { if (document.hidden) endJog(); });
  window.addEventListener('pagehide', endJog);

  // --- STOP ALL: the button, Escape anywhere ---

  // api() says what came back; a 502 lists the axes whose stop is not confirmed yet.
  function stopAll() {
    if (jog) { clearInterval(jog.timer); jog.button.classList.remove('held'); jog = null; }
    return run('STOP ALL', 'stop', {});
  }
  $('stop-all').addEventListener('click', stopAll);
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); stopAll(); } });

  // --- parameters and points ---

  let tableRead = null;  // {axis, kind, point, entries}

  $('table-kind').addEventListener('change', () => { $('table-point').disabled = $('table-kind').value !== 'point'; });

  function hex(v) { return '0x' + (v >>> 0).toString(16).toUpperCase().padStart(8, '0'); }

  $('table-read').addEventListener('click', async () => {
    const axis = $('table-axis').value, kind = $('table-kind').value, point = $('table-point').value;
    const params = { axis };
    if (kind === 'point') params.point = point;
    try {
      const t = await api('GET', kind === 'point' ? 'points' : 'params', params);
      tableRead = { axis, kind, point, entries: t.entries };
      const body = $('table-entries').tBodies[0];
      body.innerHTML = '';
      for (const e of t.entries) {
        const row = document.createElement('tr');
        cell(row, e.address.toString(), 'num');
        const input = document.createElement('input');
        input.value = e.value;
        input.dataset.address = e.address;
        input.dataset.read = e.value;
        input.addEventListener('input', () => {
          input.classList.toggle('changed', input.value !== input.dataset.read);
          $('table-write').disabled = !document.querySelector('.entries input.changed');
        });
        cell(row, input);
        cell(row, hex(e.value), 'num');
        body.appendChild(row);
      }
      $('table-write').disabled = true;
      say((kind === 'point' ? 'point ' + point : 'parameters') + ' of axis ' + axis + ' read');
    } catch (e) { /* said already */ }
    refreshTrace();
  });

  $('table-write').addEventListener('click', async () => {
    if (!tableRead) return;
    const changed = Array.from(document.querySelectorAll('.entries input.changed'));
    const entries = changed.map((i) => i.dataset.address + ':' + i.value.trim()).join(',');
    const params = { axis: tableRead.axis, entries };
    if (tableRead.kind === 'point') params.point = tableRead.point;
    try {
      await api('POST', tableRead.kind === 'point' ? 'points' : 'params', params);
      for (const i of changed) { i.dataset.read = i.value; i.classList.remove('changed'); }
      $('table-write').disabled = true;
      say(changed.length + (changed.length === 1 ? ' entry' : ' entries') + ' written to axis ' + tableRead.axis);
    } catch (e) { /* said already */ }
    refreshTrace();
  });

  // --- the frames of the last commands ---

  async function refreshTrace() {
    let t;
    try { t = await api('GET', 'trace'); } catch (e) { return; }
    const body = $('trace').tBodies[0];
    body.innerHTML = '';
    for (const c of t.commands.slice().reverse()) {
      const row = document.createElement('tr');
      const text = (t) => document.createTextNode(t);
      cell(row, text(c.time_s.toFixed(2)));
      cell(row, text(c.command));
      cell(row, text(c.axis.toString()));
      cell(row, text(c.ok ? 'ok' : 'failed'), c.ok ? '' : 'fail');
      cell(row, text(c.sent ? c.sent.text : ''));
      cell(row, text(c.received ? c.received.text : ''));
      body.appendChild(row);
    }
    if (t.lines && t.lines.length) {
      const pre = $('trace-lines');
      pre.textContent = t.lines.slice(-60).join('\n');
      pre.scrollTop = pre.scrollHeight;
    }
  }
  $('trace-refresh').addEventListener('click', refreshTrace);

  // --- the stream ---

  // After any error (the server gone, a 503 because all stream places are taken) the page
  // tries again, waiting longer each time up to a few seconds, and says so.
  let retryMs = 500;

  function setConnected(on, text) {
    connected = on;
    $('connection').textContent = text;
    $('connection').className = on ? 'connection' : 'connection lost';
    if (!on) endJog();
  }

  function connect() {
    const query = new URLSearchParams({ page: pageId, token });
    const source = new EventSource('/api/events?' + query);
    source.addEventListener('open', () => { retryMs = 500; setConnected(true, 'live'); });
    source.addEventListener('status', (e) => {
      const update = JSON.parse(e.data);
      showStatus(update.status);
      showLink(update.link);
      if (!connected) setConnected(true, 'live');
    });
    source.addEventListener('error', () => {
      source.close();
      const wait = retryMs;
      retryMs = Math.min(retryMs * 2, 5000);
      setConnected(false, 'connection lost; trying again in ' + (wait / 1000).toFixed(1) + ' s');
      setTimeout(connect, wait);
    });
  }

  async function start() {
    if (!token) say('no token in the address: the page can only watch. Open the URL velkctl serve printed.', true);
    try {
      const info = await api('GET', 'axes');
      axes = info.axes;
      $('port').textContent = info.port + ' · axes ' + axes.join(', ');
      buildAxes();
      showLink(await api('GET', 'link'));
    } catch (e) { return; }
    connect();
    refreshTrace();
  }

  // For scripts that drive the page: how many samples the plot holds per axis.
  window.velkPage = { samples: (axis) => (history.get(axis) || []).length, pageId };
  start();
})();
