import { beforeEach, describe, expect, it } from 'vitest';
import { replay, type Step } from './replay';
import { RuntimeCache } from './runtimeCache';
import { SendQueue, STEER_FAILED_PREFIX, textPayload, type QueuedPayload } from './sendQueue';
import { COMPACT_NOT_STARTED, FOCUS_TOO_LONG, compactionStatus, isCompacting, parseCompactCommand, submitCompaction } from './compactCommand';
import type { SessionRuntimeState } from './types';

const ids = { sessionId: 's1', workingDir: '/w' };

/** A back end whose `agent_steer` answers come from a script: true, false, or an error text. */
function backend(answers: (boolean | string)[] = []) {
  const calls = { steered: [] as string[], registered: [] as [string, string][], notices: [] as [string, boolean][] };
  let id = 0;
  return {
    calls,
    b: {
      steer: async (_sid: string, text: string) => {
        calls.steered.push(text);
        const a = answers.length ? answers.shift()! : true;
        if (typeof a === 'string') throw new Error(a);
        return a;
      },
      register: (_st: SessionRuntimeState, clientMessageId: string, content: string) => calls.registered.push([clientMessageId, content]),
      newClientId: () => `client-${++id}`,
      notify: (text: string, error: boolean) => calls.notices.push([text, error]),
    },
  };
}

let cache: RuntimeCache;
function running(sessionId = 's1'): SessionRuntimeState {
  replay(cache, [['agent-started', {}]], { ...ids, sessionId });
  return cache.get(sessionId, '/w');
}
const texts = (q: SendQueue, sid = 's1') => q.entriesOf(sid).map((e) => e.payload.message);

beforeEach(() => {
  cache = new RuntimeCache(() => 1_000);
  cache.open(ids.sessionId, ids.workingDir);
});

describe('steer now', () => {
  it.each([
    { name: 'every message is taken in order', answers: [true, true, true], taken: ['一', '二', '三'], left: [], stopped: null, notice: null },
    { name: 'a refusal stops the loop and the rest goes back in order', answers: [true, false], taken: ['一'], left: ['二', '三', '后来的'], stopped: 'refused', notice: null },
    { name: 'a refusal of the first keeps everything', answers: [false], taken: [], left: ['一', '二', '三', '后来的'], stopped: 'refused', notice: null },
    { name: 'an error stops the loop with a notice', answers: [true, '会话不存在'], taken: ['一'], left: ['二', '三', '后来的'], stopped: 'error', notice: `${STEER_FAILED_PREFIX}会话不存在` },
  ])('$name', async ({ answers, taken, left, stopped, notice }) => {
    const st = running();
    const { b, calls } = backend(answers);
    const q = new SendQueue(b);
    q.enqueue('s1', textPayload('一'));
    q.enqueue('s2', textPayload('别的会话'));
    q.enqueue('s1', textPayload(' 二 '));
    q.enqueue('s1', textPayload('三'));
    const loop = q.steerNow(st);
    // Typed while the loop waits for the back end: queued behind whatever goes back.
    q.enqueue('s1', textPayload('后来的'));
    const outcome = await loop;

    expect(outcome).toEqual({ steered: taken.length, stopped });
    expect(st.pendingSteers.map((s) => s.text)).toEqual(taken);
    expect(new Set(st.pendingSteers.map((s) => s.clientMessageId)).size).toBe(taken.length);
    expect(calls.registered).toEqual(st.pendingSteers.map((s) => [s.clientMessageId, s.text]));
    expect(texts(q).map((t) => t.trim())).toEqual(stopped ? left : ['后来的']);
    expect(texts(q, 's2')).toEqual(['别的会话']);
    expect(calls.notices).toEqual(notice ? [[notice, true]] : []);
    // Sent trimmed: the back end confirms steers by their trimmed text.
    expect(calls.steered.slice(0, 2)).toEqual(['一', '二'].slice(0, calls.steered.length));
  });

  it('passes over blank entries without sending them', async () => {
    const st = running();
    const { b, calls } = backend();
    const q = new SendQueue(b);
    q.enqueue('s1', textPayload('一'));
    q.state.entries.push({ id: 'blank', sessionId: 's1', payload: textPayload('   ') });
    q.enqueue('s1', textPayload('二'));
    await q.steerNow(st);
    expect(calls.steered).toEqual(['一', '二']);
    expect(q.state.entries).toHaveLength(0);
  });

  it('a taken message becomes the confirmed user message with its client id', async () => {
    const st = running();
    replay(cache, [['agent-text-delta', { text: '正在做第一件事' }]], ids);
    const { b } = backend();
    const q = new SendQueue(b);
    q.enqueue('s1', { ...textPayload('顺便改标题'), images: [{ media_type: 'image/png', data: 'AAAA' }] });
    await q.steerNow(st);
    replay(cache, [['agent-steered', { count: 1, inputs: [{ text: '顺便改标题', images: [{ media_type: 'image/png', data: 'AAAA' }] }] }]], ids);
    expect(st.messages.map((m) => m.role)).toEqual(['assistant', 'user', 'assistant']);
    expect(st.messages[1]).toMatchObject({ content: '顺便改标题', clientMessageId: 'client-1', images: [{ mediaType: 'image/png', data: 'AAAA' }] });
    expect(st.pendingSteers).toHaveLength(0);
  });
});

