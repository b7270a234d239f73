// The composer's `/compact [focus]` command: asks the session's runtime to compact its context now,
// optionally with a text saying what the summary should keep, and the status texts of a compaction
// in progress.
import { manualCompactionFailed, requestManualCompaction } from './reducer';
import type { SessionRuntimeState } from './types';

export const FOCUS_LIMIT = 500;
export const FOCUS_TOO_LONG = '压缩侧重说明过长，请精简到 500 字符以内。';
export const COMPACT_NOT_STARTED = '无法开始压缩，请重试';
export const COMPACTION_RUNNING = '正在压缩上下文，请等它完成';

/** The focus of a `/compact` command line (null when none is given), or undefined for other text. */
export function parseCompactCommand(text: string): { focus: string | null } | undefined {
  const m = /^\/compact(?:\s+([\s\S]*))?$/.exec(text.trim());
  if (!m) return undefined;
  const focus = (m[1] ?? '').trim();
  return { focus: focus || null };
}

export interface CompactBackend {
  /** `agent_compact`: true when a runtime accepted the request. */
  compact(sessionId: string, focus: string | null): Promise<boolean>;
  notify(text: string, error: boolean): void;
  now(): number;
}

/**
 * Submits a manual compaction; whether a runtime accepted it. Refused before anything is sent: a
 * focus over the limit, or a compaction already running.
 */
export async function submitCompaction(state: SessionRuntimeState, focus: string | null, backend: CompactBackend): Promise<boolean> {
  if (focus !== null && [...focus].length > FOCUS_LIMIT) {
    backend.notify(FOCUS_TOO_LONG, true);
    return false;
  }
  const submittedAt = requestManualCompaction(state, backend.now());
  if (submittedAt === null) {
    backend.notify(COMPACTION_RUNNING, false);
    return false;
  }
  let started = false;
  let error = COMPACT_NOT_STARTED;
  try {
    started = await backend.compact(state.sessionId, focus);
  } catch (e) {
    error = e instanceof Error ? e.message : String(e);
  }
  if (!started) {
    manualCompactionFailed(state, submittedAt, error);
    backend.notify(COMPACT_NOT_STARTED, true);
  }
  return started;
}

/**
 * Whether a compaction of the session runs now. A manual one submitted during a turn waits for the
 * turn's end and does not count until it starts: until then the turn can still be stopped.
 */
export function isCompacting(state: SessionRuntimeState): boolean {
  const manual = state.manualCompaction;
  return state.autoCompaction || manual?.phase === 'summarizing' || (manual !== null && !state.isRunning);
}

/** The status line of a compaction in progress, or null. */
export function compactionStatus(state: SessionRuntimeState): string | null {
  if (state.manualCompaction?.phase === 'submitted') return '压缩请求已提交…';
  if (state.manualCompaction?.phase === 'summarizing') return '正在生成上下文摘要…';
  if (state.autoCompaction) return '正在自动压缩上下文…';
  return null;
}
