import { describe, expect, it } from 'vitest';
import { renderMarkdown } from './render';
import hostile from './testdata/hostile-reply.md?raw';


describe('markdown from the model', () => {
  it('renders a hostile reply without markup, handlers or script links', () => {
    const html = renderMarkdown(hostile);
    const doc = new DOMParser().parseFromString(`<div id="root">${html}</div>`, 'text/html');
    const root = doc.getElementById('root')!;
    expect(root.querySelectorAll('script, iframe, img[onerror], svg[onload], object, embed')).toHaveLength(0);
    for (const el of root.querySelectorAll('*')) {
      for (const attr of el.getAttributeNames()) expect(attr.startsWith('on'), `${el.tagName} ${attr}`).toBe(false);
      for (const a of ['href', 'src']) {
        const v = el.getAttribute(a);
        if (v !== null) expect(v).toMatch(/^(https?:|mailto:|tel:|sms:|#)/i);
      }
    }
    // The raw HTML stays visible as text instead of disappearing.
    expect(root.textContent).toContain('<script>window.__pwned = 1</script>');
  });

  it('still renders ordinary markdown, links and math', () => {
    const html = renderMarkdown('**粗体** [文档](https://example.com/a) $x^2$');
    expect(html).toContain('<strong>粗体</strong>');
    expect(html).toContain('href="https://example.com/a"');
    expect(html).toContain('class="katex"');
  });
});
