import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setActivePinia, createPinia } from 'pinia';
import { setTransport, type Transport } from '../ipc/bridge';
import { subscribeAgentEvents } from '../agentEvents';
import { runtimeCache } from '../stores/sessions';
import { beginTurn } from './reducer';
import { INTERRUPTED_TEXT } from './recovery';
import { RuntimeCache } from './runtimeCache';
import { watchdogBackend } from './streamWatchdog';
import type { AssistantMessage } from './types';

const ids = { session_id: 's1', working_dir: '/w' };

/** A back end whose answers the test sets; it records every command but the debug lines. */
function fakeBackend(answers: Record<string, unknown>) {
  const calls: [string, Record<string, unknown>][] = [];
  let deliver: (name: string, payload: unknown) => void = () => {};
  const t: Transport = {
    invoke: async (cmd, args) => {
      if (cmd !== 'session_stream_debug_log') calls.push([cmd, args]);
      return answers[cmd] ?? null;
    },
    invokeRaw: async () => null,
    subscribe: (h) => (deliver = h),
  };
  setTransport(t);
  return { calls, event: (name: string, payload: Record<string, unknown>) => deliver(name, { ...ids, ...payload }) };
}

const commands = (calls: [string, Record<string, unknown>][]) => calls.map(([c]) => c);

beforeEach(() => {
  setActivePinia(createPinia());
  vi.useFakeTimers();
  vi.setSystemTime(1_700_000_000_000);
});
afterEach(() => {
  for (const id of [...runtimeCache.states.keys()]) runtimeCache.remove(id);
  vi.useRealTimers();
  setTransport(null);
});

describe('the stream watchdog of the window', () => {
  it('runs while the agent events are subscribed: a silent turn the back end ended is healed from disk', async () => {
    const stored = [
      { role: 'user', content: '你好' },
      { role: 'assistant', content: '你好！有什么可以帮你？', startedAt: 1_700_000_000_000, completedAt: 1_700_000_001_000 },
    ];
    const { calls, event } = fakeBackend({ agent_is_turn_running: false, session_load_messages: stored, session_get_interrupted: null });
    const off = subscribeAgentEvents();
    const st = runtimeCache.open('s1', '/w');
    beginTurn(st, { role: 'user', content: '你好' }, runtimeCache.env());
    event('agent-started', {});
    event('agent-text-delta', { text: '你' });
    // Silent for 45 s is not yet suspect; the first tick after that examines the session.
    await vi.advanceTimersByTimeAsync(45_000);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(calls).toEqual([
      ['agent_is_turn_running', { sessionId: 's1' }],
      ['session_load_messages', { workingDir: '/w', sessionId: 's1' }],
      ['session_get_interrupted', { sessionId: 's1' }],
    ]);
    expect(st.isRunning).toBe(false);
    expect(st.messages.map((m) => m.role)).toEqual(['user', 'assistant']);
    expect((st.messages[1] as AssistantMessage).content).toBe('你好！有什么可以帮你？');
    expect(runtimeCache.statuses.has('s1')).toBe(false);

    // Once unsubscribed nothing looks any more, however long a new turn stays silent.
    off();
    beginTurn(st, { role: 'user', content: '再来' }, runtimeCache.env());
    calls.length = 0;
    await vi.advanceTimersByTimeAsync(120_000);
    expect(calls).toEqual([]);
    expect(st.isRunning).toBe(true);
  });

  it('a turn cut short on the back end is shown as interrupted after the heal', async () => {
    const stored = [{ role: 'user', content: '整理目录' }];
    const { event } = fakeBackend({
      agent_is_turn_running: false,
      session_load_messages: stored,
      session_get_interrupted: { running: false, startedAt: 1_700_000_000_000, userText: '整理目录', preTurnGitSha: null, preTurnDirty: null },
    });
    const off = subscribeAgentEvents();
    const st = runtimeCache.open('s1', '/w');
    beginTurn(st, { role: 'user', content: '整理目录' }, runtimeCache.env());
    event('agent-started', {});
    await vi.advanceTimersByTimeAsync(50_000);
    off();
    expect(st.isRunning).toBe(false);
    expect(st.messages).toMatchObject([{ role: 'user', content: '整理目录' }, { role: 'error', message: INTERRUPTED_TEXT, kind: 'interrupted' }]);
  });
});

describe('which silent turns the watchdog examines', () => {
  // [case, what to do to the running session s1, examined]
  const cases: [string, (c: RuntimeCache) => void, boolean][] = [
    ['a silent running turn', () => {}, true],
    ['waiting for an approval', (c) => c.dispatch('agent-approval-needed', { ...ids, call_id: 'k', tool_name: 'bash', reason: '', call: { arguments: '{}' } }), false],
    ['waiting for an answer', (c) => c.dispatch('agent-user-input-needed', { ...ids, request_id: 3, questions: [{ question: '哪个？', mode: 'text' }] }), false],
    ['stopping', (c) => (c.get('s1', '/w').cancelling = true), false],
    ['compacting', (c) => c.dispatch('agent-compaction-started', { ...ids, trigger: 'auto' }), false],
    ['a session this window never opened, whose events still arrive', (c) => (c.remove('s1'), c.dispatch('agent-started', ids)), false],
  ];
  it.each(cases)('%s', async (_name, arrange, examined) => {
    const { calls } = fakeBackend({ agent_is_turn_running: true });
    const cache = new RuntimeCache(Date.now);
    cache.open('s1', '/w');
    cache.dispatch('agent-started', ids);
    arrange(cache);
    cache.startWatchdog(watchdogBackend(cache));
    await vi.advanceTimersByTimeAsync(50_000);
    cache.stopWatchdog();
    expect(commands(calls).filter((c) => c === 'agent_is_turn_running')).toHaveLength(examined ? 1 : 0);
  });

  it('a turn just started in a session quiet for long is not taken for a silent one', async () => {
    const { calls } = fakeBackend({ agent_is_turn_running: false, session_load_messages: [] });
    const cache = new RuntimeCache(Date.now);
    const st = cache.open('s1', '/w');
    cache.startWatchdog(watchdogBackend(cache));
    await vi.advanceTimersByTimeAsync(300_000);
    beginTurn(st, { role: 'user', content: '开始吧' }, cache.env());
    await vi.advanceTimersByTimeAsync(40_000);
    expect(calls).toEqual([]);
    expect(st.isRunning).toBe(true);
    // Its start counts as heard from: silence is measured from there.
    await vi.advanceTimersByTimeAsync(10_000);
    cache.stopWatchdog();
    expect(commands(calls)[0]).toBe('agent_is_turn_running');
  });
});
