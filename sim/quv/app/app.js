'use strict';
// The application's view: polls /_sim/app/view once a second (four times while video is on) and
// shows it. Everything shown is
// set as text (door and picture names come from the gateway); the buttons post the application's
// calls to /_sim/app/action.

const $ = (id) => document.getElementById(id);

// Of a service with several gateways, the one this page shows (its "?gateway=" in the address).
const GATEWAY = new URLSearchParams(window.location.search).get('gateway');
function own(pathAndQuery) {
  if (GATEWAY === null) return pathAndQuery;
  return `${pathAndQuery}${pathAndQuery.includes('?') ? '&' : '?'}gateway=${encodeURIComponent(GATEWAY)}`;
}

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function row(cells) {
  const tr = document.createElement('tr');
  for (const c of cells) tr.append(c instanceof Node ? wrap(c) : el('td', c));
  return tr;
}

function wrap(node) {
  const td = document.createElement('td');
  td.append(node);
  return td;
}

function clock(iso) {
  if (!iso) return '';
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleTimeString();
}

function fill(tbody, rows, empty) {
  tbody.replaceChildren(...rows);
  empty.hidden = rows.length > 0;
}

let busy = false;

async function call(action, extra = {}) {
  if (busy) return;
  busy = true;
  for (const b of document.querySelectorAll('button')) b.disabled = true;
  $('message').textContent = '';
  try {
    const res = await fetch(own('action'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ action, ...extra }),
    });
    const answer = await res.json().catch(() => ({ error: `answer ${res.status}` }));
    if (!res.ok) $('message').textContent = answer.error || answer.output || `answer ${res.status}`;
  } catch (e) {
    $('message').textContent = `the service did not answer: ${e.message}`;
  } finally {
    busy = false;
    for (const b of document.querySelectorAll('button')) b.disabled = false;
    refresh();
  }
}

// The other gateways of the service, each a link to its own view.
function showFleet(v) {
  const nav = $('fleet');
  nav.hidden = !v.gateways;
  if (!v.gateways) return;
  nav.replaceChildren(...v.gateways.map((g) => {
    const a = el('a', g.udid || g.selector, `badge ${g.loggedIn ? 'good' : 'bad'}${g.selected ? ' selected' : ''}`);
    a.href = `./?gateway=${encodeURIComponent(g.selector)}`;
    return a;
  }));
}

function showGateway(v) {
  showFleet(v);
  $('udid').textContent = v.service.udid || '–';
  const cloud = $('cloud');
  cloud.textContent = v.service.loggedIn ? `logged in (${v.service.logins} login${v.service.logins === 1 ? '' : 's'})` : 'not logged in';
  cloud.className = `badge ${v.service.loggedIn ? 'good' : 'bad'}`;
  const host = $('hoststate');
  if (v.gateway.state === null) {
    host.textContent = v.gateway.console ? 'cloud state: unread' : 'host console: not running';
    host.className = 'badge bad';
  } else {
    host.textContent = `cloud state ${v.gateway.state} ${v.gateway.stateName}`;
    host.className = `badge ${v.gateway.state === 5 ? 'good' : 'bad'}`;
  }
  const last = v.service.lastRequest;
  $('lastreq').textContent = last ? `${v.service.requests} requests, last ${last.path} at ${clock(last.time)}` : '';
}

function showDoors(v) {
  fill($('doors').tBodies[0], v.doors.map((d) => row([
    d.id === null ? '' : d.id, d.name, d.number, d.hasAudio ? 'yes' : 'no', d.hasVideo ? 'yes' : 'no',
  ])), $('doors-empty'));
}

