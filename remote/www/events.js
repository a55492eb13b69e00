// Owns the event stream and the state the views draw: the last snapshot the remote sent.
// Views subscribe; every event replaces the state and calls them. No polling.
const listeners = new Set();
let state = null;
let source = null;

export function current() { return state; }

export function subscribe(fn) {
  listeners.add(fn);
  if (state) fn(state, 'state');
}

export function start() {
  if (source) return;
  source = new EventSource('/api/events');
  const kinds = ['state', 'position', 'tags', 'targets', 'hosts', 'upload', 'scan', 'library'];
  for (const kind of kinds) {
    source.addEventListener(kind, (e) => {
      state = JSON.parse(e.data);
      for (const fn of listeners) fn(state, kind);
    });
  }
}

// Errors of the page's own requests, shown where the remote's errors are shown.
let localError = '';
export function showError(text) {
  localError = text;
  for (const fn of listeners) fn(state || {}, 'error');
}
export function pageError() { return localError; }
