// The three views and the action group that belongs to each.
import { el } from './dom.js';
import { state } from './state.js';

const VIEWS = ['empty-view', 'browse-view', 'compress-view'];

export function showView(view) {
  for (const id of VIEWS) el(id).style.display = id === view ? 'flex' : 'none';
  el('action-browse').style.display = view === 'browse-view' ? 'flex' : 'none';
  el('action-compress').style.display = view === 'compress-view' ? 'flex' : 'none';
}

export function resetToEmpty() {
  state.currentArchive = null;
  state.compressList = [];
  showView('empty-view');
}
