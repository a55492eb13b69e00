// The now-playing bar: cover, title, track, a position bar that seeks, the transport buttons
// and the loop switch. It shows what the host reports, nothing it guesses.
import { post } from './api.js';
import { subscribe, showError } from './events.js';
import { time } from './album.js';
import { coverUrl } from './library.js';

let seeking = false;

function act(path, body) {
  post(path, body).catch((e) => showError(e.message));
}

function draw(s) {
  const now = s.now;
  const playing = s.status === 'Play';
  const connected = s.status === 'Play' || s.status === 'Pause';
  const title = document.getElementById('now-title');
  const detail = document.getElementById('now-detail');
  const cover = document.getElementById('now-cover');
  const position = document.getElementById('position');
  if (now && now.track > 0) {
    title.textContent = now.title || now.album.title;
    detail.textContent = `${now.album.title} · track ${now.track} of ${now.tracks.length}` +
      (connected ? '' : ' · stopped');
    cover.src = coverUrl(now.album);
  } else if (now) {
    title.textContent = now.album.title;
    detail.textContent = s.upload.running ? 'sending to the host…' : 'ready';
    cover.src = coverUrl(now.album);
  } else {
    title.textContent = 'Nothing is playing';
    detail.textContent = s.host ? (s.target ? 'Pick an album' : 'Pick a target') : 'Looking for a host…';
    cover.removeAttribute('src');
  }
  const length = now ? now.length : 0;
  if (!seeking) {
    position.max = Math.max(0, length - 1);
    position.value = now ? now.position : 0;
  }
  position.disabled = !connected || length === 0;
  document.getElementById('time').textContent =
    `${time(now ? now.position : 0)} / ${time(length)}`;
  const pp = document.getElementById('playpause');
  pp.classList.toggle('playing', playing);
  pp.setAttribute('aria-label', playing ? 'Pause' : 'Play');
  pp.disabled = !connected;
  for (const id of ['previous', 'next', 'stop']) {
    document.getElementById(id).disabled = !connected;
  }
  document.getElementById('loop').setAttribute('aria-pressed', String(!!s.loop));
}

export function init() {
  const position = document.getElementById('position');
  position.addEventListener('input', () => { seeking = true; });
  position.addEventListener('change', () => {
    seeking = false;
    act('/api/seek', { seconds: Number(position.value) });
  });
  document.getElementById('playpause').addEventListener('click', (e) => {
    act(e.currentTarget.getAttribute('aria-label') === 'Pause' ? '/api/pause' : '/api/resume');
  });
  document.getElementById('previous').addEventListener('click', () => act('/api/previous'));
  document.getElementById('next').addEventListener('click', () => act('/api/next'));
  document.getElementById('stop').addEventListener('click', () => act('/api/stop'));
  document.getElementById('loop').addEventListener('click', (e) => {
    act('/api/loop', { on: e.currentTarget.getAttribute('aria-pressed') !== 'true' });
  });
  subscribe(draw);
}
