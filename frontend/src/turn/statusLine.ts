// The live status line of a running assistant message: a pending retry, the wait for the user,
// the newest unfinished tool call, the answer being written, or the wait for the model.
import { derivedToolStatus, type AssistantMessage, type ToolCall } from '../session/types';
import { categoryOf, targetOf } from './toolCategories';

const COMMAND_CHARS = 63;

/** The command a call runs, from its arguments; the row's target when none can be read. */
function commandOf(call: ToolCall): string {
  try {
    const args: unknown = JSON.parse(call.arguments);
    if (args && typeof args === 'object') {
      const { command, cmd } = args as Record<string, unknown>;
      const raw = [command, cmd].find((v): v is string => typeof v === 'string' && v.trim() !== '');
      if (raw) return raw;
    }
  } catch {
    // still streaming: fall back to the target
  }
  return targetOf(call);
}

export function statusLine(m: AssistantMessage, waitingApproval: boolean): string {
  if (m.retryState) {
    const r = m.retryState;
    return r.waitSecs > 0
      ? `${r.reason}，${r.waitSecs} 秒后开始第 ${r.attempt} 次尝试`
      : `${r.reason}，正在开始第 ${r.attempt} 次尝试`;
  }
  if (waitingApproval) return '等待你的确认';
  const live = [...m.toolCalls].reverse().find((c) => ['assembling', 'running'].includes(derivedToolStatus(c)));
  if (live) {
    const t = targetOf(live);
    switch (categoryOf(live.name)) {
      case 'explore': return `正在读取 ${t}`;
      case 'directory': return '正在浏览目录';
      case 'search': return '正在搜索代码';
      case 'command': {
        const c = commandOf(live).replace(/\s+/g, ' ').trim();
        return c ? `正在运行 ${c.length > COMMAND_CHARS ? c.slice(0, COMMAND_CHARS) + '…' : c}` : '正在运行命令';
      }
      case 'edit': return `正在编辑 ${t}`;
      case 'create': return `正在创建 ${t}`;
      case 'delete': return `正在删除 ${t}`;
      case 'web': return '正在浏览网页';
      case 'subAgent': return '正在调度子任务';
      default: return `正在执行 ${live.name}`;
    }
  }
  if (m.roundOutputSeen) return '正在生成回答…';
  return m.streamOpenedAt ? '已连接，模型推理中…' : '等待模型响应…';
}
