// The colour theme of the page: "light", "dark", or "system", which follows the operating
// system's dark-mode setting live. The page's style sheet keys its colours on `data-theme`.
import { invoke } from '../ipc/invoke';

export type Theme = 'system' | 'light' | 'dark';

export function normaliseTheme(value: unknown): Theme {
  return value === 'system' || value === 'dark' || value === 'light' ? value : 'light';
}

let following: { media: MediaQueryList; listener: () => void } | null = null;

/** Applies a theme to the document; only "system" keeps listening to the system setting. */
export function applyTheme(theme: Theme, doc: Document = document): void {
  following?.media.removeEventListener?.('change', following.listener);
  following = null;
  const media = doc.defaultView?.matchMedia?.('(prefers-color-scheme: dark)');
  const set = () => doc.documentElement.setAttribute('data-theme', theme === 'system' ? (media?.matches ? 'dark' : 'light') : theme);
  set();
  if (theme === 'system' && media) {
    following = { media, listener: set };
    media.addEventListener?.('change', set);
  }
}

/** The theme chosen by the user: shown at once and kept in the UI preferences. */
export async function chooseTheme(theme: Theme): Promise<void> {
  applyTheme(theme);
  try {
    await invoke('ui_preferences_patch', { patch: { theme } });
  } catch (e) {
    console.warn('[uiPreferences] 持久化失败：', e);
  }
}
