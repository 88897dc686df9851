// The menubar's buttons: the About dialog, the system-integration dialog and the home page.
import { errorText, invoke } from './bridge.js';
import { el } from './dom.js';
import { HOME_URL, REPO_URL } from './links.js';
import { showToast } from './progress.js';
import { resetToEmpty } from './views.js';


function openLink(url) {
  invoke('open_url', { url }).catch((e) => showToast(`打开链接失败:${errorText(e)}`, true));
}

export function closeAbout() {
  el('about-modal').classList.remove('visible');
}

export function closeSettings() {
  el('settings-modal').classList.remove('visible');
}

async function openAbout() {
  let version = '';
  try {
    version = `v${await invoke('app_version', {})}`;
  } catch {
    version = '';
  }
  el('about-version').textContent = version;
  el('about-modal').classList.add('visible');
}

function showSwitch(button, on) {
  button.classList.toggle('on', on);
  button.setAttribute('aria-checked', on ? 'true' : 'false');
}

export async function refreshShellIntegration() {
  let shellState = { association: false, contextMenu: false };
  try {
    const answer = await invoke('shell_integration_get', {});
    if (answer && typeof answer === 'object') shellState = answer;
  } catch {
    // The defaults stand: both off, no platform.
  }
  const macos = shellState.platform === 'macos';
  const modal = el('settings-modal');
  el('settings-mac-note').style.display = macos ? 'block' : 'none';
  for (const row of modal.querySelectorAll('.switch-row')) row.style.display = macos ? 'none' : '';
  showSwitch(el('assoc-toggle'), shellState.association === true);
  showSwitch(el('ctx-toggle'), shellState.contextMenu === true);
  return shellState;
}

export async function setShellIntegration(args, button) {
  button.disabled = true;
  try {
    await invoke('shell_integration_set', args);
    showToast('已更新系统关联');
  } catch (e) {
    showToast(`更新失败:${errorText(e)}`, true);
  }
  await refreshShellIntegration();
  button.disabled = false;
}

async function flipSwitch(key, button) {
  const current = await refreshShellIntegration();
  const args = { association: current.association === true, contextMenu: current.contextMenu === true };
  args[key] = !args[key];
  if (current.platform !== undefined) args.platform = current.platform;
  await setShellIntegration(args, button);
}

// A click on the dimmed area closes a dialog; a click inside its card does not.
function closeOnMask(mask, close) {
  mask.addEventListener('click', (ev) => {
    if (ev.target === mask) close();
  });
}

export function setupDialogs() {
  el('menu-about').addEventListener('click', () => openAbout());
  el('about-close').addEventListener('click', closeAbout);
  closeOnMask(el('about-modal'), closeAbout);
  el('about-github').addEventListener('click', () => openLink(REPO_URL));

  el('home-btn').addEventListener('click', () => {
    openLink(HOME_URL);
    resetToEmpty();
  });

  el('menu-settings').addEventListener('click', () => {
    refreshShellIntegration();
    el('settings-modal').classList.add('visible');
  });
  el('settings-close').addEventListener('click', closeSettings);
  closeOnMask(el('settings-modal'), closeSettings);
  el('assoc-toggle').addEventListener('click', (ev) => flipSwitch('association', ev.currentTarget));
  el('ctx-toggle').addEventListener('click', (ev) => flipSwitch('contextMenu', ev.currentTarget));
}
