// The labels of the buttons the renderers put into an answer: a code block's copy button, and the
// fold and view switches of formula and diagram blocks.
export const BLOCK_LABELS = {
  copy: '复制',
  copied: '已复制',
  expand: '展开',
  collapse: '折叠',
  preview: '预览',
  source: '源码',
} as const;

/** How long a copy button reads "copied" after a click. */
export const COPIED_MS = 1_500;
