import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { h } from 'vue';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { createMemoryHistory, createRouter, type Router } from 'vue-router';
import { setTransport } from './ipc/bridge';
import { registerAction } from './shortcuts/actions';
import { runtimeCache, useSessions } from './stores/sessions';
import { frameState } from './frameState';
import { palette, RECENTS_KEY } from './frame/commandPalette';
import App from './App.vue';

type Reply = (args: Record<string, unknown>) => unknown;

describe('application frame', () => {
  let calls: [string, Record<string, unknown>][];
  let replies: Record<string, Reply>;
  let router: Router;
  let w: VueWrapper;
  let stop: ReturnType<typeof vi.fn>;
  let offStop: () => void;

  beforeEach(async () => {
    localStorage.clear();
    document.body.innerHTML = '';
    palette.open = false;
    frameState.searchOpen = false;
    calls = [];
    replies = {
      ui_preferences_patch: (a) => ({ theme: (a.patch as { theme?: string }).theme ?? 'light' }),
      session_search: () => [{ id: 's7', name: '修复登录', working_dir: '/w/p', match_snippet: '…登录页的报错…' }],
      session_load: () => ({ id: 's7', working_dir: '/w/p' }),
    };
    setTransport({
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        const r = replies[cmd];
        if (!r) throw new Error(`no ${cmd}`);
        return r(args);
      },
      invokeRaw: async () => null,
      subscribe: () => {},
    });
    const view = { render: () => h('p', { id: 'text' }, '页面里的文字') };
    router = createRouter({
      history: createMemoryHistory(),
      routes: [
        { path: '/chat', component: view },
        { path: '/new', component: view },
      ],
    });
    await router.push('/chat');
    w = mount(App, { global: { plugins: [createPinia(), router] }, attachTo: document.body });
    await flushPromises();
    // A running turn in the chat: Escape would stop it.
    const st = runtimeCache.open('s1', '/w');
    st.isRunning = true;
    st.pendingApproval = null;
    stop = vi.fn();
    offStop = registerAction('chat.stop', stop);
  });
  afterEach(() => {
    offStop();
    w.unmount();
    runtimeCache.active.value = null;
  });

  const key = (init: KeyboardEventInit, target: EventTarget = window) =>
    target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));
  const dialog = () => document.querySelector('[role="dialog"][aria-label="命令面板"]');
  const field = () => document.querySelector<HTMLInputElement>('.palette-query')!;
  const rows = () => [...document.querySelectorAll('.command-palette li')].map((li) => li.querySelector('.palette-title')!.textContent);
  async function type(text: string) {
    field().value = text;
    field().dispatchEvent(new Event('input'));
    await flushPromises();
  }

  it('opens with Mod+K, lets no other shortcut through, and closes with Mod+K or Escape', async () => {
    key({ key: 'k', ctrlKey: true });
    await flushPromises();
    expect(dialog()).not.toBeNull();
    expect(document.activeElement).toBe(field());
    // Only the actions with a handler are listed, by section.
    expect(rows()).toEqual(['新建会话', '浅色主题', '深色主题', '跟随系统主题', '放大', '缩小', '恢复默认缩放']);
    expect([...document.querySelectorAll('.palette-group-label')].map((e) => e.textContent)).toEqual(['推荐', '设置', '视图']);

    key({ key: 'n', ctrlKey: true }, field());
    key({ key: 'Escape' });
    await flushPromises();
    expect(router.currentRoute.value.path).toBe('/chat');
    expect(stop).not.toHaveBeenCalled();
    expect(dialog()).not.toBeNull();

    key({ key: 'k', ctrlKey: true }, field());
    await flushPromises();
    expect(dialog()).toBeNull();

    key({ key: 'k', ctrlKey: true });
    await flushPromises();
    // Escape in the palette closes it and is not taken again by the window as "stop".
    key({ key: 'Escape' }, field());
    await flushPromises();
    expect(dialog()).toBeNull();
    expect(stop).not.toHaveBeenCalled();
    key({ key: 'Escape' });
    expect(stop).toHaveBeenCalledOnce();
  });

  it('runs an entry, applies and stores the theme, and lists it first as recent', async () => {
    // An approval card is shown: Enter in the palette runs the entry and does not approve.
    runtimeCache.active.value!.pendingApproval = { call_id: 'c1' } as unknown as NonNullable<typeof runtimeCache.active.value>['pendingApproval'];
    const approve = vi.fn();
    const offApprove = registerAction('approval.approve', approve);
    key({ key: 'k', ctrlKey: true });
    await flushPromises();
    key({ key: 'ArrowDown' }, field());
    key({ key: 'ArrowDown' }, field());
    await flushPromises();
    expect(document.querySelector('.command-palette li.active')?.getAttribute('data-action')).toBe('theme.dark');
    key({ key: 'Enter' }, field());
    await flushPromises();
    expect(dialog()).toBeNull();
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(approve).not.toHaveBeenCalled();
    offApprove();
    expect(calls).toContainEqual(['ui_preferences_patch', { patch: { theme: 'dark' } }]);
    expect(JSON.parse(localStorage.getItem(RECENTS_KEY)!)).toMatchObject([{ kind: 'action', id: 'theme.dark', title: '深色主题' }]);

    key({ key: 'k', ctrlKey: true });
    await flushPromises();
    expect(document.querySelector('.palette-group-label')?.textContent).toBe('最近使用');
    expect(rows()[0]).toBe('深色主题');
  });

  it('searches sessions of the current folder and opens the one chosen, again from the recents', async () => {
    useSessions().select('s1', '/w');
    key({ key: 'k', ctrlKey: true });
    await flushPromises();
    await type('登录');
    expect(calls).toContainEqual(['session_search', { query: '登录', limit: 8, workingDir: '/w' }]);
    expect(document.querySelector('.command-palette li[data-session="s7"] .palette-subtitle')?.textContent).toBe('…登录页的报错…');
    (document.querySelector('.command-palette li[data-session="s7"]') as HTMLElement).click();
    await flushPromises();
    expect(router.currentRoute.value.query).toEqual({ sessionId: 's7', workingDir: '/w/p' });
    expect(JSON.parse(localStorage.getItem(RECENTS_KEY)!)).toMatchObject([{ kind: 'session', id: 's7', title: '修复登录' }]);

    // A recent session keeps no folder: it is looked up by its id when chosen again.
    await router.push('/new');
    key({ key: 'k', ctrlKey: true });
    await flushPromises();
    expect(rows()[0]).toBe('修复登录');
    (document.querySelector('.command-palette li[data-session="s7"]') as HTMLElement).click();
    await flushPromises();
    expect(calls).toContainEqual(['session_load', { sessionId: 's7' }]);
    expect(router.currentRoute.value.path).toBe('/chat');
    expect(router.currentRoute.value.query).toEqual({ sessionId: 's7', workingDir: '/w/p' });
  });

  it('filters the fixed entries when the search fails', async () => {
    delete replies.session_search;
    key({ key: 'k', ctrlKey: true });
    await flushPromises();
    await type('zoom');
    expect(rows()).toEqual(['放大', '缩小', '恢复默认缩放']);
    await type('ctrl+0');
    expect(rows()).toEqual(['恢复默认缩放']);
    await type('没有这个');
    expect(document.querySelector('.palette-status')?.textContent).toBe('没有匹配的命令');
  });

  it('leaves Escape to the chat search bar while it is open', () => {
    frameState.searchOpen = true;
    key({ key: 'Escape' });
    expect(stop).not.toHaveBeenCalled();
    frameState.searchOpen = false;
    key({ key: 'Escape' });
    expect(stop).toHaveBeenCalledOnce();
  });

  it('never lets a link navigate the page away', () => {
    document.getElementById('text')!.innerHTML = '<a href="https://example.com/">外链</a>';
    const ev = new MouseEvent('click', { bubbles: true, cancelable: true });
    document.querySelector('#text a')!.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(true);
  });
});