function showPictures(v) {
  const items = v.pictures.map((p) => {
    const li = el('li');
    li.dataset.id = p.id;
    if (p.held) {
      const img = el('img');
      img.src = own(`picture?id=${encodeURIComponent(p.id)}`);
      img.alt = p.name;
      li.append(img);
    } else {
      li.append(el('div', 'not uploaded yet', 'none'));
    }
    li.append(el('div', p.name, 'name'), el('div', `${p.time} · ${p.number}`, 'time'));
    if (p.matches === false) li.append(el('div', 'differs from the store', 'refused'));
    const del = el('button', 'Delete', 'light');
    del.addEventListener('click', () => call('deleteimage', { id: p.id }));
    li.append(del);
    return li;
  });
  $('pictures').replaceChildren(...items);
  $('pictures-empty').hidden = items.length > 0;
  $('pictures-count').textContent = items.length ? `${items.filter((p) => p.querySelector('img')).length} of ${items.length} held` : '';
}

let frameSeq = null;
let videoOn = false;
function showVideo(v) {
  const on = v.video.on;
  videoOn = on;
  $('video-state').textContent = on ? 'on' : 'off';
  $('video-state').className = `badge ${on ? 'good' : ''}`;
  const last = v.video.last;
  const img = $('frame');
  if (last && last.seq !== frameSeq) {
    frameSeq = last.seq;
    img.src = own(`frame?seq=${encodeURIComponent(last.seq)}`);
  }
  img.hidden = !last;
  $('frame-none').hidden = !!last;
  for (const b of $('positions').children) b.classList.toggle('here', Number(b.dataset.position) === v.video.position);
  $('frame-info').textContent = last
    ? `${v.video.framesOk} of ${v.video.frames} frames with a right signature; last at ${clock(last.time)}, nonce ${last.nonce}`
    : '';
}

function showOpenings(v) {
  fill($('openings').tBodies[0], v.openings.map((o) => row([
    clock(o.time), o.kind === 'door' ? 'door opened' : 'light switched',
    el('span', o.ok ? 'verified' : 'wrong proof: refused', o.ok ? 'ok' : 'refused'),
  ])), $('openings-empty'));
}

function showCalls(v) {
  fill($('calls').tBodies[0], v.actions.map((a) => row([
    clock(a.time), a.detail ? `${a.label} (${a.detail})` : a.label, el('span', a.output, a.ok ? '' : 'refused'),
  ])), $('calls-empty'));
}

// The SIP calls between the door and the application, as the cloud's SIP server sees them.
function showSipCalls(v) {
  $('sipcalls-card').hidden = v.sipCalls === null;
  if (v.sipCalls === null) return;
  fill($('sipcalls').tBodies[0], v.sipCalls.map((c) => row([
    clock(c.time), `the door rings the application (${c.callId}…)`,
    el('span', c.state === 'ended' ? `ended by ${c.endedBy}` : c.state, c.state === 'answered' ? 'ok' : ''),
  ])), $('sipcalls-empty'));
}

async function refresh() {
  try {
    const res = await fetch(own('view'), { cache: 'no-store' });
    if (!res.ok) throw new Error(`answer ${res.status}`);
    const v = await res.json();
    showGateway(v);
    showDoors(v);
    showPictures(v);
    showVideo(v);
    showOpenings(v);
    showCalls(v);
    showSipCalls(v);
    document.body.dataset.ready = 'yes';
  } catch (e) {
    $('cloud').textContent = `service not reached: ${e.message}`;
    $('cloud').className = 'badge bad';
  }
}

let timer = null;
function schedule() {
  clearTimeout(timer);
  timer = setTimeout(async () => {
    await refresh();
    schedule();
  }, videoOn ? 250 : 1000);
}

function setup() {
  for (const b of document.querySelectorAll('button[data-action]')) {
    b.addEventListener('click', () => call(b.dataset.action));
  }
  const grid = $('positions');
  for (let p = 1; p <= 9; p++) {
    const b = el('button', p, 'light');
    b.title = `camera view ${p}`;
    b.dataset.position = String(p);
    b.addEventListener('click', () => call('setimageposition', { position: p }));
    grid.append(b);
  }
  refresh().then(schedule);
}

setup();
