// Notice records of an assistant turn: their texts by event, failed-tool notices with escalation,
// and the rate-limit wording.
import { categoryInfo } from '../turn/errorCategories';
import type { AssistantMessage, Notice, Severity, ToolCall } from './types';
import { num, str } from './read';

export interface NoticeText {
  severity: Severity;
  title: string;
  detail?: string;
}

export function rateLimitText(p: Record<string, unknown>): NoticeText {
  const secs = num(p, 'secs_until_reset');
  const display = str(p, 'reset_at_display');
  const label = str(p, 'reset_label') || '预计';
  const auto = p.auto_resuming === true;
  const category = str(p, 'category');
  let time: string | undefined;
  if (secs !== undefined) time = `约 ${secs} 秒后`;
  else if (display) time = `${label} ${display}`;
  if (time) {
    return auto
      ? { severity: 'warning', title: '模型服务限流，将自动重试', detail: `${time}自动继续` }
      : { severity: 'warning', title: '模型服务限流，本轮已暂停', detail: `${time}恢复，稍后可重新发送` };
  }
  if (auto) return { severity: 'warning', title: '模型服务限流，将自动重试' };
  const info = categoryInfo(category);
  if (info) {
    return { severity: 'warning', title: `${info.pauseTitle ?? '模型服务限流'}，本轮已暂停`, detail: info.headline };
  }
  return { severity: 'warning', title: '模型服务限流，本轮已暂停', detail: str(p, 'server_message') };
}

export function noticeText(eventType: string, p: Record<string, unknown>): NoticeText {
  switch (eventType) {
    case 'warning':
      return { severity: 'warning', title: str(p, 'message') || 'Agent 警告' };
    case 'narration_loop':
      return { severity: 'warning', title: '助手陷入重复说明，已停止。请缩小任务范围后重试。' };
    case 'hook_decision': {
      const tool = str(p, 'tool_name') || str(p, 'tool') || 'tool';
      return str(p, 'decision') === 'ask_approved'
        ? {
            severity: 'info',
            title: `A PreToolUse hook asked approval for ${tool} — you approved it, so approval gates were bypassed for this call`,
          }
        : {
            severity: 'warning',
            title: `A PreToolUse hook force-approved ${tool} — approval gates were bypassed for this call`,
          };
    }
    case 'rate_limited':
      return rateLimitText(p);
    case 'stream_recovery': {
      const max = num(p, 'max_attempts') ?? 0;
      const attempt = num(p, 'attempt') ?? 1;
      return {
        severity: 'warning',
        title: '回复中途中断',
        detail: max > 1 ? `已保留先前生成的内容并继续（第 ${attempt} 次）` : '已保留先前生成的内容并继续',
      };
    }
    case 'compaction_started':
      return { severity: 'info', title: str(p, 'trigger') === 'manual' ? '正在压缩上下文…' : '上下文接近上限，正在压缩…' };
    case 'compacted':
      if (p.committed === false) return { severity: 'info', title: '当前上下文无需压缩' };
      return { severity: 'info', title: str(p, 'trigger') === 'manual' ? '上下文压缩完成' : '上下文已压缩' };
    case 'compaction_failed':
      return { severity: 'error', title: '上下文压缩失败', detail: str(p, 'message') || str(p, 'error') || '未知错误' };
    case 'vision_preprocess_success':
      return { severity: 'success', title: '图片识别完成', detail: `${num(p, 'char_count') ?? 0} 字符` };
    case 'restore_pending_images':
      return { severity: 'warning', title: '图片识别失败，附件已返回输入区' };
    case 'background_complete':
      return p.success === false
        ? { severity: 'warning', title: '后台任务失败', detail: str(p, 'summary') }
        : { severity: 'success', title: '后台任务完成', detail: str(p, 'summary') };
    case 'working_dir_changed':
      return { severity: 'info', title: '工作目录已切换', detail: str(p, 'working_dir') };
    case 'sub_agent_task_failed':
      return { severity: 'warning', title: '子任务失败', detail: str(p, 'reason') };
    default:
      return { severity: 'info', title: eventType.replace(/_/g, ' ') };
  }
}

