// The desktop program's commands that the dashboard's memory pages call.
// Each answers the command's JSON value or rejects with the host's error
// text, which the pages show unchanged.
import { invoke } from '$lib/host.js';

export const usageStats = () => invoke('get_usage_stats');
export const statsPlaces = ({ days, since, limit = 100 }) =>
  invoke('memory_stats_places', { days, since: since ?? null, limit });
export const timeReport = ({ from, to }) => invoke('memory_time_report', { from, to });
export const appIcons = (apps) => invoke('app_icons', { apps });
export const siteFavicons = (domains) => invoke('site_favicons', { domains });
export const openApp = (name) => invoke('open_app', { name });
export const openUrl = (url) => invoke('plugin:opener|open_url', { url });

export const loopsList = () => invoke('loops_list');
export const loopsRun = () => invoke('loops_run');
export const loopsUpdate = ({ loopId, status, revision }) => invoke('loops_update', { loopId, status, revision });

export const timeline = (days = 31) => invoke('memory_timeline', { days });
export const dailySummaryGenerate = ({ date, generationId, channel }) =>
  invoke('daily_summary_generate', { date, generationId, channel });
export const chatSend = ({ messages, threadId, generationId, channel }) =>
  invoke('chat_send', { messages, threadId, generationId, channel });
export const chatCancel = (generationId) => invoke('chat_cancel', { generationId });

export const wikiGraph = (limit = 4000) => invoke('memory_wiki_graph', { limit });
export const wikiGraphQuery = (q) => invoke('memory_wiki_graph_query', { q });
export const wikiList = ({ kind = null, limit = 500 } = {}) => invoke('memory_wiki_list', { kind, limit });
export const wikiSearch = (q) => invoke('memory_wiki_search', { q });
export const wikiRelated = (slug) => invoke('memory_wiki_related', { slug });

export const personalizationRead = (kind, slug = null) =>
  invoke('personalization_read', slug === null ? { kind } : { kind, slug });
export const personalizationSave = (kind, body) => invoke('personalization_save', { kind, body });
export const personalizationDelete = (kind, body) => invoke('personalization_delete', { kind, body });

export const identity = () => invoke('memory_identity');
export const identitySave = (text) => invoke('memory_identity_save', { text });
export const importPickPath = (directory) => invoke('import_pick_path', { directory });
export const dataDestinations = () => invoke('data_destinations');
export const importData = ({ path, dryRun }) => invoke('import_data', { path, dryRun });

export const frontendLog = (level, scope, message) => invoke('frontend_log', { level, scope, message });
