// Tool categories of the trace: the label and verb of a call, its target and its line counts.
import { scanArgs } from './partialJson';
import type { ToolCall } from '../session/types';

export type Category = 'explore' | 'directory' | 'search' | 'command' | 'edit' | 'create' | 'delete' | 'web' | 'subAgent' | 'other';

const BY_NAME: [Category, string[]][] = [
  ['explore', ['read', 'read_file', 'cat', 'view', 'open_file']],
  ['directory', ['list_dir', 'list_directory', 'readdir', 'ls']],
  ['search', ['glob', 'grep', 'rg', 'ripgrep', 'find', 'find_files', 'search', 'search_file', 'search_files']],
  ['command', ['bash', 'shell', 'exec', 'exec_command', 'run', 'run_command', 'command', 'terminal']],
  ['edit', ['edit', 'edit_file', 'apply_patch', 'patch_file', 'update_file', 'search_replace', 'str_replace', 'parallel_edit_files']],
  ['create', ['create_file', 'write', 'write_file', 'save', 'save_file']],
  ['delete', ['delete', 'delete_file', 'remove', 'remove_file', 'rm']],
];

export const LABELS: Record<Exclude<Category, 'other'>, { label: string; verb: string }> = {
  explore: { label: '已探索', verb: 'Read' },
  directory: { label: '已执行目录操作', verb: 'List' },
  search: { label: '已搜索', verb: 'Search' },
  command: { label: '已运行', verb: 'Run' },
  edit: { label: '已编辑', verb: 'Edit' },
  create: { label: '已创建', verb: 'Write' },
  delete: { label: '已删除', verb: 'Delete' },
  web: { label: '已请求', verb: 'Fetch' },
  subAgent: { label: '已调度', verb: 'Dispatch' },
};

export function mcpParts(name: string): { server: string; tool: string } | null {
  const m = /^mcp__(.+?)__(.+)$/.exec(name);
  return m ? { server: m[1], tool: m[2] } : null;
}

export function categoryOf(name: string): Category {
  const mcp = mcpParts(name);
  const seg = (mcp ? mcp.tool : name.split(/[./:]/).pop() ?? name).toLowerCase();
  for (const [cat, names] of BY_NAME) if (names.includes(seg)) return cat;
  if (/fetch|download|web|url|http/.test(seg)) return 'web';
  if (/dispatch|sub_agent|subagent|task|agent/.test(seg)) return 'subAgent';
  return 'other';
}

export function verbOf(name: string): string {
  if (mcpParts(name)) return 'MCP';
  const cat = categoryOf(name);
  if (cat === 'other') return name ? name[0].toUpperCase() + name.slice(1) : 'Tool';
  return LABELS[cat].verb;
}

/** The category's label ("已探索", …); a call of no known category is "已调用" and its name. */
export function categoryLabel(name: string): string {
  const cat = categoryOf(name);
  return cat === 'other' ? `已调用 ${name}` : LABELS[cat].label;
}

const SUMMARY: Record<Exclude<Category, 'other' | 'subAgent'>, (n: number) => string> = {
  explore: (n) => `读取了 ${n} 个文件`,
  directory: (n) => `列出了 ${n} 个目录`,
  search: (n) => `搜索了 ${n} 次`,
  command: (n) => `运行了 ${n} 条命令`,
  edit: (n) => `编辑了 ${n} 处`,
  create: (n) => `写入了 ${n} 个文件`,
  delete: (n) => `删除了 ${n} 项`,
  web: (n) => `请求了 ${n} 个地址`,
};

/** The header of a group of calls: one category's count phrase, else a plain count. */
export function traceSummary(calls: ToolCall[]): string {
  const cats = new Set(calls.map((c) => categoryOf(c.name)));
  if (cats.size === 1) {
    const [cat] = [...cats];
    if (cat in SUMMARY) return SUMMARY[cat as keyof typeof SUMMARY](calls.length);
  }
  return `${calls.length} 个工具调用`;
}

const TARGET_KEYS = ['path', 'file_path', 'filepath', 'file', 'filename', 'directory', 'dir', 'command', 'cmd', 'pattern', 'query', 'q', 'url', 'target'];

function cut(text: string): string {
  if (text.length <= 72) return text;
  return /\s/.test(text) ? text.slice(0, 71) + '…' : '…' + text.slice(text.length - 71);
}

function parsed(call: ToolCall): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(call.arguments || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** The row's target text: the first known key, else the first text value, else the scalar pairs. */
export function targetOf(call: ToolCall): string {
  const args = parsed(call) ?? (scanArgs(call.id, call.arguments) as Record<string, unknown>);
  let t = '';
  for (const k of TARGET_KEYS) {
    const v = args[k] ?? (k === 'file_path' ? args.filePath : undefined) ?? (k === 'path' ? args.relative_path ?? args.relativePath : undefined);
    if (typeof v === 'string' && v.trim()) {
      t = v;
      break;
    }
  }
  const cat = categoryOf(call.name);
  if (!t && (cat === 'edit' || cat === 'create')) {
    // A patch names its file in a header line.
    const patch = [args.patch, args.diff, args.input].find((v): v is string => typeof v === 'string');
    if (patch) t = patchFile(patch) ?? '';
  }
  if (!t) {
    const firstText = Object.values(args).find((v) => typeof v === 'string' && v.trim());
    if (typeof firstText === 'string') t = firstText;
    else
      t = Object.entries(args)
        .filter(([, v]) => ['number', 'boolean'].includes(typeof v))
        .map(([k, v]) => `${k}=${String(v)}`)
        .join(' ');
  }
  const mcp = mcpParts(call.name);
  if (!t && cat === 'directory') t = '项目根目录';
  const shown = t ? cut(t.replace(/\s+/g, ' ').trim()) : '';
  if (mcp) return `${mcp.server}·${mcp.tool}${shown ? `  ${shown}` : ''}`;
  return shown;
}

/** Added and removed line counts of an edit or write call, from its (possibly partial) arguments. */
export function lineCounts(call: ToolCall): { added: number; removed: number } | null {
  const cat = categoryOf(call.name);
  if (cat !== 'edit' && cat !== 'create') return null;
  const v = scanArgs(call.id, call.arguments);
  const lines = (s: string | undefined) => (s ? s.split('\n').length : 0);
  const patch = v.patch ?? v.diff ?? v.input;
  if (patch) {
    let added = 0;
    let removed = 0;
    for (const l of patch.split('\n')) {
      if (l.startsWith('+++') || l.startsWith('---')) continue;
      if (l.startsWith('+')) added++;
      else if (l.startsWith('-')) removed++;
    }
    return { added, removed };
  }
  if (cat === 'create') return { added: lines(v.content), removed: 0 };
  return { added: lines(v.new_string), removed: lines(v.old_string) };
}

/** The file a patch names in its header ("*** Update File: x" or "+++ b/x"). */
export function patchFile(patch: string): string | null {
  const m = /^\*\*\* (?:Update File|Add File|Delete File): (.+)$/m.exec(patch) ?? /^\+\+\+ b\/(.+)$/m.exec(patch);
  return m ? m[1].trim() : null;
}