describe('queue editing', () => {
  it.each([
    { draft: '', expected: '第一条' },
    { draft: '正在写的', expected: '正在写的\n\n第一条' },
    { draft: '正在写的\n', expected: '正在写的\n\n第一条' },
    { draft: '   ', expected: '第一条' },
  ])('edit first with draft $draft', ({ draft, expected }) => {
    const q = new SendQueue(backend().b);
    q.enqueue('s2', textPayload('别的会话'));
    q.enqueue('s1', textPayload('第一条'));
    q.enqueue('s1', textPayload('第二条'));
    expect(q.editFirst('s1', draft)?.draft).toBe(expected);
    expect(texts(q)).toEqual(['第二条']);
    expect(texts(q, 's2')).toEqual(['别的会话']);
  });

  it('edit first with nothing queued leaves the draft alone', () => {
    const q = new SendQueue(backend().b);
    expect(q.editFirst('s1', '草稿')).toBeNull();
  });

  it('removes one entry, refuses empty ones, pauses and resumes per session', () => {
    const q = new SendQueue(backend().b);
    expect(q.enqueue('s1', textPayload('  '))).toBeNull();
    const a = q.enqueue('s1', textPayload('一'))!;
    q.enqueue('s1', textPayload('二'));
    q.remove(a.id);
    expect(texts(q)).toEqual(['二']);
    q.pause('s1');
    q.pause('s1');
    expect(q.state.paused).toEqual(['s1']);
    expect(q.isPaused('s2')).toBe(false);
    q.resume('s1');
    expect(q.isPaused('s1')).toBe(false);
  });
});

describe('orphaned steers', () => {
  it('go back to the queue ahead of later messages after a cancellation, and the queue pauses', async () => {
    const st = running();
    const { b } = backend();
    const q = new SendQueue(b);
    q.enqueue('s1', textPayload('先引导的'));
    await q.steerNow(st);
    q.enqueue('s1', textPayload('之后排队的'));
    replay(cache, [['@stop', {}], ['agent-turn-cancelled', {}]], ids);
    expect(st.orphanedSteers.map((s) => s.text)).toEqual(['先引导的']);
    q.adoptOrphans(st);
    expect(texts(q)).toEqual(['先引导的', '之后排队的']);
    expect(st.orphanedSteers).toHaveLength(0);
    expect(q.isPaused('s1')).toBe(true);
    // Paused: the end of the turn sends nothing on its own.
    const sent: string[] = [];
    expect(await q.pump(st, async (_s, p) => (sent.push(p.message), true))).toBe(false);
    expect(sent).toEqual([]);
  });
});

describe('pump at the end of a turn', () => {
  const finished: Step[] = [['agent-started', {}], ['agent-text-delta', { text: '完成' }], ['agent-turn-complete', { stop_reason: 'natural' }]];

  it.each([
    { name: 'sends the next message', sendResult: true as boolean | 'throw', sent: ['一'], left: ['二'], result: true },
    { name: 'a message not sent goes back to the front', sendResult: false as boolean | 'throw', sent: ['一'], left: ['一', '二'], result: false },
    { name: 'a failing send keeps the message', sendResult: 'throw' as boolean | 'throw', sent: ['一'], left: ['一', '二'], result: false },
  ])('$name', async ({ sendResult, sent, left, result }) => {
    replay(cache, finished, ids);
    const st = cache.get('s1', '/w');
    const q = new SendQueue(backend().b);
    q.enqueue('s1', textPayload('一'));
    q.enqueue('s1', textPayload('二'));
    const seen: [string, string][] = [];
    const send = async (_s: SessionRuntimeState, p: QueuedPayload, source: string) => {
      seen.push([p.message, source]);
      if (sendResult === 'throw') throw new Error('boom');
      return sendResult;
    };
    expect(await q.pump(st, send)).toBe(result);
    expect(seen).toEqual(sent.map((m) => [m, 'pump']));
    expect(texts(q)).toEqual(left);
  });

  it('sends nothing while a turn still runs or the session has nothing queued', async () => {
    const st = running();
    const q = new SendQueue(backend().b);
    q.enqueue('s1', textPayload('一'));
    const send = async () => true;
    expect(await q.pump(st, send)).toBe(false);
    replay(cache, [['agent-turn-complete', { stop_reason: 'natural' }]], ids);
    expect(await q.pump(cache.get('s2', '/w'), send)).toBe(false);
    expect(await q.pump(st, send)).toBe(true);
    expect(q.state.entries).toHaveLength(0);
  });
});

