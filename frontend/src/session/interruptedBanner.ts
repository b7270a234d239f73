// The banner over a session whose last message the application never finished answering: the back
// end still holds the record of a turn that started and did not end. Whether the banner shows when
// the session is opened, whether the record is stale and goes, and what resending and dismissing do.
import { completedAfter, type InterruptedTurn } from './recovery';
import type { Message } from './types';

export const BANNER_TEXT = '上一条消息在完成前被中断了。';
export const RESEND_LABEL = '重新发送这条消息';
export const DISMISS_LABEL = '忽略';

export interface InterruptedBanner {
  userText: string;
  startedAt: number;
  preTurnDirty: number | null;
}

export interface BannerContext {
  /** The session's creation time; null when its record could not be read. */
  createdAt: number | null;
  /** A turn of the session runs in the page. */
  running: boolean;
  /** The transcript as it stands after the history was merged. */
  messages: Message[];
}

export interface BannerDecision {
  banner: InterruptedBanner | null;
  /** The record is stale: it goes (`session_clear_inflight`). */
  clearRecord: boolean;
}

/**
 * No banner for a record older than the session (it belongs to an earlier session of that id),
 * for a turn that runs (it is reattached, and its end takes the record), for a turn answered after
 * it started, or for an empty message; the last two records are stale and go.
 */
export function decideBanner(rec: InterruptedTurn | null, ctx: BannerContext): BannerDecision {
  if (!rec) return { banner: null, clearRecord: false };
  if (ctx.createdAt !== null && rec.startedAt < ctx.createdAt) return { banner: null, clearRecord: false };
  if (rec.running || ctx.running) return { banner: null, clearRecord: false };
  if (completedAfter(ctx.messages, rec.startedAt) || !rec.userText.trim()) return { banner: null, clearRecord: true };
  return { banner: { userText: rec.userText, startedAt: rec.startedAt, preTurnDirty: rec.preTurnDirty ?? null }, clearRecord: false };
}

/** The composer's draft once the banner shows: its text goes in only when the draft is empty. */
export function draftWithBanner(draft: string, banner: InterruptedBanner): string {
  return draft.trim() ? draft : banner.userText;
}

export interface BannerBackend {
  /** The composer's send of a message; false when it did not go out (refused or not started). */
  send(text: string): Promise<boolean>;
  /** `session_clear_inflight_if_untouched` {sessionId, expectedStartedAt}. */
  clearIfUntouched(startedAt: number): Promise<void>;
}

/**
 * Sends the message again as a new one, then takes away the record it came from, unless the new
 * turn already replaced it with its own. True when the message went out (the banner goes).
 */
export async function resendInterrupted(banner: InterruptedBanner, b: BannerBackend): Promise<boolean> {
  if (!(await b.send(banner.userText))) return false;
  await b.clearIfUntouched(banner.startedAt).catch(() => {});
  return true;
}
