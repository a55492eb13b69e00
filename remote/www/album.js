// One album with its tracks: play it from the start or from any track.
import { get, post } from './api.js';
import { subscribe, showError } from './events.js';
import { coverUrl } from './library.js';

let album = null;

export function time(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${r}` : `${m}:${r}`;
}

function play(track) {
  post('/api/play', { album: album.id, track }).catch((e) => showError(e.message));
}

function mark(state) {
  const now = state && state.now;
  const playing = now && album && now.album.id === album.id ? now.track : 0;
  document.querySelectorAll('#tracks li').forEach((li, i) => {
    li.classList.toggle('playing', i + 1 === playing);
  });
}

export async function open(id) {
  try {
    album = await get(`/api/albums/${id}`);
  } catch (e) {
    showError(e.message);
    return false;
  }
  document.getElementById('album-cover').src = coverUrl(album);
  document.getElementById('album-title').textContent = album.title;
  document.getElementById('album-artist').textContent = album.artist;
  document.getElementById('album-format').textContent =
    `${album.tracks} tracks · ${time(album.seconds)} · ${album.format}`;
  const problem = document.getElementById('album-problem');
  problem.hidden = album.playable;
  problem.textContent = album.problem;
  document.getElementById('play-album').disabled = !album.playable;
  document.getElementById('tracks').replaceChildren(...album.trackList.map((t) => {
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.type = 'button';
    b.disabled = !album.playable;
    b.setAttribute('aria-label', `Play track ${t.position}: ${t.title}`);
    const name = document.createElement('span');
    name.textContent = `${t.position}. ${t.title}`;
    const len = document.createElement('span');
    len.className = 'time';
    len.textContent = time(t.seconds);
    b.append(name, len);
    b.addEventListener('click', () => play(t.position));
    li.append(b);
    return li;
  }));
  return true;
}

export function init() {
  document.getElementById('play-album').addEventListener('click', () => play(1));
  subscribe((s) => mark(s));
}
