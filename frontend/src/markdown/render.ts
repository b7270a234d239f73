// Renders model text as markdown. Raw HTML in the text is shown as text, never parsed, and only
// links of harmless schemes become links: a model reply or a tool output must not inject markup or
// script into the page.
import MarkdownIt from 'markdown-it';
import katex from 'katex';
import { highlightCode } from './highlight';
import { blockSwitchesHtml } from './blockTools';
import { BLOCK_LABELS } from './labels';

const SAFE_LINK = /^(https?:|mailto:|tel:|sms:|#)/i;

function mathRule(md: MarkdownIt): void {
  md.inline.ruler.after('escape', 'math_inline', (state, silent) => {
    const src = state.src;
    const start = state.pos;
    if (src[start] !== '$') return false;
    const display = src[start + 1] === '$';
    const open = display ? 2 : 1;
    const close = src.indexOf(display ? '$$' : '$', start + open);
    if (close < 0 || close === start + open) return false;
    const body = src.slice(start + open, close);
    if (!display && (/^\s|\s$/.test(body) || /\n/.test(body))) return false;
    if (!silent) {
      const token = state.push('math', 'math', 0);
      token.content = body;
      token.meta = { display };
    }
    state.pos = close + open;
    return true;
  });
  md.renderer.rules.math = (tokens, idx) => {
    const t = tokens[idx];
    const display = !!t.meta?.display;
    // KaTeX builds its own markup from the formula; `trust: false` refuses \href, \url and friends.
    const typeset = katex.renderToString(t.content, { displayMode: display, throwOnError: false, trust: false, strict: 'ignore' });
    if (!display) return typeset;
    // A displayed formula can be folded away or shown as its source, which is kept as escaped text.
    return (
      `<span class="math-block" data-view="preview">${blockSwitchesHtml()}` +
      `<span class="math-preview">${typeset}</span><code class="math-source">${md.utils.escapeHtml(t.content)}</code></span>`
    );
  };
}

export function createRenderer(): MarkdownIt {
  const md = new MarkdownIt({ html: false, linkify: true, breaks: false });
  md.validateLink = (url: string) => SAFE_LINK.test(url.trim());
  mathRule(md);
  const defaultFence = md.renderer.rules.fence!;
  md.renderer.rules.fence = (tokens, idx, options, env, self) => {
    const lang = tokens[idx].info.trim().split(/\s+/)[0] ?? '';
    const code = tokens[idx].content;
    // A diagram's source is kept as escaped text; the view draws the diagram from it once the
    // answer is complete (markdown/diagrams.ts), and shows the source when it cannot.
    if (lang.toLowerCase() === 'mermaid')
      return `<div class="mermaid-block" data-view="preview">${blockSwitchesHtml()}<pre class="mermaid-source"><code>${md.utils.escapeHtml(code)}</code></pre></div>`;
    const plain = (env as RenderOptions | undefined)?.plainCode;
    const html = (plain ? null : highlightCode(code.replace(/\n$/, ''), lang)) ?? defaultFence(tokens, idx, options, env, self);
    // The label is escaped here; the code either by markdown-it's default fence or by the highlighter.
    return `<div class="code-block" data-lang="${md.utils.escapeHtml(lang)}"><div class="code-tools"><button type="button" class="copy">${BLOCK_LABELS.copy}</button></div>${html}</div>`;
  };
  return md;
}

export interface RenderOptions {
  /** Code is left plain (a block still growing while an answer streams in). */
  plainCode?: boolean;
}

let shared: MarkdownIt | null = null;

export function renderMarkdown(text: string, options: RenderOptions = {}): string {
  shared ??= createRenderer();
  return shared.render(text, { ...options });
}
