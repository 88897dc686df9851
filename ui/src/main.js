// Page start-up: the icon gradients, every control's handler, the first view, then the launch request.
import { setupBrowse, updateSelectionButtons } from './browse.js';
import { setupCompress } from './compress.js';
import { setupDialogs } from './dialogs.js';
import { installIconGradients } from './icons.js';
import { fetchPendingLaunch, setupLaunch } from './launch.js';
import { setupProgress } from './progress.js';
import { showView } from './views.js';

installIconGradients();
setupBrowse();
setupCompress();
setupProgress();
setupLaunch();
setupDialogs();
updateSelectionButtons();
showView('empty-view');
fetchPendingLaunch();
