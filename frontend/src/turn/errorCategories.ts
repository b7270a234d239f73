// Error categories the back end attaches to errors, with the headline, action and pause title the
// transcript shows for each.

export type ErrorAction = 'relogin' | 'rebind_key' | 'upgrade' | 'switch_model';

export interface CategoryInfo {
  headline: string;
  action?: ErrorAction;
  pauseTitle?: string;
}

export const ERROR_CATEGORIES: Record<string, CategoryInfo> = {
  auth_expired: { headline: '登录状态已失效，请重新登录。', action: 'relogin', pauseTitle: '登录已失效' },
  client_upgrade_required: { headline: '登录凭据校验未通过，请重试；若仍失败请重新登录。', action: 'relogin' },
  key_invalid: { headline: '当前密钥已失效，请更换密钥。', action: 'rebind_key', pauseTitle: '当前密钥已失效' },
  key_disabled: {
    headline: '当前密钥已被停用，请更换密钥，或到 Quillfen 控制台重新启用。',
    action: 'rebind_key',
  },
  account_restricted: { headline: '当前账号暂时无法使用 AI 服务，如有疑问请联系客服。' },
  free_quota_exhausted: {
    headline: '免费额度已用完，升级套餐或充值算力后可继续使用。',
    action: 'upgrade',
    pauseTitle: '免费额度已用完',
  },
  plan_quota_exhausted: {
    headline: '本期套餐额度已用完，可等待额度刷新，或升级套餐继续使用。',
    action: 'upgrade',
    pauseTitle: '套餐额度已用完',
  },
  balance_insufficient: { headline: '算力余额不足，请充值后继续使用。', action: 'upgrade', pauseTitle: '余额不足' },
  team_quota_exhausted: { headline: '你在团队中的本期额度已用完，可等待额度刷新，或联系团队管理员调整。' },
  team_model_quota_exhausted: { headline: '当前模型的团队额度已用完，可切换其他模型，或联系团队管理员调整。' },
  team_model_forbidden: {
    headline: '团队暂未开放该模型，请切换其他模型，或联系团队管理员开通。',
    action: 'switch_model',
  },
  team_suspended: { headline: '团队服务已暂停，请联系团队管理员处理。' },
  team_account_disabled: { headline: '你的团队账号已被管理员停用，请联系团队管理员恢复。' },
  model_unavailable: { headline: '当前模型暂不可用，请切换其他模型后重试。' },
  context_too_long: { headline: '对话内容过长，已超出模型处理上限，请新建会话或精简内容后重试。' },
  content_blocked: { headline: '内容包含敏感信息，已被安全策略拦截，请调整内容后重试。' },
  request_invalid: { headline: '请求异常，请重试；若持续出现请反馈给我们。' },
  rate_limited: { headline: '请求太频繁了，请稍等片刻再试。' },
  service_busy: { headline: '模型服务繁忙，请稍后重试。' },
  service_error: { headline: '服务出了点问题，请稍后重试。', pauseTitle: '服务异常' },
  request_delivery_failed: { headline: '等待你确认的请求未能送达界面，本轮已终止，请重新发送。' },
};

export const ACTION_LABELS: Record<ErrorAction, string> = {
  relogin: '重新登录',
  rebind_key: '重新绑定 Key',
  upgrade: '升级额度',
  switch_model: '切换模型',
};

export function categoryInfo(category: string | undefined | null): CategoryInfo | undefined {
  if (!category) return undefined;
  return Object.prototype.hasOwnProperty.call(ERROR_CATEGORIES, category) ? ERROR_CATEGORIES[category] : undefined;
}
