// What the pages say while the background service is not running: the
// supervisor's status ({phase, error, settings_file}) read as a problem to
// show, or null while nothing is wrong.

export const SERVICE_COMMANDS = Object.freeze({
  status: 'daemon_service_status',
  resetSettings: 'reset_settings_file',
  notes: 'settings_notes',
  storeNotice: 'store_version_notice',
  restart: 'restart_daemon'
});

const TITLE = "Tarnwick's background service can't start";

/** The problem to show for a status, or null. */
export function serviceProblem(status) {
  if (!status || typeof status !== 'object') return null;
  const error = typeof status.error === 'string' ? status.error : '';
  const file = typeof status.settings_file === 'string' && status.settings_file ? status.settings_file : 'config.toml';
  switch (status.phase) {
    case 'config_hold':
      return {
        kind: 'settings',
        title: TITLE,
        body: `Your settings file ${file} has a mistake:`,
        detail: error,
        way_out:
          'Fix it and save the file: Tarnwick starts the service by itself as soon as the file reads. ' +
          'Or reset the settings to their defaults (your file is kept beside it).'
      };
    case 'crash_loop_hold':
      return {
        kind: 'crash',
        title: TITLE,
        body: 'It keeps stopping right after it starts.',
        detail: error,
        way_out: 'Once the cause above is fixed, try again. Anything already saved stays on this computer.'
      };
    case 'ended':
      return {
        kind: 'ended',
        title: TITLE,
        body: 'Tarnwick could not start its background service in this run.',
        detail: error,
        way_out: 'Quit Tarnwick and open it again.'
      };
    default:
      return null;
  }
}
