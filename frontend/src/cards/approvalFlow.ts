// Answers to an approval: the local state update that the card makes at once, and the automatic
// release of shell commands the user already allowed.
import { invoke } from '../ipc/invoke';
import type { SessionRuntimeState } from '../session/types';
import { commandOf, isShellTool, rulesAllow, type PermissionRules } from './approvalRules';

export type ApprovalAnswer = 'agent_approve_tool' | 'agent_approve_tool_always' | 'agent_deny_tool';

/** Exact commands the user chose to always allow, per session, for this page's life. */
export const rememberedCommands = new Map<string, Set<string>>();

export function rememberCommand(sessionId: string, cmd: string): void {
  let set = rememberedCommands.get(sessionId);
  if (!set) rememberedCommands.set(sessionId, (set = new Set()));
  set.add(cmd.trim());
}

/** Marks the call running and clears the pending approval without waiting for the confirming event. */
export function settleLocally(state: SessionRuntimeState, callId: string): void {
  if (state.pendingApproval?.callId === callId) state.pendingApproval = null;
  for (const m of state.messages) {
    if (m.role !== 'assistant') continue;
    const c = m.toolCalls.find((x) => x.id === callId);
    if (c) {
      c.pendingApproval = false;
      c.status = 'running';
    }
  }
}

export async function answerApproval(state: SessionRuntimeState, command: ApprovalAnswer, callId: string): Promise<void> {
  settleLocally(state, callId);
  await invoke(command, { sessionId: state.sessionId, callId });
}

/** Releases a newly arrived shell approval the user already allowed; returns whether it did. */
export function autoRelease(state: SessionRuntimeState, rules: PermissionRules | null): boolean {
  const pa = state.pendingApproval;
  if (!pa || !isShellTool(pa.toolName)) return false;
  const cmd = commandOf(pa.arguments);
  if (cmd === null) return false;
  const remembered = rememberedCommands.get(state.sessionId)?.has(cmd.trim()) ?? false;
  if (!remembered && !rulesAllow(cmd, rules)) return false;
  void answerApproval(state, 'agent_approve_tool', pa.callId).catch(() => {});
  return true;
}
