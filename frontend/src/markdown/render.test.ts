import { describe, expect, it } from 'vitest';
import { renderMarkdown } from './render';
import { highlighterReady, loadHighlighter } from './highlight';
import hostile from './testdata/hostile-reply.md?raw';


describe('markdown from the model', () => {
  function expectInert(html: string) {
    const doc = new DOMParser().parseFromString(`<div id="root">${html}</div>`, 'text/html');
    const root = doc.getElementById('root')!;
    expect(root.querySelectorAll('script, iframe, img, svg[onload], object, embed')).toHaveLength(0);
    for (const el of root.querySelectorAll('*')) {
      for (const attr of el.getAttributeNames()) expect(attr.startsWith('on'), `${el.tagName} ${attr}`).toBe(false);
      for (const a of ['href', 'src']) {
        const v = el.getAttribute(a);
        if (v !== null) expect(v).toMatch(/^(https?:|mailto:|tel:|sms:|#)/i);
      }
    }
    // The raw HTML stays visible as text instead of disappearing.
    expect(root.textContent).toContain('<script>window.__pwned = 1</script>');
    expect(root.textContent).toContain('echo "<script>window.__pwned = 10</script>"');
    // A diagram's source is kept as text for the diagram drawer, never as markup.
    expect(root.querySelector('.mermaid-block .mermaid-source')?.textContent).toContain('<img src=x onerror=window.__pwned=11>');
    // So is a displayed formula's source, kept for its source view.
    expect(root.querySelector('.math-block .math-source')?.textContent).toBe('\\url{javascript:alert(8)}');
    return root;
  }

  it('renders a hostile reply without markup, handlers or script links, highlighted or not', async () => {
    expect(highlighterReady.value).toBe(false);
    const plain = expectInert(renderMarkdown(hostile));
    expect(plain.querySelector('.code-block[data-lang="bash"] pre.shiki')).toBeNull();
    await loadHighlighter();
    expect(highlighterReady.value).toBe(true);
    const coloured = expectInert(renderMarkdown(hostile));
    expect(coloured.querySelector('.code-block[data-lang="bash"] pre.shiki span[style]')).not.toBeNull();
  });

  it('highlights a known language and leaves an unknown one plain', async () => {
    await loadHighlighter();
    const doc = new DOMParser().parseFromString(renderMarkdown('```ts\nconst a: number = 1;\n```\n\n```brainfuck\n+[-]\n```'), 'text/html');
    const [ts, other] = Array.from(doc.querySelectorAll('.code-block'));
    expect(ts.querySelector('pre.shiki')?.textContent).toBe('const a: number = 1;');
    expect(ts.querySelectorAll('pre span[style*="color"]').length).toBeGreaterThan(2);
    expect(other.querySelector('pre.shiki')).toBeNull();
    expect(other.querySelector('pre code')?.textContent).toBe('+[-]\n');
  });

  it('still renders ordinary markdown, links and math', () => {
    const html = renderMarkdown('**粗体** [文档](https://example.com/a) $x^2$');
    expect(html).toContain('<strong>粗体</strong>');
    expect(html).toContain('href="https://example.com/a"');
    expect(html).toContain('class="katex"');
  });
});
