// Page bootstrap: error reporter, context menu, preferences, renderers, application and router.
import { createApp } from 'vue';
import { createPinia } from 'pinia';
import App from './App.vue';
import { createAppRouter } from './router';
import { installErrorReporter } from './boot/errorReporter';
import { applyTheme, normaliseTheme } from './frame/theme';
import { invoke, invokeQuietly } from './ipc/invoke';
import 'katex/dist/katex.min.css';
import './style.css';

const TEXT_SIZE_ZOOM: Record<string, number> = { extra_small: 80, small: 90, default: 100, large: 110, extra_large: 120 };

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}

async function applyPreferences(): Promise<void> {
  let prefs: Record<string, unknown> = {};
  try {
    prefs = (await invoke<Record<string, unknown>>('ui_preferences_load')) ?? {};
  } catch {
    // defaults below
  }
  applyTheme(normaliseTheme(prefs.theme));
  const zoom =
    typeof prefs.interface_zoom_percent === 'number'
      ? clamp(Math.round(prefs.interface_zoom_percent), 50, 200)
      : TEXT_SIZE_ZOOM[prefs.interface_text_size as string] ?? 100;
  document.documentElement.style.setProperty('zoom', String(zoom / 100));
  const code = typeof prefs.code_font_size === 'number' ? clamp(Math.round(prefs.code_font_size), 10, 24) : 14;
  document.documentElement.style.setProperty('--code-font-size', `${code}px`);
  document.documentElement.style.setProperty('--code-line-height', `${Math.round(code * 1.45)}px`);
}

async function bootstrap(): Promise<void> {
  installErrorReporter(window);
  document.addEventListener('contextmenu', (ev) => {
    const t = ev.target as HTMLElement | null;
    if (t && (t.closest('input, textarea, [contenteditable="true"], [contenteditable=""]') !== null)) return;
    ev.preventDefault();
  });
  await applyPreferences();
  const app = createApp(App);
  app.use(createPinia());
  app.use(createAppRouter());
  app.mount('#app');
  const polyfilled = window.__korvaneBootPolyfills ?? [];
  invokeQuietly('telemetry_record_event', {
    eventId: 'webview_probe',
    payload: { capsSchema: 1, caps: { url_can_parse: !polyfilled.includes('URL.canParse') && typeof URL.canParse === 'function' } },
  });
}

bootstrap().catch((e: unknown) => {
  console.error('[bootstrap] 界面初始化失败', e);
  window.__korvaneBootFailed?.(e instanceof Error ? e.message : String(e));
});
