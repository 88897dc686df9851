// The three views and the action group that belongs to each.
import { state } from './state.js';

const VIEWS = ['empty-view', 'browse-view', 'compress-view'];

export function showView(view) {
  for (const id of VIEWS) document.getElementById(id).style.display = id === view ? 'flex' : 'none';
  document.getElementById('action-browse').style.display = view === 'browse-view' ? 'flex' : 'none';
  document.getElementById('action-compress').style.display = view === 'compress-view' ? 'flex' : 'none';
}

export function resetToEmpty() {
  state.currentArchive = null;
  state.compressList = [];
  showView('empty-view');
}