describe('/compact', () => {
  it.each([
    ['/compact', { focus: null }],
    ['  /compact   保留关于测试的讨论  ', { focus: '保留关于测试的讨论' }],
    ['/compact\n多行\n侧重', { focus: '多行\n侧重' }],
    ['/compactor', undefined],
    ['请 /compact', undefined],
  ])('%j parses to %j', (text, parsed) => {
    expect(parseCompactCommand(text)).toEqual(parsed);
  });

  function compactBackend(reply: boolean | string) {
    const calls = { compact: [] as [string, string | null][], notices: [] as [string, boolean][] };
    return {
      calls,
      b: {
        compact: async (sid: string, focus: string | null) => {
          calls.compact.push([sid, focus]);
          if (typeof reply === 'string') throw new Error(reply);
          return reply;
        },
        notify: (t: string, e: boolean) => calls.notices.push([t, e]),
        now: () => 42,
      },
    };
  }

  it.each([
    { name: 'accepted', reply: true as boolean | string, focus: '测试', sent: true, state: 'submitted', error: null, notice: null },
    { name: 'refused by the back end', reply: false as boolean | string, focus: null, sent: true, state: null, error: COMPACT_NOT_STARTED, notice: COMPACT_NOT_STARTED },
    { name: 'failed command', reply: '会话不存在' as boolean | string, focus: null, sent: true, state: null, error: '会话不存在', notice: COMPACT_NOT_STARTED },
    // Characters, not UTF-16 units: 500 emoji are within the limit.
    { name: 'focus of 500 characters', reply: true as boolean | string, focus: '😀'.repeat(500), sent: true, state: 'submitted', error: null, notice: null },
    { name: 'focus of 501 characters', reply: true as boolean | string, focus: '字'.repeat(501), sent: false, state: null, error: null, notice: FOCUS_TOO_LONG },
  ])('$name', async ({ reply, focus, sent, state, error, notice }) => {
    const st = cache.get('s1', '/w');
    const { b, calls } = compactBackend(reply);
    expect(await submitCompaction(st, focus, b)).toBe(state === 'submitted');
    expect(calls.compact).toEqual(sent ? [['s1', focus]] : []);
    expect(st.manualCompaction?.phase ?? null).toBe(state);
    expect(st.manualCompactionError).toBe(error);
    expect(calls.notices.map(([t]) => t)).toEqual(notice ? [notice] : []);
  });

  it('is refused while any compaction runs, and follows the events to the end', async () => {
    const st = cache.get('s1', '/w');
    const { b, calls } = compactBackend(true);
    st.autoCompaction = true;
    expect(await submitCompaction(st, null, b)).toBe(false);
    expect(calls.compact).toEqual([]);
    st.autoCompaction = false;

    replay(cache, [['agent-started', {}], ['agent-text-delta', { text: '答' }], ['agent-turn-complete', { stop_reason: 'natural' }]], ids);
    expect(await submitCompaction(st, '测试', b)).toBe(true);
    expect([isCompacting(st), compactionStatus(st)]).toEqual([true, '压缩请求已提交…']);
    expect(await submitCompaction(st, null, b)).toBe(false);
    replay(cache, [['agent-compaction-started', { trigger: 'manual' }]], ids);
    expect(compactionStatus(st)).toBe('正在生成上下文摘要…');
    replay(cache, [['agent-compacted', { trigger: 'manual', committed: true }]], ids);
    expect([isCompacting(st), compactionStatus(st)]).toEqual([false, null]);
    const last = st.messages[st.messages.length - 1];
    expect(last.role === 'assistant' && last.notices.map((n) => n.title)).toEqual(['上下文压缩完成']);
  });

  it('outside a turn its notices never leave a message running', () => {
    // The transcript ends with the user's prompt (a turn that was stopped before it answered).
    const st = cache.get('s1', '/w');
    st.messages.push({ role: 'user', content: '先别做了' });
    replay(cache, [['agent-compaction-started', { trigger: 'manual' }], ['agent-compacted', { trigger: 'manual', committed: false }]], ids);
    const last = st.messages[st.messages.length - 1];
    expect(last.role === 'assistant' && [last.status, last.notices.map((n) => n.title)]).toEqual(['completed', ['当前上下文无需压缩']]);
    expect(st.messages.filter((m) => m.role === 'assistant')).toHaveLength(1);
  });

  it('a compaction submitted during a turn does not hide the stop button until it starts', async () => {
    const st = running();
    await submitCompaction(st, null, compactBackend(true).b);
    expect(isCompacting(st)).toBe(false);
    replay(cache, [['agent-compaction-started', { trigger: 'auto' }]], ids);
    expect([isCompacting(st), compactionStatus(st)]).toEqual([true, '压缩请求已提交…']);
  });
});
