import { describe, expect, it } from 'vitest';
import { OutputSpeed, speedLabel, utf8Bytes } from './outputSpeed';

describe('output speed', () => {
  it('counts UTF-8 bytes', () => {
    expect(utf8Bytes('ab')).toBe(2);
    expect(utf8Bytes('é')).toBe(2);
    expect(utf8Bytes('中文')).toBe(6);
    expect(utf8Bytes('😀')).toBe(4);
  });

  it('reads nothing before a second of samples, then the rate over the window', () => {
    const s = new OutputSpeed();
    for (let t = 0; t < 1000; t += 100) s.output(400, t);
    expect(s.read(900, false).tokensPerSecond).toBeNull();
    for (let t = 1000; t <= 2000; t += 100) s.output(400, t);
    // 400 bytes each 100 ms at 4 bytes a token.
    expect(s.read(2000, false)).toEqual({ phase: 'streaming', tokensPerSecond: expect.closeTo(1000, 0) });
  });

  it('smooths a change of rate with weight 0.3', () => {
    const s = new OutputSpeed();
    for (let t = 0; t <= 1000; t += 100) s.output(400, t);
    const before = s.read(1000, false).tokensPerSecond!;
    // Output stops for a while; the next sample sees a window of slower output.
    s.output(400, 3000);
    const after = s.read(3000, false).tokensPerSecond!;
    expect(after).toBeLessThan(before);
    expect(after).toBeGreaterThan(before * 0.7);
  });

  it('learns bytes per token from each request', () => {
    const s = new OutputSpeed();
    s.output(600, 0);
    s.requestDone(100); // 6 bytes a token seen: halfway from 4
    expect(s.bytesPerToken).toBe(5);
    s.requestDone(100); // nothing new: unchanged
    expect(s.bytesPerToken).toBe(5);
  });

  it('says stalled after 3 s without output, and tool while a tool runs', () => {
    const s = new OutputSpeed();
    expect(s.read(0, false).phase).toBe('waiting');
    s.output(10, 0);
    expect(s.read(2999, false).phase).toBe('streaming');
    expect(s.read(3000, false).phase).toBe('stalled');
    expect(s.read(3000, true).phase).toBe('tool');
  });

  it.each([
    [null, ''],
    [{ phase: 'waiting', tokensPerSecond: null }, ''],
    [{ phase: 'streaming', tokensPerSecond: null }, ''],
    [{ phase: 'streaming', tokensPerSecond: 41.6 }, '42 tok/s'],
    [{ phase: 'stalled', tokensPerSecond: 41.6 }, 'stalled'],
    [{ phase: 'tool', tokensPerSecond: 41.6 }, ''],
  ] as const)('shows %o as %o', (reading, label) => {
    expect(speedLabel(reading)).toBe(label);
  });
});
