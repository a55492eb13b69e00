// Starts the page: the login when the remote asks for one, then the views and the stream.
import { get, post } from './api.js';
import { start, showError } from './events.js';
import * as library from './library.js';
import * as album from './album.js';
import * as nowplaying from './nowplaying.js';
import * as pickers from './pickers.js';

function show(view) {
  document.getElementById('library-view').hidden = view !== 'library';
  document.getElementById('album-view').hidden = view !== 'album';
}

async function openAlbum(id) {
  if (await album.open(id)) {
    show('album');
    document.getElementById('back').focus();
  }
}

function run() {
  pickers.init();
  nowplaying.init();
  album.init();
  library.init(openAlbum);
  document.getElementById('back').addEventListener('click', () => show('library'));
  // Errors of the page's own requests fade with the next successful one.
  document.addEventListener('click', () => showError(''), true);
  start();
}

async function boot() {
  const session = await get('/api/session').catch(() => ({ login: false, allowed: true }));
  if (session.allowed) {
    run();
    return;
  }
  const box = document.getElementById('login');
  box.hidden = false;
  document.getElementById('login-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    try {
      await post('/api/login', { password: document.getElementById('password').value });
      box.hidden = true;
      run();
    } catch (x) {
      showError(x.message);
      const error = document.getElementById('error');
      error.textContent = x.message;
      error.hidden = false;
    }
  });
}

boot();
