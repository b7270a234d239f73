import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderMarkdown } from './render';
import { handleBlockClick } from './blockTools';

function rendered(text: string): HTMLElement {
  const root = document.createElement('div');
  root.innerHTML = renderMarkdown(text);
  return root;
}
const click = (root: HTMLElement, selector: string) => handleBlockClick(root.querySelector(selector));

describe('block buttons of a rendered answer', () => {
  afterEach(() => vi.useRealTimers());

  it('copies a code block and reads "已复制" for 1.5 s, a second copy restarting the time', () => {
    vi.useFakeTimers();
    const root = rendered('```ts\nconst a = 1;\n```');
    const button = root.querySelector('.code-block .copy')!;
    expect(button.textContent).toBe('复制');
    expect(click(root, '.code-block .copy')).toBe('const a = 1;\n');
    expect(button.textContent).toBe('已复制');
    vi.advanceTimersByTime(1_000);
    click(root, '.code-block .copy');
    vi.advanceTimersByTime(1_000);
    expect(button.textContent).toBe('已复制');
    vi.advanceTimersByTime(500);
    expect(button.textContent).toBe('复制');
  });

  it.each([
    ['a displayed formula', '$$x^2 + y^2$$', '.math-block', 'x^2 + y^2'],
    ['a diagram', '```mermaid\ngraph TD\n  A --> B\n```', '.mermaid-block', 'graph TD\n  A --> B\n'],
  ])('%s folds and unfolds, and switches between preview and source', (_, text, block, source) => {
    const root = rendered(text);
    const el = root.querySelector(block)!;
    const fold = el.querySelector('.toggle-fold')!;
    const view = el.querySelector('.toggle-view')!;
    expect([fold.textContent, view.textContent, el.getAttribute('data-view')]).toEqual(['折叠', '源码', 'preview']);
    expect(el.querySelector('.math-source, .mermaid-source')!.textContent).toBe(source);

    expect(click(root, `${block} .toggle-fold`)).toBeNull();
    expect([el.getAttribute('data-folded'), fold.textContent, fold.getAttribute('aria-expanded')]).toEqual(['true', '展开', 'false']);
    click(root, `${block} .toggle-fold`);
    expect([el.hasAttribute('data-folded'), fold.textContent]).toEqual([false, '折叠']);

    click(root, `${block} .toggle-view`);
    expect([el.getAttribute('data-view'), view.textContent]).toEqual(['source', '预览']);
    click(root, `${block} .toggle-view`);
    expect([el.getAttribute('data-view'), view.textContent]).toEqual(['preview', '源码']);
  });

  it('keeps a formula inline without switches, and ignores clicks outside the buttons', () => {
    const root = rendered('行内 $a+b$ 公式\n\n```sh\nls\n```');
    expect(root.querySelector('.math-block, .block-tools')).toBeNull();
    expect(root.querySelector('.katex')).not.toBeNull();
    expect(click(root, '.code-block pre')).toBeNull();
    expect(click(root, 'p')).toBeNull();
    expect(root.querySelector('.code-block .copy')!.textContent).toBe('复制');
  });
});
