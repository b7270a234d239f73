// The to-do list as the page shows it: the stored list plus the to-do tool calls made since.
import type { TodoEvent, TodoItem } from './types';

const STATUSES = new Set(['pending', 'in_progress', 'completed']);

function readList(v: unknown): TodoItem[] | null {
  let list = v;
  if (typeof list === 'string') {
    try {
      list = JSON.parse(list);
    } catch {
      return null;
    }
  }
  if (!Array.isArray(list)) return null;
  const out: TodoItem[] = [];
  for (const item of list) {
    if (!item || typeof item !== 'object') return null;
    const { content, status } = item as Record<string, unknown>;
    if (typeof content !== 'string' || typeof status !== 'string' || !STATUSES.has(status)) return null;
    out.push({ content, status: status as TodoItem['status'] });
  }
  if (out.filter((t) => t.status === 'in_progress').length > 1) return null;
  return out;
}

/** Applies one to-do call's arguments; an invalid call leaves the list as it was. */
export function applyTodoCall(list: TodoItem[], argsText: string | undefined): TodoItem[] {
  let args: Record<string, unknown>;
  try {
    const v: unknown = JSON.parse(argsText || '{}');
    if (!v || typeof v !== 'object' || Array.isArray(v)) return list;
    args = v as Record<string, unknown>;
  } catch {
    return list;
  }
  if ('todos' in args) return readList(args.todos) ?? list;
  if (args.action === 'add' && typeof args.content === 'string') {
    return [...list, { content: args.content, status: 'pending' }];
  }
  if (args.action === 'update') {
    const id = args.id;
    const status = args.status;
    if (typeof id !== 'number' || !Number.isSafeInteger(id) || id < 1 || id > list.length) return list;
    if (typeof status !== 'string' || !STATUSES.has(status)) return list;
    return list.map((t, i) => {
      if (i === id - 1) return { ...t, status: status as TodoItem['status'] };
      if (status === 'in_progress' && t.status === 'in_progress') return { ...t, status: 'pending' };
      return t;
    });
  }
  return list;
}

export function computeTodos(base: TodoItem[], events: TodoEvent[]): TodoItem[] {
  let list = base;
  for (const ev of events) {
    if (ev.kind === 'cancel') list = [];
    else if (ev.phase !== 'error') list = applyTodoCall(list, ev.arguments);
  }
  return list;
}

export function isTodoTool(name: string): boolean {
  const n = name.toLowerCase();
  return n === 'todowrite' || n === 'todo';
}
