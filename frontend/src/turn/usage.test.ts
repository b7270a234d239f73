import { describe, expect, it } from 'vitest';
import type { LlmRequest } from '../session/types';
import { usageRow } from './usage';

const req = (over: Partial<LlmRequest>): LlmRequest => ({
  round: 1,
  promptTokens: 0,
  completionTokens: 0,
  cachedTokens: 0,
  elapsedMs: 0,
  reasoningElapsedMs: 0,
  ...over,
});

describe('usage row of a model request', () => {
  it('shows the round, model, token counts, times and speed', () => {
    const row = usageRow(
      req({ round: 3, providerModel: 'glm-4.6', promptTokens: 12_345, completionTokens: 800, cachedTokens: 10_240, firstTokenMs: 1_234, elapsedMs: 9_050, generationMs: 8_000 }),
    );
    expect(row).toEqual({
      round: '3',
      model: 'glm-4.6',
      input: '12,345',
      output: '800',
      cached: '10,240',
      firstToken: '1.2s',
      requestTime: '9.1s',
      speed: '100 tok/s',
    });
  });

  it('marks what the request did not report', () => {
    const row = usageRow(req({ completionTokens: 50, elapsedMs: 400, generationMs: 0 }));
    expect([row.model, row.firstToken, row.requestTime, row.speed]).toEqual(['—', '—', '0.4s', '—']);
  });
});
