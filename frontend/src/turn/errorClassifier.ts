// Classifies an uncategorised send error by its text and gives the hint the transcript shows.

export type ErrorClass = 'in_flight' | 'incomplete' | 'vision' | 'quota' | 'transport' | 'auth' | 'upstream' | 'unknown';
export type Tier = 'free' | 'team' | 'pro' | 'provider' | null;

const IN_FLIGHT = /^当前会话还有一轮在进行中[，,]请等它结束或先点停止$/;
const INCOMPLETE = /响应未完整返回|stream_ended_without_finish/i;
const VISION = /^(图片识别|解析图片识别)/;
const QUOTA = /quota|rate limit|too many requests|429|额度|限流|限频/i;
const TRANSPORT =
  /connection closed before message completed|error sending request|网络连接中断|stream idle timeout|stream timeout|stream read error|连接被重置|等待首字节超过|等待响应头超时/i;
const SIGNATURE = /invalid_client_signature/i;
const AUTH_401 = /401/;
const AUTH_401_TEXT = /未授权或已失效|invalid_client/i;
const AUTH_WORDS = /api key|quillfen|token|401|403|签名|invalid_client|team_model|绑定|key\s*为空/i;
const UPSTREAM = /\bHTTP\s*5\d\d\b|上游服务|bad_gateway/i;
const QUOTA_EXHAUSTED =
  /额度已用尽|额度已用完|额度耗尽|配额耗尽|insufficient_quota|quota (exhausted|exceeded)|team_member_quota|exceeded.*allocated quota|balance too low/i;

/** The signature problems that make the page refresh the sign-in. */
export function isSignatureProblem(text: string): boolean {
  return SIGNATURE.test(text) || (AUTH_401.test(text) && AUTH_401_TEXT.test(text));
}

export function classifyErrorText(text: string, tier: Tier = null): ErrorClass {
  const t = text.trim();
  if (IN_FLIGHT.test(t)) return 'in_flight';
  if (INCOMPLETE.test(t)) return 'incomplete';
  if (VISION.test(t)) return 'vision';
  if (QUOTA.test(t)) return 'quota';
  if (TRANSPORT.test(t)) return 'transport';
  if (isSignatureProblem(t)) return 'auth';
  const freeOrTeam = tier === 'free' || tier === 'team';
  if (!freeOrTeam && !/消息为空/.test(t) && AUTH_WORDS.test(t)) return 'auth';
  if (UPSTREAM.test(t)) return 'upstream';
  return 'unknown';
}

export function errorHint(text: string, tier: Tier = null): string | undefined {
  const kind = classifyErrorText(text, tier);
  switch (kind) {
    case 'in_flight':
      return '上一轮回复还在进行中';
    case 'incomplete':
      return '回复未完整返回，可能是网络或服务超时，请重新发送或切换模型';
    case 'vision':
      return '图片识别失败，可切换到支持图片的模型后重新发送';
    case 'transport':
      return '网络连接中断，多次重试后仍失败';
    case 'upstream':
      return '上游服务暂时不可用';
    case 'quota':
      if (QUOTA_EXHAUSTED.test(text)) {
        if (tier === 'free') return '免费额度已用尽，请升级套餐后继续使用。';
        if (tier) return '付费套餐额度已用尽。';
        return undefined;
      }
      return '额度不足或触发限流';
    case 'auth':
      return isSignatureProblem(text) ? '登录凭据需要更新，请重试；若仍失败请重新登录' : '密钥无效或已过期';
    default:
      return undefined;
  }
}
