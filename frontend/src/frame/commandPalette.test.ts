import { beforeEach, describe, expect, it } from 'vitest';
import { PALETTE_ENTRIES, PaletteSearch, RECENTS_KEY, filterEntries, loadRecents, openPalette, palette, rememberRecent, shortcutLabel } from './commandPalette';

describe('palette recents', () => {
  beforeEach(() => localStorage.clear());

  it('keeps the newest first, once per kind and id, at most 20', () => {
    rememberRecent({ kind: 'action', id: 'theme.dark', title: '深色主题' }, 1);
    rememberRecent({ kind: 'session', id: 'theme.dark', title: '同名会话' }, 2);
    rememberRecent({ kind: 'action', id: 'app.zoomIn', title: '放大' }, 3);
    const list = rememberRecent({ kind: 'action', id: 'theme.dark', title: '深色主题' }, 4);
    expect(list.map((r) => `${r.kind}:${r.id}@${r.usedAt}`)).toEqual(['action:theme.dark@4', 'action:app.zoomIn@3', 'session:theme.dark@2']);
    expect(JSON.parse(localStorage.getItem(RECENTS_KEY)!)).toEqual(list);
    for (let i = 0; i < 30; i++) rememberRecent({ kind: 'session', id: `s${i}`, title: `会话 ${i}` }, 10 + i);
    const capped = loadRecents();
    expect(capped).toHaveLength(20);
    expect(capped[0].id).toBe('s29');
    expect(capped[19].id).toBe('s10');
  });

  it.each([
    ['broken JSON', '[{"kind":'],
    ['not a list', '{"kind":"action"}'],
  ])('reads %s as no recents', (_name, raw) => {
    localStorage.setItem(RECENTS_KEY, raw);
    expect(loadRecents()).toEqual([]);
  });

  it('drops malformed and repeated stored items', () => {
    localStorage.setItem(
      RECENTS_KEY,
      JSON.stringify([
        { kind: 'action', id: 'a', title: 'A', usedAt: 3 },
        { kind: 'file', id: 'b', title: 'B', usedAt: 2 },
        { kind: 'action', id: 'c', usedAt: 2 },
        null,
        { kind: 'action', id: 'a', title: 'A again', usedAt: 1 },
        { kind: 'session', id: 'd', title: 'D', usedAt: 1 },
      ]),
    );
    expect(loadRecents().map((r) => r.id)).toEqual(['a', 'd']);
  });
});

describe('palette local filter', () => {
  const keys: Record<string, string> = { 'session.new': 'Mod+N', 'app.zoomIn': 'Mod+=' };
  const shortcutOf = (id: string) => (keys[id] ? `${keys[id]} ${shortcutLabel(keys[id], 'other')}` : null);
  const ids = (q: string) => filterEntries(PALETTE_ENTRIES, q, shortcutOf).map((e) => e.id);

  it.each([
    ['a title', '深色', ['theme.dark']],
    ['a subtitle', '外观', ['theme.light', 'theme.dark', 'theme.system']],
    ['a keyword, case ignored', 'ZOOM', ['app.zoomIn', 'app.zoomOut', 'app.zoomReset']],
    ['a shortcut as shown', 'ctrl+n', ['session.new']],
    ['a section label', '视图', ['app.zoomIn', 'app.zoomOut', 'app.zoomReset']],
    ['every word somewhere', 'theme 深色', ['theme.dark']],
    ['words that match no entry together', '深色 zoom', []],
    ['nothing', 'qqq', []],
  ])('matches by %s', (_name, q, want) => {
    expect(ids(q)).toEqual(want);
  });

  it('shows Mod as Ctrl, or as Command on macOS', () => {
    expect(shortcutLabel('Mod+Shift+K', 'other')).toBe('Ctrl+Shift+K');
    expect(shortcutLabel('Mod+K', 'mac')).toBe('⌘+K');
    expect(shortcutLabel('Ctrl+L', 'mac')).toBe('Ctrl+L');
  });
});

describe('palette search', () => {
  /** A back end whose replies the test releases one by one, in any order. */
  function deferredBackEnd() {
    const calls: { cmd: string; args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
    const call = (cmd: string, args: Record<string, unknown>) =>
      new Promise<unknown>((resolve, reject) => calls.push({ cmd, args, resolve, reject }));
    return { calls, search: new PaletteSearch(call) };
  }
  const hit = (id: string) => ({ id, name: id, working_dir: '/w', match_snippet: `…${id}…` });
  const none = () => null;

  it('asks for 8 sessions of the current folder and uses only the latest reply', async () => {
    const { calls, search } = deferredBackEnd();
    const first = search.search('he', '/w', PALETTE_ENTRIES, none);
    const second = search.search('hello', null, PALETTE_ENTRIES, none);
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([
      ['session_search', { query: 'he', limit: 8, workingDir: '/w' }],
      ['session_search', { query: 'hello', limit: 8, workingDir: null }],
    ]);
    calls[1].resolve([hit('new')]);
    calls[0].resolve([hit('old')]);
    expect(await second).toEqual({ kind: 'sessions', hits: [hit('new')] });
    expect(await first).toBeNull();
  });

  it('drops a failure of an older query too, and a reply after the query was cleared', async () => {
    const { calls, search } = deferredBackEnd();
    const first = search.search('a', null, PALETTE_ENTRIES, none);
    const second = search.search('ab', null, PALETTE_ENTRIES, none);
    calls[0].reject(new Error('busy'));
    calls[1].resolve([]);
    expect(await first).toBeNull();
    expect(await second).toEqual({ kind: 'sessions', hits: [] });
    const third = search.search('abc', null, PALETTE_ENTRIES, none);
    search.cancel();
    calls[2].resolve([hit('late')]);
    expect(await third).toBeNull();
  });

  it('filters the fixed entries locally when the search fails', async () => {
    const { calls, search } = deferredBackEnd();
    const entries = PALETTE_ENTRIES.filter((e) => e.id !== 'theme.system');
    const pending = search.search('主题', null, entries, none);
    calls[0].reject(new Error('session_search failed'));
    const outcome = await pending;
    expect(outcome?.kind === 'local' && outcome.entries.map((e) => e.id)).toEqual(['theme.light', 'theme.dark']);
  });
});

describe('opening the palette', () => {
  it('captures the page selection and starts with an empty query', () => {
    document.body.innerHTML = '<p id="p">选中的文字</p>';
    const range = document.createRange();
    range.selectNodeContents(document.getElementById('p')!);
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(range);
    palette.query = 'left over';
    openPalette();
    expect(palette).toEqual({ open: true, query: '', selection: '选中的文字' });
  });
});
