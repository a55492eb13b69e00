// The album grid with its filter box, and the files the readers refused.
import { get, post } from './api.js';
import { subscribe, showError } from './events.js';

let albums = [];
let onOpen = () => {};

export function coverUrl(album) {
  return album.cover ? `/api/albums/${album.id}/cover` : 'icon.svg';
}

function draw() {
  const list = document.getElementById('albums');
  const filter = document.getElementById('filter').value.trim().toLowerCase();
  const shown = albums.filter((a) => !filter ||
    a.title.toLowerCase().includes(filter) || a.artist.toLowerCase().includes(filter));
  const items = shown.map((a) => {
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.type = 'button';
    b.dataset.album = a.id;
    b.setAttribute('aria-label', `${a.title}${a.artist ? ' by ' + a.artist : ''}`);
    const img = document.createElement('img');
    img.className = 'cover';
    img.alt = '';
    img.loading = 'lazy';
    img.src = coverUrl(a);
    const t = document.createElement('span');
    t.className = 'title';
    t.textContent = a.title;
    const r = document.createElement('span');
    r.className = 'artist';
    r.textContent = a.artist || a.format;
    b.append(img, t, r);
    b.addEventListener('click', () => onOpen(a.id));
    li.append(b);
    return li;
  });
  list.replaceChildren(...items);
  document.getElementById('empty').hidden = albums.length !== 0;
}

export async function load() {
  try {
    const lib = await get('/api/library');
    albums = lib.albums;
    draw();
    const box = document.getElementById('refused-box');
    box.hidden = lib.refused.length === 0;
    document.getElementById('refused-count').textContent = lib.refused.length;
    document.getElementById('refused').replaceChildren(...lib.refused.map((f) => {
      const li = document.createElement('li');
      li.textContent = `${f.path}: ${f.reason}`;
      return li;
    }));
  } catch (e) {
    showError(e.message);
  }
}

export function init(open) {
  onOpen = open;
  document.getElementById('filter').addEventListener('input', draw);
  document.getElementById('rescan').addEventListener('click', () =>
    post('/api/rescan').catch((e) => showError(e.message)));
  subscribe((s, kind) => { if (kind === 'library') load(); });
  load();
}
