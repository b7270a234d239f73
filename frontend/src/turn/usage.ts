// The usage view of one assistant turn: one row per model request of the turn, from the request
// records the page already holds.
import type { AssistantMessage, LlmRequest } from '../session/types';

export const USAGE_COLUMNS = [
  ['round', '轮次'],
  ['model', '模型'],
  ['input', '输入'],
  ['output', '输出'],
  ['cached', '缓存命中'],
  ['firstToken', '首字时间'],
  ['requestTime', '请求耗时'],
  ['speed', '输出速度'],
] as const;

export type UsageColumn = (typeof USAGE_COLUMNS)[number][0];
export type UsageRow = Record<UsageColumn, string>;

/** Shown under the table when requests were retried: those attempts did not report usage. */
export const RETRIED_NOTE = '本轮有请求经过重试，其用量未计入上表。';

const NONE = '—';

function seconds(ms: number | undefined): string {
  return ms === undefined ? NONE : `${(ms / 1000).toFixed(1)}s`;
}

function count(n: number): string {
  return n.toLocaleString('en-US');
}

export function usageRow(r: LlmRequest): UsageRow {
  return {
    round: String(r.round),
    model: r.providerModel || NONE,
    input: count(r.promptTokens),
    output: count(r.completionTokens),
    cached: count(r.cachedTokens),
    firstToken: seconds(r.firstTokenMs),
    requestTime: seconds(r.elapsedMs),
    // Output tokens over the time spent generating them; unknown without that time.
    speed: r.generationMs ? `${Math.round((r.completionTokens * 1000) / r.generationMs)} tok/s` : NONE,
  };
}

/** Whether the turn offers its usage view at all. */
export function hasUsage(m: AssistantMessage): boolean {
  return m.llmRequests.length > 0 || !!m.hasUnreportedRequests;
}
