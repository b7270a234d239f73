import { describe, expect, it } from 'vitest';
import type { ToolCall } from '../session/types';
import { PartialArgsScanner, scanArgs, scannerCount } from './partialJson';
import { categoryLabel, categoryOf, lineCounts, targetOf, traceSummary, verbOf } from './toolCategories';

const call = (name: string, args: unknown, id = `${name}-${Math.random()}`): ToolCall => ({
  id,
  name,
  arguments: typeof args === 'string' ? args : JSON.stringify(args),
});

describe('partial argument scanner', () => {
  it('reads keys from text cut at every position, resuming as it grows', () => {
    const full = '{"path":"src/a\\u00e9.ts","content":"line1\\nline2\\n\\"q\\"","other":{"path":"nested"}}';
    const s = new PartialArgsScanner();
    let last: Record<string, string> = {};
    for (let i = 1; i <= full.length; i++) last = { ...s.feed(full.slice(0, i)) };
    expect(last).toEqual({ path: 'src/aé.ts', content: 'line1\nline2\n"q"' });
    expect(new PartialArgsScanner().feed('{"file_path":"docs/rea')).toEqual({ file_path: 'docs/rea' });
  });

  it('starts over when the text is replaced rather than extended', () => {
    const s = new PartialArgsScanner();
    s.feed('{"path":"a"}');
    expect(s.feed('{"path":"b"')).toEqual({ path: 'b' });
  });

  it('keeps at most 128 scanners', () => {
    for (let i = 0; i < 200; i++) scanArgs(`c${i}`, '{"path":"x"}');
    expect(scannerCount()).toBe(128);
  });
});

describe('tool rows', () => {
  it.each([
    ['read_file', 'explore', 'Read', '已探索'],
    ['ls', 'directory', 'List', '已执行目录操作'],
    ['functions.grep', 'search', 'Search', '已搜索'],
    ['exec_command', 'command', 'Run', '已运行'],
    ['str_replace', 'edit', 'Edit', '已编辑'],
    ['save_file', 'create', 'Write', '已创建'],
    ['rm', 'delete', 'Delete', '已删除'],
    ['web_fetch', 'web', 'Fetch', '已请求'],
    ['spawn_subagent', 'subAgent', 'Dispatch', '已调度'],
    ['mcp__docs__search', 'search', 'MCP', '已搜索'],
    ['frobnicate', 'other', 'Frobnicate', '已调用 frobnicate'],
  ])('%s is %s with verb %s and label %s', (name, cat, verb, label) => {
    expect(categoryOf(name)).toBe(cat);
    expect(verbOf(name)).toBe(verb);
    expect(categoryLabel(name)).toBe(label);
  });

  it('summarises a batch of mixed calls as a count and a run of reads by files', () => {
    expect(traceSummary([call('read_file', {}), call('grep', {})])).toBe('2 个工具调用');
    expect(traceSummary([call('read_file', {}), call('read_file', {}), call('read_file', {})])).toBe('读取了 3 个文件');
  });

  it.each([
    [call('mcp__docs__search', { query: 'vue router' }), 'docs·search  vue router'],
    [call('list_dir', {}), '项目根目录'],
    [call('bash', { command: 'ls   -la' }), 'ls -la'],
    [call('read_file', { path: `/very/${'long/'.repeat(20)}file.ts` }), expect.stringMatching(/^….{71}$/)],
    [call('grep', { limit: 3, regex: false }), 'limit=3 regex=false'],
    [call('edit_file', '{"path":"src/ma'), 'src/ma'],
    [call('apply_patch', { input: '*** Begin Patch\n*** Update File: src/app.ts\n@@\n-a\n+b\n*** End Patch' }), 'src/app.ts'],
    [call('apply_patch', '{"patch":"--- a/x.c\\n+++ b/lib/x.c\\n@@'), 'lib/x.c'],
    [call('write', { input: 'plain text, no header' }), 'plain text, no header'],
  ])('target of %o', (c, target) => {
    expect(targetOf(c)).toEqual(target);
  });

  it('counts lines of edits, writes and patches, also while streaming', () => {
    expect(lineCounts(call('edit_file', { path: 'a', old_string: 'x', new_string: 'y\nz' }))).toEqual({ added: 2, removed: 1 });
    expect(lineCounts(call('write_file', '{"path":"a","content":"1\\n2\\n3'))).toEqual({ added: 3, removed: 0 });
    const patch = '*** Update File: a.ts\n--- a/a.ts\n+++ b/a.ts\n-old\n+new\n+more';
    expect(lineCounts(call('apply_patch', { patch }))).toEqual({ added: 2, removed: 1 });
    expect(lineCounts(call('read_file', { path: 'a' }))).toBeNull();
  });
});
