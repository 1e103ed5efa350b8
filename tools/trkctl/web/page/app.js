// The dashboard page: polls the API of trkctl web and draws the fleet, the
// selected computer's servers and programs, and a followed log file. Every
// text from the services goes into the page as text, never as markup.
'use strict';

const FLEET_MS = 3000;
const LOG_MS = 1500;
const HISTORY_POINTS = 600;          // 30 minutes at one point per 3 s
const OUTCOME_WAIT_MS = 60000;       // a stop may take its 40 s grace period
const LOG_KEEP_CHARS = 512 * 1024;   // a followed log keeps only its newest text

const state = {
  token: '',
  control: false,
  selected: null,                    // address of the computer shown below the fleet
  history: new Map(),                // address -> [{t, cpu, mem}]
  detail: null,
  pending: new Map(),                // guid -> {action, since, sawStopped, text, cls}
  log: { pair: '', position: -1, busy: false },
  dialog: null,
};

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v;
    else if (k === 'style') throw new Error('the page policy refuses style attributes: use styled()');
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}
const svgEl = (tag, attrs) => {
  const e = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  return e;
};

async function api(path, options) {
  const o = Object.assign({ cache: 'no-store' }, options || {});
  // The token goes with every request: with operators named, nothing is
  // shown without it.
  o.headers = Object.assign({}, o.headers || {}, state.token ? { 'X-Trk-Token': state.token } : {});
  const r = await fetch(path, o);
  let body = null;
  try { body = await r.json(); } catch (e) { body = null; }
  if (r.status === 401 && state.login) askLogin();
  if (!r.ok) throw new Error((body && body.error) || ('HTTP ' + r.status));
  return body;
}

// Who is at the page, when the dashboard was given a password file.
let loginWaiters = [];
function askLogin() {
  state.token = '';
  const dialog = document.getElementById('login-dialog');
  if (!dialog.hidden) return new Promise(done => loginWaiters.push(done));
  dialog.hidden = false;
  document.getElementById('login-user').focus();
  return new Promise(done => loginWaiters.push(done));
}

async function sendLogin(ev) {
  ev.preventDefault();
  const user = document.getElementById('login-user').value;
  const password = document.getElementById('login-password').value;
  document.getElementById('login-password').value = '';
  const why = document.getElementById('login-error');
  try {
    const r = await api('/api/login', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ user, password }),
    });
    state.token = r.token;
    state.user = r.user;
    why.textContent = '';
    document.getElementById('login-dialog').hidden = true;
    document.getElementById('who').textContent = r.user;
    const waiting = loginWaiters;
    loginWaiters = [];
    for (const done of waiting) done();
  } catch (e) {
    why.textContent = e.message;
  }
}

// Keeps the rows of `parent` whose shape did not change (same state, same
// buttons), so that a button under the operator's pointer is not swapped for
// a new one every few seconds; `update` refreshes the rest of a kept row.
function syncChildren(parent, items, key, shape, build, update) {
  const old = new Map([...parent.children].map(c => [c.dataset.key, c]));
  const next = items.map(it => {
    const k = key(it);
    const sig = JSON.stringify(shape(it)) + '|' + state.control + '|' + JSON.stringify(state.pending.get(k) || null);
    const o = old.get(k);
    if (o && o.dataset.sig === sig) { update(o, it); return o; }
    const n = build(it);
    n.dataset.key = k;
    n.dataset.sig = sig;
    return n;
  });
  next.forEach((n, i) => { if (parent.children[i] !== n) parent.insertBefore(n, parent.children[i] || null); });
  while (parent.children.length > next.length) parent.lastElementChild.remove();
}

function gib(kib) { return (kib / 1048576).toFixed(1); }

// Sizes and colours are set through the elements' style properties: the
// page's Content-Security-Policy refuses style attributes, so a bar drawn
// with one would show full whatever its value.
function styled(e, props) {
  for (const [k, v] of Object.entries(props)) e.style[k] = v;
  return e;
}

function metric(label, percent, valueText, cls) {
  const p = Math.max(0, Math.min(100, Number(percent) || 0));
  return el('div', { class: 'metric' },
    el('span', { class: 'label', text: label, title: label }),
    el('div', { class: 'bar ' + cls + (p >= 85 ? ' hot' : ''), 'data-value': p.toFixed(1) }, styled(el('i'), { width: p + '%' })),
    el('span', { class: 'value', text: valueText }));
}

