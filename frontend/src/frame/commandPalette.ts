// The command palette: its open state, its fixed entries (named actions by id), the recently used
// entries kept in local storage, and its search. Typing searches sessions through the back end;
// when that fails the fixed entries are filtered here. Only the reply of the latest query counts.
import { reactive } from 'vue';
import { invoke } from '../ipc/invoke';

export const RECENTS_KEY = 'korvane.commandPalette.recents';
export const RECENTS_MAX = 20;
export const SEARCH_LIMIT = 8;

export type PaletteSection = 'recommended' | 'conversation' | 'project' | 'settings' | 'view' | 'app';

export const SECTIONS: readonly { id: PaletteSection; label: string }[] = [
  { id: 'recommended', label: '推荐' },
  { id: 'conversation', label: '会话' },
  { id: 'project', label: '项目' },
  { id: 'settings', label: '设置' },
  { id: 'view', label: '视图' },
  { id: 'app', label: '应用' },
];

/** A fixed entry: runs the named action `id`. */
export interface PaletteEntry {
  id: string;
  section: PaletteSection;
  title: string;
  subtitle?: string;
  keywords?: readonly string[];
}

// Listed only while their action has a handler (the chat view's own actions while it is shown).
export const PALETTE_ENTRIES: readonly PaletteEntry[] = [
  { id: 'session.new', section: 'recommended', title: '新建会话', keywords: ['new', 'session', '任务'] },
  { id: 'session.search', section: 'conversation', title: '搜索当前会话', keywords: ['find', 'search', '查找'] },
  { id: 'theme.light', section: 'settings', title: '浅色主题', subtitle: '外观', keywords: ['theme', 'light'] },
  { id: 'theme.dark', section: 'settings', title: '深色主题', subtitle: '外观', keywords: ['theme', 'dark'] },
  { id: 'theme.system', section: 'settings', title: '跟随系统主题', subtitle: '外观', keywords: ['theme', 'system'] },
  { id: 'app.zoomIn', section: 'view', title: '放大', subtitle: '界面缩放', keywords: ['zoom'] },
  { id: 'app.zoomOut', section: 'view', title: '缩小', subtitle: '界面缩放', keywords: ['zoom'] },
  { id: 'app.zoomReset', section: 'view', title: '恢复默认缩放', subtitle: '界面缩放', keywords: ['zoom', '100%'] },
];

export function sectionLabel(id: PaletteSection): string {
  return SECTIONS.find((s) => s.id === id)?.label ?? id;
}

// ---- open state ----

export const palette = reactive({ open: false, query: '', selection: '' });

/** Opens the palette: the page's text selection is captured first, the query starts empty. */
export function openPalette(win: Window = window): void {
  palette.selection = win.getSelection?.()?.toString() ?? '';
  palette.query = '';
  palette.open = true;
}

export function closePalette(): void {
  palette.open = false;
}

/** The palette's own shortcut: opens it, or closes it when it is open. */
export function togglePalette(win: Window = window): void {
  if (palette.open) closePalette();
  else openPalette(win);
}

// ---- recents ----

export type RecentKind = 'action' | 'session';

export interface Recent {
  kind: RecentKind;
  id: string;
  title: string;
  usedAt: number;
}

/** The stored recents, newest first; anything malformed is dropped. */
export function loadRecents(storage: Storage = localStorage): Recent[] {
  let raw: unknown;
  try {
    raw = JSON.parse(storage.getItem(RECENTS_KEY) ?? '[]');
  } catch {
    return [];
  }
  if (!Array.isArray(raw)) return [];
  const out: Recent[] = [];
  for (const r of raw) {
    if (!r || (r.kind !== 'action' && r.kind !== 'session') || typeof r.id !== 'string' || typeof r.title !== 'string') continue;
    if (typeof r.usedAt !== 'number' || out.some((o) => o.kind === r.kind && o.id === r.id)) continue;
    out.push({ kind: r.kind, id: r.id, title: r.title, usedAt: r.usedAt });
    if (out.length === RECENTS_MAX) break;
  }
  return out;
}

/** Puts an entry first (once per kind and id, at most 20 kept) and stores the list. */
export function rememberRecent(item: Omit<Recent, 'usedAt'>, now: number, storage: Storage = localStorage): Recent[] {
  const rest = loadRecents(storage).filter((r) => r.kind !== item.kind || r.id !== item.id);
  const list = [{ kind: item.kind, id: item.id, title: item.title, usedAt: now }, ...rest].slice(0, RECENTS_MAX);
  try {
    storage.setItem(RECENTS_KEY, JSON.stringify(list));
  } catch {
    // A full or blocked storage forgets the recents.
  }
  return list;
}

// ---- search ----

/** Key text as the palette shows it: "Mod" becomes Ctrl, or ⌘ on macOS. */
export function shortcutLabel(keys: string, platform: 'mac' | 'other'): string {
  return keys.replace(/^Mod(?=\+)/, platform === 'mac' ? '⌘' : 'Ctrl');
}

/**
 * The fixed entries whose title, subtitle, keywords, shortcut or section hold every word of the
 * query (case ignored), in the given order.
 */
export function filterEntries(
  entries: readonly PaletteEntry[],
  query: string,
  shortcutOf: (actionId: string) => string | null,
): PaletteEntry[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  return entries.filter((e) => {
    const keys = shortcutOf(e.id);
    const text = [e.title, e.subtitle ?? '', ...(e.keywords ?? []), keys ?? '', sectionLabel(e.section), e.section].join('\n').toLowerCase();
    return words.every((w) => text.includes(w));
  });
}

/** One hit of `session_search`: the session's summary keys and the matched text around the query. */
export interface SessionHit {
  id: string;
  name: string;
  working_dir: string;
  project_id?: string | null;
  match_snippet: string;
}

export type SearchOutcome = { kind: 'sessions'; hits: SessionHit[] } | { kind: 'local'; entries: PaletteEntry[] };

type Call = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

/** Searches for the palette; a reply that arrives after a later query began is dropped (null). */
export class PaletteSearch {
  private generation = 0;

  constructor(private readonly call: Call = invoke) {}

  /** Forgets the query in flight: its reply, when it comes, is dropped. */
  cancel(): void {
    this.generation++;
  }

  async search(
    query: string,
    workingDir: string | null,
    entries: readonly PaletteEntry[],
    shortcutOf: (actionId: string) => string | null,
  ): Promise<SearchOutcome | null> {
    const mine = ++this.generation;
    let outcome: SearchOutcome;
    try {
      const reply = await this.call('session_search', { query, limit: SEARCH_LIMIT, workingDir });
      outcome = { kind: 'sessions', hits: Array.isArray(reply) ? (reply as SessionHit[]) : [] };
    } catch {
      outcome = { kind: 'local', entries: filterEntries(entries, query, shortcutOf) };
    }
    return mine === this.generation ? outcome : null;
  }
}
