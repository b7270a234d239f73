import { describe, expect, it } from 'vitest';
import { answerSummary, clip, currentTick, railTicks, rowHeight, tickWidth } from './navigator';
import { newAssistantMessage, type Message } from './types';

describe('navigator rail', () => {
  it('sizes the rows to the prompts and the viewport', () => {
    // [prompts, viewport height, row height]
    for (const [n, vh, h] of [
      [2, 900, 16],
      [7, 900, 13.714285714285714],
      [20, 900, 12],
      [10, 168, 12], // (168 - 48) / 10 = 12
      [10, 100, 12], // never below 12
    ]) expect(rowHeight(n, vh)).toBe(h);
  });

  it('widens the hovered and the current tick and narrows the others by their distance', () => {
    expect([0, 1, 2, 3, 4, 5].map((i) => tickWidth(i, 2, 5))).toEqual([18, 24, 30, 24, 18, 30]);
    expect([0, 1, 2].map((i) => tickWidth(i, null, 1))).toEqual([12, 30, 12]);
    expect(tickWidth(9, 0, null)).toBe(12);
  });

  it('sums up a prompt and its answer', () => {
    expect(clip('  a\n\n b  ', 60)).toBe('a b');
    expect(clip('一二三四五', 3)).toBe('一二三…');
    expect(answerSummary('- first\n改好了，测试都过了\n* second\n1. third\n2、fourth\n另一行')).toEqual({
      line: '改好了，测试都过了',
      items: ['first', 'second', 'third'],
    });
    const answer = (content: string): Message => ({ ...newAssistantMessage(1), status: 'completed', content });
    const ticks = railTicks([{ role: 'user', content: '第一问' }, answer('过程'), answer('第一答'), { role: 'user', content: '第二问' }]);
    expect(ticks).toEqual([
      { index: 0, prompt: '第一问', answer: { line: '第一答', items: [] } },
      { index: 3, prompt: '第二问', answer: { line: '', items: [] } },
    ]);
  });

  it('follows the prompt nearest the top of the viewport, at most 80 pixels below it', () => {
    const at = (tops: number[]) => currentTick(tops.length, (i) => tops[i]);
    expect(at([-300, -20, 60, 400])).toBe(1);
    expect(at([-300, 70, 400])).toBe(1);
    expect(at([-300, 90, 400])).toBe(0);
    expect(at([-300, -40, 40, 400])).toBe(1); // as close above as below: the earlier one
    expect(at([0, 30])).toBe(0);
    expect(at([10, 30])).toBe(0);
    expect(at([120, 400])).toBeNull();
    expect(at([])).toBeNull();
  });

  it('finds the same tick as a look at every prompt, reading only a few tops', () => {
    const everyTop = (tops: number[]) => {
      let best: number | null = null;
      tops.forEach((top, i) => {
        if (top <= 80 && (best === null || Math.abs(top) < Math.abs(tops[best]))) best = i;
      });
      return best;
    };
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    for (let round = 0; round < 300; round++) {
      const tops: number[] = [];
      let top = -Math.floor(next() * 20000);
      const count = Math.floor(next() * 3000);
      for (let i = 0; i < count; i++) tops.push((top += Math.floor(next() * 200)));
      let reads = 0;
      expect(currentTick(count, (i) => (reads++, tops[i]))).toBe(everyTop(tops));
      expect(reads).toBeLessThanOrEqual(2 * Math.ceil(Math.log2(count + 1)) + 4);
    }
  });
});