function chart(points) {
  const w = 300, h = 56;
  const svg = svgEl('svg', { viewBox: `0 0 ${w} ${h}`, preserveAspectRatio: 'none', role: 'img' });
  for (const y of [0.25, 0.5, 0.75]) svg.append(svgEl('line', { x1: 0, x2: w, y1: h * y, y2: h * y, stroke: '#e5e9f0', 'stroke-width': 1 }));
  if (points.length >= 2) {
    const t0 = points[0].t, span = Math.max(points[points.length - 1].t - t0, 1);
    const line = (key, color) => svg.append(svgEl('polyline', {
      fill: 'none', stroke: color, 'stroke-width': 1.8, 'vector-effect': 'non-scaling-stroke',
      points: points.map(p => `${((p.t - t0) / span * w).toFixed(1)},${(h - 2 - p[key] / 100 * (h - 4)).toFixed(1)}`).join(' '),
    }));
    line('mem', '#ea580c');
    line('cpu', '#2563eb');
  }
  return el('div', { class: 'chart' }, svg,
    el('div', { class: 'legend' },
      el('span', {}, styled(el('i'), { background: '#2563eb' }), 'CPU'),
      el('span', {}, styled(el('i'), { background: '#ea580c' }), 'memory'),
      el('span', { text: 'since this page opened' })));
}

function remember(c) {
  if (!c.status) return;
  const h = state.history.get(c.address) || [];
  if (!h.length || h[h.length - 1].u !== c.updatedMs) {
    h.push({ t: Date.now(), u: c.updatedMs, cpu: c.status.cpu, mem: c.status.memUsedPercent });
    if (h.length > HISTORY_POINTS) h.shift();
  }
  state.history.set(c.address, h);
}

function card(c) {
  const s = c.status;
  let badge;
  if (!c.answering) badge = el('span', { class: 'badge bad', text: 'no answer' });
  // Its answer of the last round is still awaited: the last status stands.
  else if (c.late) badge = el('span', { class: 'badge warn', text: 'late' });
  else if (s && s.serverCount && s.serversRunning < s.serverCount) badge = el('span', { class: 'badge warn', text: 'servers down' });
  else badge = el('span', { class: 'badge ok', text: 'online' });
  const body = [];
  if (s) {
    const memUsed = s.memTotalKiB - s.memFreeKiB;
    body.push(metric('CPU', s.cpu, s.cpu + ' %', 'cpu'));
    body.push(metric('Memory', s.memUsedPercent, s.memUsedPercent + ' %', 'mem'));
    body.push(el('div', { class: 'muted', text: `${gib(memUsed)} of ${gib(s.memTotalKiB)} GiB in use` }));
    // The largest volumes; a card is no place for every small mount.
    const disks = el('div', { class: 'disks' });
    const volumes = s.volumes.slice().sort((a, b) => b.totalGiB - a.totalGiB);
    for (const v of volumes.slice(0, 3)) {
      const used = v.totalGiB > 0 ? (1 - v.freeGiB / v.totalGiB) * 100 : 0;
      disks.append(metric(v.root, used, v.freeGiB.toFixed(1) + ' G free', 'disk'));
    }
    if (volumes.length > 3) disks.append(el('div', { class: 'muted', text: `and ${volumes.length - 3} more volumes` }));
    body.push(disks);
    body.push(chart(state.history.get(c.address) || []));
    body.push(el('div', { class: 'foot' },
      el('span', { text: `${s.serversRunning}/${s.serverCount} servers running` }),
      el('span', { text: `${s.sessions} session${s.sessions === 1 ? '' : 's'} · ${s.time}` })));
  } else {
    body.push(el('p', { class: 'muted', text: c.error || 'waiting for its status…' }));
  }
  return el('div', {
    class: 'card' + (state.selected === c.address ? ' selected' : ''),
    'data-address': c.address, 'data-computer': c.computer, 'data-answering': String(c.answering),
    'data-late': String(!!c.late),
    onclick: () => select(c.address),
  },
  el('div', { class: 'top' }, el('span', { class: 'name', text: c.computer || c.address }), badge),
  el('div', { class: 'addr', text: c.address + (c.version ? ' · ' + c.version : '') }),
  ...body);
}

