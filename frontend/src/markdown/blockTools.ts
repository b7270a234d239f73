// The buttons inside a rendered answer: a code block's copy button, and the fold and view switches
// of formula and diagram blocks. render.ts writes the buttons; the answer's one click handler hands
// clicks here. A block keeps its state in its own attributes ("data-folded", "data-view"), so a
// block rendered afresh starts out unfolded and showing its preview.
import { BLOCK_LABELS, COPIED_MS } from './labels';

/** The switches of a formula or diagram block, in front of its content. */
export function blockSwitchesHtml(): string {
  return (
    '<span class="block-tools">' +
    `<button type="button" class="toggle-view">${BLOCK_LABELS.source}</button>` +
    `<button type="button" class="toggle-fold" aria-expanded="true">${BLOCK_LABELS.collapse}</button>` +
    '</span>'
  );
}

const copiedTimers = new WeakMap<Element, ReturnType<typeof setTimeout>>();

function showCopied(button: Element): void {
  button.textContent = BLOCK_LABELS.copied;
  button.setAttribute('data-copied', 'true');
  const before = copiedTimers.get(button);
  if (before) clearTimeout(before);
  copiedTimers.set(
    button,
    setTimeout(() => {
      copiedTimers.delete(button);
      button.textContent = BLOCK_LABELS.copy;
      button.removeAttribute('data-copied');
    }, COPIED_MS),
  );
}

/**
 * Acts on a click inside an answer. A code block's copy button answers the code to copy (and
 * reads "已复制" for a moment); a fold or view switch flips its block. Anything else answers null.
 */
export function handleBlockClick(target: EventTarget | null): string | null {
  const button = target instanceof Element ? target.closest('button') : null;
  const block = button?.closest('.code-block, .math-block, .mermaid-block');
  if (!button || !block) return null;
  if (button.classList.contains('copy') && block.classList.contains('code-block')) {
    const code = block.querySelector('pre code, pre');
    if (!code) return null;
    showCopied(button);
    return code.textContent ?? '';
  }
  if (button.classList.contains('toggle-fold')) {
    const fold = block.getAttribute('data-folded') !== 'true';
    if (fold) block.setAttribute('data-folded', 'true');
    else block.removeAttribute('data-folded');
    button.textContent = fold ? BLOCK_LABELS.expand : BLOCK_LABELS.collapse;
    button.setAttribute('aria-expanded', String(!fold));
  } else if (button.classList.contains('toggle-view')) {
    const source = block.getAttribute('data-view') !== 'source';
    block.setAttribute('data-view', source ? 'source' : 'preview');
    button.textContent = source ? BLOCK_LABELS.preview : BLOCK_LABELS.source;
  }
  return null;
}
