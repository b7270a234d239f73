// The navigator rail beside the transcript: one tick per user message, sized to fit the viewport,
// widening around the hovered tick, with a card that sums up the prompt and its answer.
import { displayedAnswer } from './reducer';
import type { Message } from './types';

/** The height of one tick's row for `n` prompts in a viewport `viewport` pixels high. */
export function rowHeight(n: number, viewport: number): number {
  if (n <= 0) return 16;
  return Math.max(12, Math.min(16, Math.max(12, 96 / n), (viewport - 48) / n));
}

/** A tick's width: 30 for the hovered and the current one, narrowing by 6 a step away from the hovered. */
export function tickWidth(i: number, hovered: number | null, current: number | null): number {
  if (i === hovered || i === current) return 30;
  if (hovered === null) return 12;
  return Math.max(12, 30 - 6 * Math.abs(i - hovered));
}

/** White space folded; cut to `max` characters with "…" when longer. */
export function clip(text: string, max: number): string {
  const folded = text.replace(/\s+/g, ' ').trim();
  const chars = Array.from(folded);
  return chars.length > max ? chars.slice(0, max).join('') + '…' : folded;
}

const LIST_ITEM = /^\s*(?:[-*•]|\d+[.、])\s*/;

export interface AnswerSummary {
  line: string;
  items: string[];
}

/** The answer's first line that is not a list item, and up to three of its list items. */
export function answerSummary(text: string): AnswerSummary {
  let line = '';
  const items: string[] = [];
  for (const raw of text.split('\n')) {
    if (!raw.trim()) continue;
    if (LIST_ITEM.test(raw)) {
      if (items.length < 3) items.push(clip(raw.replace(LIST_ITEM, ''), 26));
    } else if (!line) {
      line = clip(raw, 30);
    }
  }
  return { line, items };
}

export interface RailTick {
  /** The user message's position in the transcript. */
  index: number;
  prompt: string;
  answer: AnswerSummary;
}

/** One tick per user message, with the answer that follows it (the messages up to the next prompt). */
export function railTicks(messages: readonly Message[]): RailTick[] {
  const ticks: RailTick[] = [];
  messages.forEach((m, index) => {
    if (m.role !== 'user') return;
    let answer = '';
    for (let k = index + 1; k < messages.length && messages[k].role !== 'user'; k++) {
      const a = messages[k];
      if (a.role === 'assistant') answer = displayedAnswer(a) || answer;
    }
    ticks.push({ index, prompt: clip(m.content, 60), answer: answerSummary(answer) });
  });
  return ticks;
}

/**
 * The current tick as the transcript scrolls: of the prompts whose top lies at most 80 pixels below
 * the viewport's top (`topOf(i)` in pixels from it, negative above), the one closest to it; the
 * earlier one when two are as close. The prompts stand in transcript order, so their tops grow with
 * their index, and a binary search reads only a few of them: a transcript with every one of
 * thousands of messages revealed reads about a dozen tops a frame, not all of them.
 */
export function currentTick(count: number, topOf: (i: number) => number): number | null {
  // The first prompt whose top lies below the viewport's top.
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (topOf(mid) > 0) hi = mid;
    else lo = mid + 1;
  }
  const above = lo > 0 ? lo - 1 : null;
  const below = lo < count && topOf(lo) <= 80 ? lo : null;
  if (above === null) return below;
  if (below === null) return above;
  return Math.abs(topOf(below)) < Math.abs(topOf(above)) ? below : above;
}
