// Diagrams in answers: a "mermaid" fence is rendered as its escaped source (markdown/render.ts)
// and drawn here once the answer is complete. The drawing library loads on first need; it runs
// in its strict mode, which escapes labels and refuses links and scripts in a diagram. A source
// that does not parse stays shown as text.
import type { Mermaid } from 'mermaid';

let loading: Promise<Mermaid | null> | null = null;
// Drawn diagrams by their source: a view that renders its answer again draws them from here.
const drawn = new Map<string, string>();
let nextId = 0;

function loadMermaid(): Promise<Mermaid | null> {
  loading ??= import('mermaid')
    .then(({ default: mermaid }) => {
      mermaid.initialize({ startOnLoad: false, securityLevel: 'strict', theme: 'default' });
      return mermaid;
    })
    .catch((e: unknown) => {
      console.warn('[diagram] 图表组件加载失败', e);
      return null;
    });
  return loading;
}

function place(block: Element, svg: string): void {
  const figure = document.createElement('div');
  figure.className = 'mermaid-diagram';
  figure.innerHTML = svg;
  block.insertBefore(figure, block.querySelector('.mermaid-source'));
  block.setAttribute('data-drawn', 'ok');
}

/** Draws every diagram under `root` not drawn yet. */
export async function drawDiagrams(root: HTMLElement): Promise<void> {
  const blocks = Array.from(root.querySelectorAll('.mermaid-block:not([data-drawn])'));
  if (!blocks.length) return;
  for (const b of blocks) b.setAttribute('data-drawn', 'pending');
  const pending = blocks.filter((b) => {
    const svg = drawn.get(b.querySelector('.mermaid-source')?.textContent ?? '');
    if (svg) place(b, svg);
    return !svg;
  });
  if (!pending.length) return;
  const mermaid = await loadMermaid();
  for (const b of pending) {
    const source = b.querySelector('.mermaid-source')?.textContent ?? '';
    try {
      if (!mermaid || !source.trim() || !(await mermaid.parse(source, { suppressErrors: true }))) throw new Error('unparsed');
      const { svg } = await mermaid.render(`korvane-diagram-${++nextId}`, source);
      drawn.set(source, svg);
      if (b.isConnected) place(b, svg);
    } catch {
      b.setAttribute('data-drawn', 'failed');
    }
  }
}
