// The host and target pickers, the progress bars and the error line.
import { post } from './api.js';
import { subscribe, showError, pageError } from './events.js';

// Rebuilt only when the list or the choice changed: a list open on a phone stays open while
// the position events stream in.
function fill(select, items, chosen, none) {
  const key = JSON.stringify([items, chosen, none]);
  if (select.dataset.key === key) return;
  select.dataset.key = key;
  const options = items.map((i) => {
    const o = document.createElement('option');
    o.value = i.id;
    o.textContent = i.name ? `${i.name} (${i.id})` : i.id;
    return o;
  });
  if (!items.some((i) => i.id === chosen)) {
    const o = document.createElement('option');
    o.value = chosen || '';
    o.textContent = chosen || none;
    options.unshift(o);
  }
  select.replaceChildren(...options);
  select.value = chosen || '';
}

function draw(s, kind) {
  if (kind !== 'error') {
    fill(document.getElementById('host'), s.hosts || [], s.host, 'searching…');
    fill(document.getElementById('target'), s.targets || [], s.target,
      s.searching ? 'searching…' : 'none');
  }
  const scan = s.scan || {};
  document.getElementById('scan').hidden = !scan.running;
  const sp = document.getElementById('scan-progress');
  sp.max = Math.max(1, scan.total || 0);
  sp.value = scan.done || 0;
  document.getElementById('scan-text').textContent = `${scan.done || 0} / ${scan.total || 0}`;
  const up = s.upload || {};
  document.getElementById('upload').hidden = !up.running;
  const upb = document.getElementById('upload-progress');
  upb.max = Math.max(1, up.total || 0);
  upb.value = up.sent || 0;
  document.getElementById('upload-text').textContent = `${up.sent || 0} / ${up.total || 0} s`;
  const error = document.getElementById('error');
  const text = pageError() || s.error || '';
  error.textContent = text;
  error.hidden = !text;
}

export function init() {
  document.getElementById('host').addEventListener('change', (e) => {
    if (e.target.value) post('/api/host', { id: e.target.value }).catch((x) => showError(x.message));
  });
  document.getElementById('target').addEventListener('change', (e) => {
    if (e.target.value) post('/api/target', { id: e.target.value }).catch((x) => showError(x.message));
  });
  document.getElementById('find-targets').addEventListener('click', () =>
    post('/api/targets').catch((x) => showError(x.message)));
  subscribe(draw);
}
