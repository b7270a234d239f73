import { describe, expect, it } from 'vitest';
import { classifyErrorText, errorHint, type Tier } from './errorClassifier';

describe('send error classifier', () => {
  it.each<[string, Tier, string, string | undefined]>([
    ['当前会话还有一轮在进行中，请等它结束或先点停止', null, 'in_flight', '上一轮回复还在进行中'],
    ['当前会话还有一轮在进行中,请等它结束或先点停止', null, 'in_flight', '上一轮回复还在进行中'],
    ['stream_ended_without_finish', null, 'incomplete', '回复未完整返回，可能是网络或服务超时，请重新发送或切换模型'],
    ['图片识别失败：模型不支持', null, 'vision', '图片识别失败，可切换到支持图片的模型后重新发送'],
    ['HTTP 429 Too Many Requests', null, 'quota', '额度不足或触发限流'],
    ['insufficient_quota', 'free', 'quota', '免费额度已用尽，请升级套餐后继续使用。'],
    ['insufficient_quota', 'pro', 'quota', '付费套餐额度已用尽。'],
    ['insufficient_quota', null, 'quota', undefined],
    ['error sending request for url', null, 'transport', '网络连接中断，多次重试后仍失败'],
    ['401 未授权或已失效', 'free', 'auth', '登录凭据需要更新，请重试；若仍失败请重新登录'],
    ['invalid_client_signature', null, 'auth', '登录凭据需要更新，请重试；若仍失败请重新登录'],
    ['Invalid API key provided', 'provider', 'auth', '密钥无效或已过期'],
    ['Invalid API key provided', 'free', 'unknown', undefined],
    ['403 Forbidden: 消息为空', null, 'unknown', undefined],
    ['HTTP 502 bad_gateway', null, 'upstream', '上游服务暂时不可用'],
    ['something odd', null, 'unknown', undefined],
  ])('%s (%s) -> %s', (text, tier, kind, hint) => {
    expect(classifyErrorText(text, tier)).toBe(kind);
    expect(errorHint(text, tier)).toBe(hint);
  });
});
