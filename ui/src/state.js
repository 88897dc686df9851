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
  compressTaskIds: new Set(),
  // outside paths
  extractQueue: [],
  extractQueueBusy: false,
  quickCompressBatch: null,
  quickCompressTimer: null,
};
