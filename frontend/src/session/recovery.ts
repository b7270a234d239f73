// Repairs of a transcript loaded from disk, the merge of stored history with live state, and the
// recovery of a turn that the back end started but never finished.
import { chooseFinalSegment, settleTools } from './reducer';
import type { AssistantMessage, Message, SessionRuntimeState } from './types';
import { newAssistantMessage } from './types';

export const INTERRUPTED_TEXT = '这轮消息发出后应用中断，未能完成。可重新发送这条消息。';
export const DEFAULT_SESSION_ERROR = '请求失败，请检查模型或 Key 配置后重试';

export interface InterruptedTurn {
  running: boolean;
  startedAt: number;
  userText: string;
  /** How many entries the folder's git status listed before the turn; null outside a repository. */
  preTurnDirty?: number | null;
}

/** Whether an answer of the transcript finished at or after `startedAt`. */
export function completedAfter(messages: Message[], startedAt: number): boolean {
  return messages.some((m) => m.role === 'assistant' && m.status !== 'running' && (m.completedAt ?? 0) >= startedAt);
}

function hasAnswer(m: AssistantMessage): boolean {
  return m.content.trim() !== '';
}

function isShell(m: AssistantMessage): boolean {
  return !hasAnswer(m) && m.toolCalls.length === 0 && m.subAgentDispatches.length === 0 && m.notices.length === 0;
}

/** Applies the restore repairs; returns the session error to show (or null). */
export function repairTranscript(messages: Message[]): { messages: Message[]; error: string | null } {
  let out: Message[] = messages.map((m) => {
    if (m.role !== 'assistant') return m;
    settleTools(m);
    if (m.status !== 'running') chooseFinalSegment(m);
    if (!hasAnswer(m) && m.turnError && m.toolCalls.length === 0) {
      return { role: 'error', message: m.turnError, createdAt: m.completedAt ?? m.startedAt } as Message;
    }
    return m;
  });

  // An error that sits between answers belongs between the first two user messages in a row.
  const strays: Message[] = [];
  out = out.filter((m, i) => {
    if (m.role !== 'error') return true;
    const prev = out[i - 1];
    const next = out[i + 1];
    const between = prev?.role === 'assistant' && next?.role === 'assistant';
    if (between) strays.push(m);
    return !between;
  });
  for (const e of strays) {
    const at = out.findIndex((m, i) => m.role === 'user' && out[i + 1]?.role === 'user');
    if (at >= 0) out.splice(at + 1, 0, e);
    else out.push(e);
  }

  // Trailing empty shells, and trailing tool-only activity after an answer, are dropped.
  while (out.length) {
    const m = out[out.length - 1];
    if (m.role !== 'assistant') break;
    const prev = [...out.slice(0, -1)].reverse().find((x) => x.role === 'assistant') as AssistantMessage | undefined;
    const prevIndex = prev ? out.lastIndexOf(prev) : -1;
    const userBetween = out.slice(prevIndex + 1, -1).some((x) => x.role === 'user');
    if (isShell(m) || (!hasAnswer(m) && prev && hasAnswer(prev) && !userBetween)) out.pop();
    else break;
  }

  let error: string | null = null;
  const lastError = [...out].reverse().find((m) => m.role === 'error');
  const lastAssistant = [...out].reverse().find((m) => m.role === 'assistant') as AssistantMessage | undefined;
  if (lastError && lastError.role === 'error' && lastError.kind !== 'interrupted') error = lastError.message || DEFAULT_SESSION_ERROR;
  else if (lastAssistant?.turnError) error = lastAssistant.turnError || DEFAULT_SESSION_ERROR;
  return { messages: out, error };
}

function assistantText(messages: Message[]): number {
  const a = [...messages].reverse().find((m) => m.role === 'assistant') as AssistantMessage | undefined;
  return a ? a.content.length : 0;
}

/** Merges stored history into the live state when a session is opened. */
export function mergeHistory(state: SessionRuntimeState, stored: Message[]): 'kept' | 'replaced' | 'filled' {
  const live = state.messages;
  if (stored.length === 0 && live.length > 0 && !state.historyLoaded) {
    state.historyLoaded = true;
    return 'kept';
  }
  const cur = live[live.length - 1];
  const liveBusy =
    state.isRunning &&
    cur?.role === 'assistant' &&
    (cur.content !== '' || cur.toolCalls.some((c) => c.status === 'running' || c.status === 'assembling' || c.status === 'approval'));
  state.historyLoaded = true;
  if (liveBusy) {
    if (live.length === 0) {
      state.messages = stored;
      return 'filled';
    }
    return 'kept';
  }
  const replace =
    stored.length > live.length ||
    live.length === 0 ||
    (stored.length === live.length && assistantText(stored) >= assistantText(live));
  if (!replace) return 'kept';
  if (state.isRunning) {
    state.messages = stored;
    return 'replaced';
  }
  const repaired = repairTranscript(stored);
  state.messages = repaired.messages;
  state.error = repaired.error;
  return 'replaced';
}

/** Applies the back end's record of a turn that started and did not finish. */
export function recoverInterrupted(
  state: SessionRuntimeState,
  rec: InterruptedTurn,
  now: number,
): 'reattach_running' | 'materialize' | null {
  const msgs = state.messages;
  if (rec.running) {
    let cur = msgs[msgs.length - 1];
    if (!(cur && cur.role === 'assistant' && cur.status === 'running')) {
      const lastUser = [...msgs].reverse().find((m) => m.role === 'user');
      if (rec.userText && (!lastUser || lastUser.content !== rec.userText)) msgs.push({ role: 'user', content: rec.userText });
      cur = newAssistantMessage(rec.startedAt);
      msgs.push(cur);
    }
    (cur as AssistantMessage).startedAt = rec.startedAt;
    state.isRunning = true;
    return 'reattach_running';
  }
  if (completedAfter(msgs, rec.startedAt) || !rec.userText.trim()) return null;
  const tail = msgs.slice(-3);
  if (!tail.some((m) => m.role === 'user' && m.content === rec.userText)) msgs.push({ role: 'user', content: rec.userText });
  const already = msgs.some((m) => m.role === 'error' && m.kind === 'interrupted');
  if (!already) msgs.push({ role: 'error', message: INTERRUPTED_TEXT, createdAt: now, kind: 'interrupted', resendable: true });
  return 'materialize';
}

/**
 * Once no turn runs anywhere, no answer of the page may stay running: an empty one goes, one with
 * output is closed as it stands.
 */
export function closeDeadAnswers(state: SessionRuntimeState, now: number): void {
  state.messages = state.messages.filter((m) => !(m.role === 'assistant' && m.status === 'running' && isShell(m)));
  for (const m of state.messages) {
    if (m.role !== 'assistant' || m.status !== 'running') continue;
    m.status = 'completed';
    m.completedAt = now;
    settleTools(m);
    chooseFinalSegment(m);
  }
}

/** A send refused because the back end still runs a turn: the new user message waits behind it. */
export function reattachInflight(state: SessionRuntimeState, startedAt: number): void {
  const msgs = state.messages;
  const tail = msgs[msgs.length - 1];
  if (tail && tail.role === 'assistant' && tail.status === 'running' && tail.content === '' && tail.toolCalls.length === 0) {
    msgs.pop();
  }
  const running = newAssistantMessage(startedAt);
  running.phase = 'thinking';
  const end = msgs[msgs.length - 1];
  if (end && end.role === 'user') msgs.splice(msgs.length - 1, 0, running);
  else msgs.push(running);
  state.isRunning = true;
}