async function refreshFleet() {
  try {
    const f = await api('/api/fleet');
    const root = document.getElementById('fleet');
    root.replaceChildren();
    for (const c of f.computers) { remember(c); root.append(card(c)); }
    if (!f.computers.length) root.append(el('p', { class: 'empty', text: f.rounds ? 'No service answered.' : 'Looking for services…' }));
    // The first computer with a status is shown below, unless one was chosen.
    const first = f.computers.find(c => c.status);
    if (!state.selected && first) select(first.address);
    document.getElementById('updated').textContent = 'updated ' + new Date().toLocaleTimeString();
    document.getElementById('conn').className = 'dot on';
  } catch (e) {
    document.getElementById('updated').textContent = 'dashboard unreachable: ' + e.message;
    document.getElementById('conn').className = 'dot off';
  }
  if (state.selected) await refreshDetail();
}

function select(address) {
  if (state.selected === address) return;
  state.selected = address;
  state.log = { pair: '', position: -1, busy: false };
  document.getElementById('log-text').textContent = '';
  for (const c of document.querySelectorAll('.card')) c.classList.toggle('selected', c.dataset.address === address);
  refreshDetail();
  loadLogList();
}

// Moves a pending command on when the status shows its effect.
function outcomeFor(row) {
  const p = state.pending.get(row.guid);
  if (!p) return;
  const age = Date.now() - p.since;
  if (!p.done && p.accepted) {
    if (!row.running) p.sawStopped = true;
    // A restart may stop and start the server between two refreshes: with
    // the password taken, running again after a refresh is the outcome.
    const restarted = (p.sawStopped || p.passwordTaken) && row.running && age >= FLEET_MS;
    const want = p.action === 'stop' ? !row.running : p.action === 'start' ? row.running : restarted;
    if (want) { p.done = true; p.cls = 'ok'; p.text = { stop: 'stopped', start: 'running', restart: 'restarted' }[p.action]; }
    else if (age > OUTCOME_WAIT_MS) {
      p.done = true; p.cls = 'bad';
      p.text = `no change after ${OUTCOME_WAIT_MS / 1000} s` + (p.passwordTaken ? '; see the service log' : ': the password may be wrong; see the service log');
    }
  }
}

function outcomeBadge(row) {
  const p = state.pending.get(row.guid);
  if (!p) return null;
  return el('span', { class: 'outcome ' + (p.cls || ''), 'data-outcome': p.cls || 'pending', text: p.text });
}

function actionButtons(row, isServer) {
  const kind = isServer ? 'servers' : 'programs';
  const busy = state.pending.has(row.guid) && !state.pending.get(row.guid).done;
  const disabled = !state.control || busy;
  const title = state.control ? '' : 'trkctl web was started without --key';
  const b = (action, enabled) => el('button', {
    'data-action': action, disabled: disabled || !enabled, title,
    onclick: () => askPassword(row, kind, action),
  }, action[0].toUpperCase() + action.slice(1));
  return el('td', { class: 'actions' }, b('start', !row.running), b('stop', row.running), b('restart', row.running), outcomeBadge(row));
}

// The state as the supervisor reports it, or running/stopped from GET_STATUS.
function stateText(r) {
  if (!r.state) return r.running ? 'running' : 'stopped';
  if (r.state === 'backoff' && r.nextTryInSeconds !== undefined) return `backoff (next try in ${r.nextTryInSeconds} s)`;
  if (r.state === 'exited' && r.lastEnd) {
    return r.lastEnd.what.startsWith('SIG') ? `killed (${r.lastEnd.what})` : `exited (${r.lastEnd.what})`;
  }
  return r.state;
}

const STATE_CLASS = { running: 'ok', starting: 'warn', stopping: 'warn', backoff: 'warn' };

function stateBadge(r) {
  const cls = STATE_CLASS[r.state || (r.running ? 'running' : 'stopped')] || 'bad';
  return el('span', { class: 'badge ' + cls, text: stateText(r), title: r.lastStartFailure || '' });
}

