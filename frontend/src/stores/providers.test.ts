import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';

const calls: [string, unknown][] = [];
let failWith: string | null = null;
let stored: unknown = null;
vi.mock('../ipc/invoke', () => ({
  invoke: vi.fn(async (cmd: string, args?: unknown) => {
    calls.push([cmd, args]);
    if (failWith && cmd !== 'providers_get') throw new Error(failWith);
    return cmd === 'providers_get' ? JSON.parse(JSON.stringify(stored)) : null;
  }),
}));

import { sortedNames, useProviders, type ProvidersConfig } from './providers';

const p = (order?: number) => ({ type: 'openai', model: 'm', models: [{ model: 'm' }], api_key: 'sk-a••••••••wxyz', order });

describe('providers store', () => {
  beforeEach(async () => {
    setActivePinia(createPinia());
    calls.length = 0;
    failWith = null;
    stored = { default_provider: 'a', providers: { a: p(1), b: p(0), c: p() } } satisfies ProvidersConfig;
    await useProviders().load();
  });

  it('lists by order, those without one last, then by name', () => {
    const config = { default_provider: '', providers: { z: p(), b: p(), a: p(2), y: p(0), x: p(2) } };
    expect(sortedNames(config)).toEqual(['y', 'a', 'x', 'b', 'z']);
  });

  it.each([
    ['setDisabled', (s: ReturnType<typeof useProviders>) => s.setDisabled('a', true)],
    ['setDefault', (s: ReturnType<typeof useProviders>) => s.setDefault('b')],
    ['remove', (s: ReturnType<typeof useProviders>) => s.remove('a')],
  ])('a refused %s puts the previous copy back', async (_name, change) => {
    const store = useProviders();
    const before = JSON.stringify(store.config);
    failWith = 'provider 不存在：a';
    await expect(change(store)).rejects.toThrow('provider 不存在：a');
    expect(JSON.stringify(store.config)).toBe(before);
  });

  it('renaming the default provider moves the default; deleting it leaves none', async () => {
    const store = useProviders();
    await store.saveProvider('a2', { ...store.config.providers.a }, 'a');
    const [, sent] = calls.find(([cmd]) => cmd === 'providers_save')!;
    const config = (sent as { config: ProvidersConfig }).config;
    expect(Object.keys(config.providers).sort()).toEqual(['a2', 'b', 'c']);
    expect(config.default_provider).toBe('a2');
    // The key goes back as the mask it was shown as: the back end keeps the stored one.
    expect(config.providers.a2.api_key).toBe('sk-a••••••••wxyz');
    stored = config;
    await store.load();
    await store.remove('a2');
    expect(store.config.default_provider).toBe('');
  });
});
