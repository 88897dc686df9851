// Web addresses the page opens. No public site exists yet, so both sit under the reserved .example domain;
// index.html repeats the home address in the home button's tooltip.
export const HOME_URL = 'https://kelvad.example/';
export const REPO_URL = 'https://code.kelvad.example/kelvad';