function duration(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
  const hms = `${h}:${String(m).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
  return d ? `${d} d ${hms}` : hms;
}

function uptimeText(r) {
  if (!r.started || !r.running) return '';
  const t = Date.parse(r.started);
  return isNaN(t) ? '' : duration((Date.now() - t) / 1000);
}

function lastEndText(r) {
  if (!r.lastEnd) return '';
  const at = Date.parse(r.lastEnd.at);
  return r.lastEnd.what + (isNaN(at) ? '' : `, ${duration((Date.now() - at) / 1000)} ago`);
}

// The cells that change while a row keeps its shape.
function lifeCells(r) {
  return [
    ['pid', r.pid !== undefined ? String(r.pid) : ''],
    ['uptime', uptimeText(r)],
    ['restarts', r.restarts !== undefined ? String(r.restarts) + (r.crashStreak ? ` (${r.crashStreak} in a row)` : '') : ''],
    ['lastend', lastEndText(r)],
  ];
}
const lifeTds = r => lifeCells(r).map(([cls, text]) => el('td', { class: cls, text }));
function updateLife(tr, r) {
  for (const [cls, text] of lifeCells(r)) tr.querySelector('.' + cls).textContent = text;
}

// What the fields of a link's status text mean, after its GUID (the form the
// complex's servers answer SERVICE_INFO with).
const OWN_LABELS = ['program', 'state', 'pid', 'port', 'computer', 'uptime s', 'sessions'];

function statusByteText(b) {
  return b === 0 ? '—' : String(b);
}

async function refreshDetail() {
  const address = state.selected;
  let c;
  try { c = await api('/api/computers/' + encodeURIComponent(address)); } catch (e) { return; }
  if (address !== state.selected) return;
  state.detail = c;
  document.getElementById('detail').hidden = false;
  document.getElementById('detail-title').textContent = 'Servers of ' + (c.computer || c.address);
  const sv = c.status && c.status.supervisor;
  document.getElementById('detail-service').textContent = sv
    ? `TrkService ${sv.version}` + (sv.pid !== undefined ? `, pid ${sv.pid}` : '') +
      (Date.parse(sv.started) ? `, up ${duration((Date.now() - Date.parse(sv.started)) / 1000)}` : '') +
      (sv.configurations.length ? ' · ' + sv.configurations.join(', ') : ' · no configuration loaded') +
      (sv.stopping ? ' · stopping' : '')
    : '';
  const servers = (c.status && c.status.servers) || [];
  const programs = (c.status && c.status.programs) || [];
  for (const r of servers.concat(programs)) outcomeFor(r);
  const sbody = document.querySelector('#servers tbody');
  const ownFields = r => {
    const fields = r.statusFields.slice(1);
    const labelled = fields.length === OWN_LABELS.length;
    return el('div', { class: 'fields' }, ...fields.map((f, i) => labelled
      ? el('span', { 'data-field': OWN_LABELS[i] }, el('b', { text: OWN_LABELS[i] }), f)
      : el('span', { text: f })));
  };
  syncChildren(sbody, servers, r => r.guid, r => [r.name, r.group, r.port, r.running, stateText(r), r.lastStartFailure],
    r => el('tr', { 'data-guid': r.guid, 'data-running': String(r.running), 'data-name': r.name, 'data-state': r.state || '' },
      el('td', {}, el('div', { text: r.name || '(not in a configuration)' }), el('div', { class: 'sub', text: r.guid })),
      el('td', { text: r.group }),
      el('td', { text: r.port ? String(r.port) : '' }),
      el('td', {}, stateBadge(r)),
      ...lifeTds(r),
      el('td', { class: 'st', text: statusByteText(r.statusByte) }),
      el('td', { class: 'own' }, ownFields(r)),
      actionButtons(r, true)),
    (tr, r) => {
      updateLife(tr, r);
      tr.querySelector('.st').textContent = statusByteText(r.statusByte);
      tr.querySelector('.own').replaceChildren(ownFields(r));
    });
  document.getElementById('no-servers').hidden = servers.length > 0;
  const pbody = document.querySelector('#programs tbody');
  syncChildren(pbody, programs, r => r.guid, r => [r.name, r.group, r.running, stateText(r), r.lastStartFailure],
    r => el('tr', { 'data-guid': r.guid, 'data-running': String(r.running), 'data-name': r.name, 'data-state': r.state || '' },
      el('td', {}, el('div', { text: r.name || '(not in a configuration)' }), el('div', { class: 'sub', text: r.guid })),
      el('td', { text: r.group }),
      el('td', {}, stateBadge(r)),
      ...lifeTds(r),
      actionButtons(r, false)),
    updateLife);
  document.getElementById('no-programs').hidden = programs.length > 0;
}

function askPassword(row, kind, action) {
  state.dialog = { row, kind, action, address: state.selected };
  document.getElementById('pw-title').textContent = `${action[0].toUpperCase() + action.slice(1)} ${row.name || row.guid}?`;
  const input = document.getElementById('pw-input');
  input.value = '';
  document.getElementById('pw-dialog').hidden = false;
  input.focus();
}

function closeDialog() {
  document.getElementById('pw-input').value = '';
  document.getElementById('pw-dialog').hidden = true;
  state.dialog = null;
}

async function sendControl(ev) {
  ev.preventDefault();
  const d = state.dialog;
  const password = document.getElementById('pw-input').value;
  closeDialog();
  if (!d || !password) return;
  state.pending.set(d.row.guid, { action: d.action, since: Date.now(), text: d.action + ' sent…', cls: '' });
  refreshDetail();
  try {
    const answer = await api(`/api/computers/${encodeURIComponent(d.address)}/${d.kind}/${encodeURIComponent(d.row.guid)}/${d.action}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ password }),
    });
    const p = state.pending.get(d.row.guid);
    if (p) {
      p.accepted = true;
      p.passwordTaken = answer.passwordTaken;
      p.since = Date.now();
      p.text = d.action + (answer.passwordTaken ? ': password taken; waiting…' : ' sent; waiting…');
    }
  } catch (e) {
    state.pending.set(d.row.guid, { action: d.action, since: Date.now(), done: true, cls: 'bad', text: 'refused: ' + e.message });
  }
  refreshDetail();
}