const EXA_LIMIT = 'Exa web search: HTTP 429';

export function failedToolNotice(call: ToolCall, step: number | undefined): Omit<Notice, 'id' | 'createdAt'> {
  const output = call.output ?? '';
  const title = `${step !== undefined ? `第${step}步` : '工具'}失败：${call.name || '工具'}`;
  const base = {
    eventType: 'tool_failed',
    data: { step, tool_name: call.name, output },
    callId: call.id,
    step,
    title,
  };
  if (output.includes(EXA_LIMIT)) {
    return {
      ...base,
      severity: 'error',
      weight: 'inline',
      detail: 'Exa 免费共享额度已被限流，重复搜索不会成功。填入你自己的 Exa API Key 可使用独立配额。',
      action: { label: '去设置 › 搜索 填入 Exa API Key', section: 'web-search' },
    };
  }
  return {
    ...base,
    severity: 'warning',
    weight: 'inline',
    detail: output ? output.slice(0, 160) : '可直接继续发送“重试上一步”，从当前状态恢复。',
  };
}

/** Tool name plus the first non-empty output line with digits folded, cut to 80 characters. */
export function failureSignature(call: ToolCall): string {
  const line = (call.output ?? '').split('\n').find((l) => l.trim() !== '') ?? '';
  return `${call.name}|${line.replace(/\d/g, '#').slice(0, 80)}`;
}

/** Three or more failed calls in a row with one signature turn their notices into cards. */
export function escalateRepeatedFailures(msg: AssistantMessage): void {
  const finished = msg.toolCalls.filter((c) => c.success !== undefined);
  let run = 0;
  let sig = '';
  for (let i = finished.length - 1; i >= 0; i--) {
    const c = finished[i];
    if (c.success !== false) break;
    const s = failureSignature(c);
    if (run === 0) sig = s;
    else if (s !== sig) break;
    run++;
  }
  if (run < 3) return;
  const ids = new Set(finished.slice(finished.length - run).map((c) => c.id));
  for (const n of msg.notices) if (n.eventType === 'tool_failed' && n.callId && ids.has(n.callId)) n.weight = 'card';
}

const TARGET_KEYS = ['path', 'file_path', 'filePath', 'relative_path', 'relativePath'];
const EDIT_TOOLS = new Set(['edit_file', 'write_file', 'create_file', 'search_replace', 'parallel_edit_files', 'edit', 'write']);

function parsedArgs(call: ToolCall): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(call.arguments || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function target(call: ToolCall): string | undefined {
  const a = parsedArgs(call);
  if (!a) return undefined;
  for (const k of TARGET_KEYS) if (typeof a[k] === 'string' && a[k]) return a[k] as string;
  return undefined;
}

/** A later call of the turn retries a failed one: same tool and identical arguments (edits: same path). */
export function isRetryOf(later: ToolCall, failed: ToolCall): boolean {
  if (later.name !== failed.name) return false;
  if (EDIT_TOOLS.has(failed.name.toLowerCase())) {
    const t = target(failed);
    return t !== undefined && t === target(later);
  }
  const a = parsedArgs(failed);
  const b = parsedArgs(later);
  if (a && b) return JSON.stringify(a) === JSON.stringify(b);
  return later.arguments === failed.arguments;
}

export function recoveredFailure(msg: AssistantMessage, call: ToolCall): boolean {
  const i = msg.toolCalls.indexOf(call);
  if (i < 0 || call.success !== false) return false;
  return msg.toolCalls.slice(i + 1).some((later) => later.success === true && isRetryOf(later, call));
}

export function markRecoveredFailures(msg: AssistantMessage): void {
  for (const n of msg.notices) {
    if (n.eventType !== 'tool_failed' || !n.callId) continue;
    const call = msg.toolCalls.find((c) => c.id === n.callId);
    if (call && recoveredFailure(msg, call)) n.recovered = true;
  }
}

export function terminalFailureCards(msg: AssistantMessage): void {
  for (const n of msg.notices) {
    if (n.eventType === 'tool_failed' && !n.recovered) {
      n.weight = 'card';
      n.severity = 'error';
      n.terminalFailure = true;
    }
  }
}
