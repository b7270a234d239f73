// The output speed of a running turn, in tokens a second, estimated from the bytes of output the
// page sees (text and tool arguments) and a bytes-per-token ratio learnt from each request's
// reported completion tokens.

export const WINDOW_MS = 5000;
export const MIN_SPAN_MS = 1000;
export const STALL_MS = 3000;
const SMOOTHING = 0.3;

export type SpeedPhase = 'waiting' | 'streaming' | 'stalled' | 'tool';

export interface SpeedReading {
  phase: SpeedPhase;
  /** Smoothed tokens a second; null until enough output was seen. */
  tokensPerSecond: number | null;
}

export function utf8Bytes(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

export class OutputSpeed {
  bytesPerToken = 4;
  private samples: { at: number; bytes: number }[] = [];
  private smoothed: number | null = null;
  private lastOutputAt: number | null = null;
  private requestBytes = 0;

  /** New output of `bytes` seen at `now`. */
  output(bytes: number, now: number): void {
    if (bytes <= 0) return;
    this.samples.push({ at: now, bytes });
    this.lastOutputAt = now;
    this.requestBytes += bytes;
    while (this.samples.length && this.samples[0].at < now - WINDOW_MS) this.samples.shift();
    const span = now - this.samples[0].at;
    if (span < MIN_SPAN_MS) return;
    // The first sample opens the window; what arrived after it came within the span.
    const bytesIn = this.samples.slice(1).reduce((s, x) => s + x.bytes, 0);
    const speed = bytesIn / this.bytesPerToken / (span / 1000);
    this.smoothed = this.smoothed === null ? speed : SMOOTHING * speed + (1 - SMOOTHING) * this.smoothed;
  }

  /** A request ended with its completion tokens: the ratio moves halfway to what it produced. */
  requestDone(completionTokens: number): void {
    if (completionTokens > 0 && this.requestBytes > 0) {
      this.bytesPerToken = this.bytesPerToken / 2 + this.requestBytes / completionTokens / 2;
    }
    this.requestBytes = 0;
  }

  read(now: number, toolRunning: boolean): SpeedReading {
    const tokensPerSecond = this.smoothed;
    if (toolRunning) return { phase: 'tool', tokensPerSecond };
    if (this.lastOutputAt === null) return { phase: 'waiting', tokensPerSecond };
    if (now - this.lastOutputAt >= STALL_MS) return { phase: 'stalled', tokensPerSecond };
    return { phase: 'streaming', tokensPerSecond };
  }
}

/** What the status line shows of a reading: the speed while output streams, "stalled" once it stopped. */
export function speedLabel(r: SpeedReading | null): string {
  if (r?.phase === 'stalled') return 'stalled';
  if (r?.phase === 'streaming' && r.tokensPerSecond !== null) return `${Math.round(r.tokensPerSecond)} tok/s`;
  return '';
}
