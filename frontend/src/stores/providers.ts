// The user's own model providers as the page holds them (store `providers`): the configuration from
// `providers_get`, with every key in its masked form. Each change is applied to the page's copy
// first and then sent; a failed change restores the previous copy and rethrows the error.
import { defineStore } from 'pinia';
import { invoke } from '../ipc/invoke';

export interface ProviderModel {
  model: string;
  context_window?: number | null;
  supports_images?: boolean | null;
}

export interface Provider {
  display_name?: string | null;
  vendor?: string | null;
  type: string;
  model: string;
  api_key?: string | null;
  base_url?: string | null;
  disabled?: boolean;
  context_window?: number | null;
  supports_images?: boolean | null;
  models: ProviderModel[];
  order?: number | null;
}

export interface ProvidersConfig {
  default_provider: string;
  providers: Record<string, Provider>;
}

/** Listing order: by `order` (none last), then by name in code-unit order. */
export function sortedNames(config: ProvidersConfig): string[] {
  const key = (n: string) => config.providers[n].order ?? Number.MAX_SAFE_INTEGER;
  return Object.keys(config.providers).sort((a, b) => key(a) - key(b) || (a < b ? -1 : a > b ? 1 : 0));
}

export function providerLabel(name: string, p: Provider): string {
  return p.display_name?.trim() ? p.display_name.trim() : name;
}

function copy(config: ProvidersConfig): ProvidersConfig {
  return JSON.parse(JSON.stringify(config)) as ProvidersConfig;
}

export const useProviders = defineStore('providers', {
  state: () => ({ config: { default_provider: '', providers: {} } as ProvidersConfig, loaded: false }),
  getters: {
    names: (s) => sortedNames(s.config),
    /** Whether an enabled provider offers at least one model. */
    usable: (s) => Object.values(s.config.providers).some((p) => !p.disabled && p.models.length > 0),
  },
  actions: {
    async load() {
      this.config = await invoke<ProvidersConfig>('providers_get');
      this.loaded = true;
    },
    async change(apply: (c: ProvidersConfig) => void, send: (c: ProvidersConfig) => Promise<unknown>) {
      const before = copy(this.config);
      const next = copy(this.config);
      apply(next);
      this.config = next;
      try {
        await send(next);
      } catch (e) {
        this.config = before;
        throw e;
      }
    },
    /** Saves `provider` under `name`; a new name replaces `previous` and takes the default with it. */
    async saveProvider(name: string, provider: Provider, previous: string | null) {
      await this.change(
        (c) => {
          if (previous && previous !== name) {
            delete c.providers[previous];
            if (c.default_provider === previous) c.default_provider = name;
          }
          c.providers[name] = provider;
          if (!c.default_provider) c.default_provider = name;
        },
        (c) => invoke('providers_save', { config: c }),
      );
      // The stored keys come back masked.
      await this.load();
    },
    async remove(name: string) {
      await this.change(
        (c) => {
          delete c.providers[name];
          if (c.default_provider === name) c.default_provider = '';
        },
        (c) => invoke('providers_save', { config: c }),
      );
    },
    async setDefault(name: string) {
      await this.change((c) => (c.default_provider = name), () => invoke('providers_set_default', { name }));
    },
    async setDisabled(name: string, disabled: boolean) {
      await this.change((c) => (c.providers[name].disabled = disabled), () => invoke('providers_set_disabled', { name, disabled }));
    },
  },
});
