import { describe, expect, it } from 'vitest';
import { newAssistantMessage, type AssistantMessage, type ToolCall } from '../session/types';
import { statusLine } from './statusLine';

const running = (name: string, args: unknown): ToolCall => ({
  id: `c-${name}`,
  name,
  arguments: typeof args === 'string' ? args : JSON.stringify(args),
  status: 'running',
});
const msg = (over: Partial<AssistantMessage> = {}): AssistantMessage => ({ ...newAssistantMessage(0), ...over });
const long = `python3 -c "${'x'.repeat(80)}"`;

describe('status line of a running answer', () => {
  it.each<[string, AssistantMessage, string]>([
    ['before the stream opens', msg(), '等待模型响应…'],
    ['once the stream opened', msg({ streamOpenedAt: 5 }), '已连接，模型推理中…'],
    ['while text arrives', msg({ streamOpenedAt: 5, roundOutputSeen: true }), '正在生成回答…'],
    ['reading a file', msg({ roundOutputSeen: true, toolCalls: [running('read_file', { path: 'src/a.ts' })] }), '正在读取 src/a.ts'],
    ['a short command, blanks folded', msg({ toolCalls: [running('bash', { command: 'npm   test\n -- -u' })] }), '正在运行 npm test -- -u'],
    ['a long command, cut at 63', msg({ toolCalls: [running('bash', { command: long })] }), `正在运行 ${long.slice(0, 63)}…`],
    ['a long command without blanks keeps its start', msg({ toolCalls: [running('bash', { cmd: 'a'.repeat(100) })] }), `正在运行 ${'a'.repeat(63)}…`],
    ['a command not readable yet', msg({ toolCalls: [running('bash', '{"comm')] }), '正在运行命令'],
    ['an edit while its patch streams', msg({ toolCalls: [running('apply_patch', '{"input":"*** Begin Patch\\n*** Update File: src/b.ts\\n@@')] }), '正在编辑 src/b.ts'],
    ['an unknown tool', msg({ toolCalls: [running('frobnicate', {})] }), '正在执行 frobnicate'],
    [
      'the newest unfinished call',
      msg({ toolCalls: [running('grep', { pattern: 'x' }), { ...running('ls', {}), status: 'success' }, running('web_fetch', { url: 'https://a' })] }),
      '正在浏览网页',
    ],
    ['a retry with a wait', msg({ retryState: { attempt: 2, reason: '网络异常', waitSecs: 3 } }), '网络异常，3 秒后开始第 2 次尝试'],
    ['a retry at once', msg({ retryState: { attempt: 3, reason: '网络异常', waitSecs: 0 } }), '网络异常，正在开始第 3 次尝试'],
  ])('%s', (_, m, text) => {
    expect(statusLine(m, false)).toBe(text);
  });

  it('puts the wait for the user before any running call', () => {
    expect(statusLine(msg({ toolCalls: [running('bash', { command: 'ls' })] }), true)).toBe('等待你的确认');
  });
});
