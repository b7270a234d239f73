// The window's one subscription to the agent events: every payload goes to the reducer, then the
// acknowledgements and the approval shortcuts run. While it lasts, the stream watchdog looks every
// few seconds for running turns whose events stopped coming.
import { listen } from './ipc/bridge';
import { invokeQuietly } from './ipc/invoke';
import { autoRelease } from './cards/approvalFlow';
import type { PermissionRules } from './cards/approvalRules';
import { runtimeCache } from './stores/sessions';
import { sendQueue } from './stores/sendQueue';
import { watchdogBackend } from './session/streamWatchdog';

export const AGENT_EVENTS = [
  'agent-started', 'agent-text-delta', 'agent-reasoning-delta', 'agent-tool-call-streaming',
  'agent-tool-call-started', 'agent-tool-output-chunk', 'agent-tool-call-result', 'agent-tool-batch-started',
  'agent-tool-batch-completed', 'agent-approval-needed', 'agent-user-input-needed', 'agent-approval-resolved',
  'agent-token-usage', 'agent-phase-change', 'agent-warning', 'agent-hook-decision', 'agent-round-retrying',
  'agent-stream-recovery', 'agent-stream-opened', 'agent-context-stats', 'agent-messages-sync',
  'agent-restore-pending-images', 'agent-vision-preprocess-success', 'agent-sub-agent-dispatch-start',
  'agent-sub-agent-dispatch-end', 'agent-sub-agent-task-started', 'agent-sub-agent-task-done',
  'agent-sub-agent-task-failed', 'agent-background-complete', 'agent-working-dir-changed', 'agent-turn-complete',
  'agent-turn-cancelled', 'agent-steered', 'agent-turn-diff-updated', 'agent-goal-updated', 'agent-goal-iteration',
  'agent-rate-limited', 'agent-compaction-started', 'agent-compacted', 'agent-compaction-failed', 'agent-error',
  'agent-done', 'agent-review-progress', 'agent-review-findings',
] as const;

export const permissionRules: { value: PermissionRules | null } = { value: null };

export function subscribeAgentEvents(): () => void {
  const offs: (() => void)[] = [];
  try {
    for (const name of AGENT_EVENTS) {
      offs.push(
        listen(name, (payload) => {
          const p = { ...(payload as Record<string, unknown>) };
          if (p.type === undefined) p.type = name;
          const st = runtimeCache.dispatch(name, p);
          if (!st) return;
          // Steers a cancellation left unconfirmed wait in the queue again, for any of the window's sessions.
          if (st.orphanedSteers.length) sendQueue.adoptOrphans(st);
          if (name === 'agent-approval-needed' && typeof p.call_id === 'string') {
            invokeQuietly('agent_ack_request_shown', { sessionId: st.sessionId, kind: 'approval', id: p.call_id });
            autoRelease(st, permissionRules.value);
          } else if (name === 'agent-user-input-needed' && typeof p.request_id === 'number') {
            invokeQuietly('agent_ack_request_shown', { sessionId: st.sessionId, kind: 'user_input', id: String(p.request_id) });
          }
        }),
      );
    }
  } catch (e) {
    console.warn('[agent-events] no shell bridge, running without live updates', e);
  }
  runtimeCache.startWatchdog(watchdogBackend(runtimeCache));
  return () => {
    runtimeCache.stopWatchdog();
    offs.forEach((off) => off());
  };
}
