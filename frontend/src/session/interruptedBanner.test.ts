import { describe, expect, it } from 'vitest';
import { decideBanner, draftWithBanner, resendInterrupted, type InterruptedBanner } from './interruptedBanner';
import type { InterruptedTurn } from './recovery';
import { newAssistantMessage, type Message } from './types';

const CREATED = 1_000;
const STARTED = 5_000;

function answered(at: number, status: 'completed' | 'running' | 'cancelled' = 'completed'): Message {
  const m = newAssistantMessage(at - 100);
  m.status = status;
  m.completedAt = status === 'running' ? undefined : at;
  m.content = '好的。';
  return m;
}

const interruptedTail: Message[] = [
  { role: 'user', content: '整理一下目录' },
  { role: 'error', message: '这轮消息发出后应用中断，未能完成。可重新发送这条消息。', createdAt: STARTED + 10, kind: 'interrupted' },
];

describe('the interrupted-message banner when a session opens', () => {
  const rec = (over: Partial<InterruptedTurn> = {}): InterruptedTurn => ({ running: false, startedAt: STARTED, userText: '整理一下目录', preTurnDirty: 2, ...over });
  // [case, record, created at, running in the page, transcript, banner shown, record cleared]
  const cases: [string, InterruptedTurn | null, number | null, boolean, Message[], boolean, boolean][] = [
    ['no record', null, CREATED, false, interruptedTail, false, false],
    ['a turn cut short', rec(), CREATED, false, interruptedTail, true, false],
    ['cut short, the session record unreadable', rec(), null, false, interruptedTail, true, false],
    ['started in the same millisecond as the session', rec({ startedAt: CREATED }), CREATED, false, [], true, false],
    ['older than the session', rec({ startedAt: CREATED - 1 }), CREATED, false, [], false, false],
    ['older than the session and empty: not this session’s to clear', rec({ startedAt: CREATED - 1, userText: '' }), CREATED, false, [], false, false],
    ['the back end still runs it', rec({ running: true }), CREATED, false, [], false, false],
    ['a turn runs in the page', rec(), CREATED, true, [], false, false],
    ['answered after it started', rec(), CREATED, false, [{ role: 'user', content: '整理一下目录' }, answered(STARTED + 900)], false, true],
    ['a cancelled answer after it started counts as finished', rec(), CREATED, false, [answered(STARTED, 'cancelled')], false, true],
    ['only an answer from before it started', rec(), CREATED, false, [answered(STARTED - 1), ...interruptedTail], true, false],
    ['a running answer has not finished', rec(), CREATED, false, [answered(STARTED + 900, 'running')], true, false],
    ['an empty message', rec({ userText: '' }), CREATED, false, [], false, true],
    ['a message of blanks', rec({ userText: ' \n\t' }), CREATED, false, [], false, true],
  ];
  it.each(cases)('%s', (_name, record, createdAt, running, messages, shown, cleared) => {
    const d = decideBanner(record, { createdAt, running, messages });
    expect(d.clearRecord).toBe(cleared);
    if (shown) expect(d.banner).toEqual({ userText: record!.userText, startedAt: record!.startedAt, preTurnDirty: record!.preTurnDirty ?? null });
    else expect(d.banner).toBeNull();
  });

  it('puts the message into the draft only when the draft is empty', () => {
    const banner: InterruptedBanner = { userText: '整理一下目录', startedAt: STARTED, preTurnDirty: null };
    expect(draftWithBanner('', banner)).toBe('整理一下目录');
    expect(draftWithBanner('  \n', banner)).toBe('整理一下目录');
    expect(draftWithBanner('我自己的草稿', banner)).toBe('我自己的草稿');
  });
});

describe('resending the interrupted message', () => {
  const banner: InterruptedBanner = { userText: '整理一下目录', startedAt: STARTED, preTurnDirty: null };

  it.each([
    { name: 'sent: then the record it came from is cleared if untouched', goesOut: true, calls: ['send 整理一下目录', `clearIfUntouched ${STARTED}`] },
    { name: 'refused: the record stays', goesOut: false, calls: ['send 整理一下目录'] },
  ])('$name', async ({ goesOut, calls }) => {
    const seen: string[] = [];
    const sent = await resendInterrupted(banner, {
      send: async (text) => {
        seen.push(`send ${text}`);
        return goesOut;
      },
      clearIfUntouched: async (at) => {
        seen.push(`clearIfUntouched ${at}`);
      },
    });
    expect(sent).toBe(goesOut);
    expect(seen).toEqual(calls);
  });

  it('a failed clear does not undo the send', async () => {
    const sent = await resendInterrupted(banner, { send: async () => true, clearIfUntouched: () => Promise.reject(new Error('db locked')) });
    expect(sent).toBe(true);
  });
});
