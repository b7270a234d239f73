import { afterEach, describe, expect, it, vi } from 'vitest';
import { reactive } from 'vue';
import { mount } from '@vue/test-utils';
import { newAssistantMessage, type AssistantMessage, type LlmRequest } from '../session/types';
import AssistantTurn from './AssistantTurn.vue';

const request = (over: Partial<LlmRequest> = {}): LlmRequest => ({
  round: 1,
  promptTokens: 1_000,
  completionTokens: 200,
  cachedTokens: 600,
  elapsedMs: 4_000,
  reasoningElapsedMs: 0,
  firstTokenMs: 900,
  generationMs: 2_000,
  providerModel: 'kimi-k2',
  ...over,
});

function answer(over: Partial<AssistantMessage>): AssistantMessage {
  const content = over.content ?? '完成了。';
  return reactive({ ...newAssistantMessage(0), status: 'completed', content, textSegments: [{ text: content, purpose: 'final' }], ...over });
}

describe('assistant turn', () => {
  afterEach(() => vi.useRealTimers());

  it('opens the usage view of the turn: one row per request, the retry note only after retries', async () => {
    const retried = mount(AssistantTurn, {
      props: { msg: answer({ llmRequests: [request(), request({ round: 2, providerModel: undefined })], hasUnreportedRequests: true }), waitingApproval: false },
    });
    expect(retried.find('.turn-usage').exists()).toBe(false);
    await retried.get('.usage-toggle').trigger('click');
    const rows = retried.findAll('.turn-usage tbody tr').map((r) => r.findAll('td').map((d) => d.text()));
    expect(retried.findAll('.turn-usage th').map((h) => h.text())).toEqual(['轮次', '模型', '输入', '输出', '缓存命中', '首字时间', '请求耗时', '输出速度']);
    expect(rows).toEqual([
      ['1', 'kimi-k2', '1,000', '200', '600', '0.9s', '4.0s', '100 tok/s'],
      ['2', '—', '1,000', '200', '600', '0.9s', '4.0s', '100 tok/s'],
    ]);
    expect(retried.get('.usage-note').text()).toBe('本轮有请求经过重试，其用量未计入上表。');
    await retried.get('.usage-toggle').trigger('click');
    expect(retried.find('.turn-usage').exists()).toBe(false);

    const plain = mount(AssistantTurn, { props: { msg: answer({ llmRequests: [request()] }), waitingApproval: false } });
    await plain.get('.usage-toggle').trigger('click');
    expect(plain.findAll('.turn-usage tbody tr')).toHaveLength(1);
    expect(plain.find('.usage-note').exists()).toBe(false);

    const none = mount(AssistantTurn, { props: { msg: answer({}), waitingApproval: false } });
    expect(none.find('.usage-toggle').exists()).toBe(false);
  });

  it('copies a code block of the answer and confirms it on the button', async () => {
    vi.useFakeTimers();
    const w = mount(AssistantTurn, { props: { msg: answer({ content: '```sh\nls -la\n```' }), waitingApproval: false } });
    const copy = w.get('.code-block .copy');
    await copy.trigger('click');
    expect(w.emitted('copy')).toEqual([['ls -la\n']]);
    expect(copy.text()).toBe('已复制');
    vi.advanceTimersByTime(1_500);
    expect(copy.text()).toBe('复制');
  });

  it('shows "stalled" in the status line once output stopped for 3 s, and the speed again when it resumes', async () => {
    vi.useFakeTimers();
    const msg = answer({ status: 'running', content: '', textSegments: [], streamOpenedAt: 1, roundOutputSeen: true });
    const w = mount(AssistantTurn, { props: { msg, waitingApproval: false } });
    for (let i = 0; i < 12; i++) {
      msg.content += 'x'.repeat(40);
      await w.vm.$nextTick();
      vi.advanceTimersByTime(100);
    }
    vi.advanceTimersByTime(400);
    await w.vm.$nextTick();
    expect(w.get('.output-speed').text()).toMatch(/^· \d+ tok\/s$/);
    vi.advanceTimersByTime(3_000);
    await w.vm.$nextTick();
    expect(w.get('.output-speed').text()).toBe('· stalled');
    expect(w.get('.status-line').text()).toContain('正在生成回答…');
    msg.content += 'more';
    await w.vm.$nextTick();
    vi.advanceTimersByTime(500);
    await w.vm.$nextTick();
    expect(w.get('.output-speed').text()).toMatch(/tok\/s$/);
  });
});
