// The active session and the runtime cache of the window's sessions.
import { defineStore } from 'pinia';
import { markRaw } from 'vue';
import { invokeQuietly } from '../ipc/invoke';
import { RuntimeCache } from '../session/runtimeCache';

export const runtimeCache = markRaw(
  new RuntimeCache(() => Date.now(), (line) => {
    console.debug(line);
    invokeQuietly('session_stream_debug_log', { line });
  }),
);

export const useSessions = defineStore('sessions', {
  state: () => ({ activeSessionId: null as string | null, activeWorkingDir: null as string | null }),
  getters: {
    statuses: () => runtimeCache.statuses,
  },
  actions: {
    select(sessionId: string, workingDir: string) {
      this.activeSessionId = sessionId;
      this.activeWorkingDir = workingDir;
      return runtimeCache.open(sessionId, workingDir);
    },
  },
});