async function loadLogList() {
  const select = document.getElementById('log-select');
  const address = state.selected;
  select.replaceChildren(el('option', { value: '', text: 'choose a log file…' }));
  let list;
  try { list = await api('/api/computers/' + encodeURIComponent(address) + '/logs'); } catch (e) {
    document.getElementById('log-state').textContent = e.message; return;
  }
  if (address !== state.selected) return;
  for (const l of list.logs) select.append(el('option', { value: l.pair, text: `${l.server} — ${l.file}` }));
  document.getElementById('log-state').textContent = list.logs.length ? '' : 'no log files';
}

async function pollLog() {
  const l = state.log;
  if (!l.pair || l.busy || (!document.getElementById('log-follow').checked && l.position >= 0)) return;
  l.busy = true;
  const pair = l.pair;
  const q = `/api/computers/${encodeURIComponent(state.selected)}/log?pair=${encodeURIComponent(pair)}` + (l.position >= 0 ? `&from=${l.position}` : '');
  try {
    const chunk = await api(q);
    if (pair !== state.log.pair) return;
    const pre = document.getElementById('log-text');
    const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
    // The first read drops the file's last line feed; later reads begin after it.
    if (chunk.reset) pre.textContent = chunk.text ? chunk.text + '\n' : '';
    else if (chunk.text) {
      let t = pre.textContent + chunk.text;
      if (t.length > LOG_KEEP_CHARS) t = t.slice(t.indexOf('\n', t.length - LOG_KEEP_CHARS) + 1);
      pre.textContent = t;
    }
    l.position = chunk.position;
    document.getElementById('log-state').textContent = `${chunk.position} bytes`;
    if (atEnd || chunk.reset) pre.scrollTop = pre.scrollHeight;
  } catch (e) {
    document.getElementById('log-state').textContent = e.message;
  } finally {
    l.busy = false;
  }
}

async function start() {
  document.getElementById('pw-form').addEventListener('submit', sendControl);
  document.getElementById('pw-cancel').addEventListener('click', closeDialog);
  document.addEventListener('keydown', e => { if (e.key === 'Escape' && state.dialog) closeDialog(); });
  document.getElementById('log-select').addEventListener('change', e => {
    state.log = { pair: e.target.value, position: -1, busy: false };
    document.getElementById('log-text').textContent = '';
    pollLog();
  });
  document.getElementById('login-form').addEventListener('submit', sendLogin);
  try {
    const s = await api('/api/session');
    state.token = s.token;
    state.control = s.control;
    state.login = s.login;
    if (s.login) await askLogin();
  } catch (e) {
    document.getElementById('updated').textContent = 'no session: ' + e.message;
  }
  await refreshFleet();
  setInterval(refreshFleet, FLEET_MS);
  setInterval(pollLog, LOG_MS);
}

start();
