// What the Settings suites add to the browser rig: a model set up from one plain object, run in
// the page before its scripts (see rig.mjs for the model itself).

import { ONLINE } from './rig.mjs';

export const IDES = {
  ides: [
    { name: 'VS Code', userDir: '/home/ana/.config/Code/User' },
    { name: 'Cursor', userDir: '/home/ana/.config/Cursor/User' },
    { name: 'Zed' },
  ],
  cli: { label: 'Ostrand CLI 1.99.0', version: '1.99.0' },
  settingsSource: '',
};

// { state, ide, alerts ("on"/"off" or a CliResult), autostart, mode, status (merged into the CliStatus),
//   script, cliTable }
export function settingsSetup(o) {
  const m = window.__standin;
  if ('state' in o) m.state = o.state;
  if (o.ide !== undefined) m.cliTable['["ide","--json"]'] = { code: 0, stdout: JSON.stringify(o.ide), stderr: '' };
  if (o.alerts !== undefined) {
    m.cliTable['["alerts","status"]'] = typeof o.alerts === 'string'
      ? { code: 0, stdout: 'alerts: ' + o.alerts + '\n', stderr: '' } : o.alerts;
  }
  m.script.autostart_get = Array(20).fill({ value: o.autostart === true });
  m.script.autostart_set = Array(20).fill({ value: null });
  for (const [k, v] of Object.entries(o.cliTable || {})) m.cliTable[k] = v;
  for (const [k, v] of Object.entries(o.script || {})) m.script[k] = v;
  if (o.mode !== undefined) m.appMode = o.mode;
  if (o.status) Object.assign(m.cliStatus, o.status);
}

export const SETTINGS_STATE = {
  ...ONLINE,
  claudeAlerts: true,
  autoSuspendMinutes: 30,
  screenShare: false,
  desktopControl: false,
  projectFolder: '/home/ana/projects',
};

// The page texts of the three error words, as the page shows them.
export const ERRORS_TEXT = {
  'daemon-down': "The agent isn't running.",
  'cli-missing': 'Setting up Ostrand on this computer (needs an internet connection the first time)… Try again in a moment.',
  'node-missing': "Node.js wasn't found. Quit and reopen Ostrand to set it up again.",
};
