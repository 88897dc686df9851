// The page's state: what is open, selected, listed, running and queued. Nothing is persisted.
export const state = {
  // browsing and extraction
  currentArchive: null,
  selectedEntries: new Set(),
  // compress list
  compressList: [],
  compressFormat: 'zip',
  compressLevel: 'normal',
  // progress and toasts
  currentTaskId: null,
  toastTimer: null,
  // a success toast waiting behind an error toast: { text, revealPath } or null
  heldToast: null,
  compressTaskIds: new Set(),
  // outside paths
  extractQueue: [],
  extractQueueBusy: false,
  quickCompressBatch: null,
  quickCompressTimer: null,
};
