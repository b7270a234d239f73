// What the stream watchdog asks the back end about a turn whose stream went silent: whether it
// still runs there, the stored conversation, and the record of a turn that never ended. Only the
// sessions this window opened are examined.
import { invoke } from '../ipc/invoke';
import { fromDisplayMessages } from './display';
import type { InterruptedTurn } from './recovery';
import type { RuntimeCache, WatchdogBackend } from './runtimeCache';

export function watchdogBackend(cache: RuntimeCache): WatchdogBackend {
  return {
    isTurnRunning: (sessionId) => invoke<boolean>('agent_is_turn_running', { sessionId }),
    loadMessages: async (st) =>
      fromDisplayMessages(await invoke<unknown[]>('session_load_messages', { workingDir: st.workingDir, sessionId: st.sessionId })),
    getInterrupted: (sessionId) => invoke<InterruptedTurn | null>('session_get_interrupted', { sessionId }),
    knownSession: (sessionId) => cache.recent.includes(sessionId),
  };
}
