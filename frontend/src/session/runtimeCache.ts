// The runtime states of the window's sessions, the recently opened list that bounds them, the
// per-session status map the sidebar reads, and the stream watchdog.
import { reactive, shallowRef } from 'vue';
import { applyEvent, type ReducerEnv } from './reducer';
import { closeDeadAnswers, mergeHistory, recoverInterrupted, type InterruptedTurn } from './recovery';
import { newRuntimeState, type Message, type SessionRuntimeState, type SessionStatus } from './types';

export const RECENT_LIMIT = 10;
export const WATCHDOG_TICK_MS = 5_000;
export const SILENCE_MS = 45_000;
export const EXAMINE_EVERY_MS = 60_000;
export const STUCK_AFTER_MS = 600_000;

export interface WatchdogBackend {
  isTurnRunning(sessionId: string): Promise<boolean>;
  loadMessages(state: SessionRuntimeState): Promise<Message[]>;
  getInterrupted(sessionId: string): Promise<InterruptedTurn | null>;
  knownSession(sessionId: string): boolean;
}

export class RuntimeCache {
  readonly states = new Map<string, SessionRuntimeState>();
  readonly recent: string[] = [];
  readonly statuses = reactive(new Map<string, SessionStatus>());
  /** The active session's state, published to the chat view. */
  readonly active = shallowRef<SessionRuntimeState | null>(null);
  activeId: string | null = null;
  private examinedAt = new Map<string, number>();
  private busySince = new Map<string, number>();
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly clock: () => number = Date.now,
    private readonly debugSink: (line: string) => void = () => {},
  ) {}

  debug(stage: string, details: Record<string, unknown>): void {
    const line = `[ui] stage=${stage} ${JSON.stringify(details)}`;
    this.debugSink(line);
  }

  env(): ReducerEnv {
    return {
      now: this.clock,
      debug: (s, d) => this.debug(s, d),
      setStatus: (id, s) => this.setStatus(id, s),
      turnEnded: (st) => this.dropIfClosed(st),
    };
  }

  setStatus(id: string, status: SessionStatus | null): void {
    if (status === null) this.statuses.delete(id);
    else this.statuses.set(id, status);
    const st = this.states.get(id);
    if (st && !st.isRunning) {
      const s = this.statuses.get(id);
      if (s === 'running' || s === 'waiting_approval') this.statuses.delete(id);
    }
  }

  get(sessionId: string, workingDir: string): SessionRuntimeState {
    let st = this.states.get(sessionId);
    if (!st) {
      st = reactive(newRuntimeState(sessionId, workingDir, this.clock())) as SessionRuntimeState;
      this.states.set(sessionId, st);
    }
    return st;
  }

  /** Opening a session moves it to the end of the recent list; the oldest idle one leaves beyond ten. */
  open(sessionId: string, workingDir: string): SessionRuntimeState {
    const st = this.get(sessionId, workingDir);
    const i = this.recent.indexOf(sessionId);
    if (i >= 0) this.recent.splice(i, 1);
    this.recent.push(sessionId);
    while (this.recent.length > RECENT_LIMIT) {
      const victim = this.recent.find((id) => {
        const s = this.states.get(id);
        return !s || !(s.isRunning || s.manualCompaction || s.autoCompaction);
      });
      if (!victim || victim === sessionId) break;
      this.recent.splice(this.recent.indexOf(victim), 1);
      this.states.delete(victim);
    }
    this.activeId = sessionId;
    this.active.value = st;
    return st;
  }

  private dropIfClosed(st: SessionRuntimeState): void {
    if (this.recent.includes(st.sessionId) || st.manualCompaction || st.autoCompaction || st.isRunning) return;
    this.states.delete(st.sessionId);
  }

  remove(sessionId: string): void {
    this.states.delete(sessionId);
    this.examinedAt.delete(sessionId);
    this.busySince.delete(sessionId);
    const i = this.recent.indexOf(sessionId);
    if (i >= 0) this.recent.splice(i, 1);
    this.statuses.delete(sessionId);
    if (this.activeId === sessionId) {
      this.activeId = null;
      this.active.value = null;
    }
  }

  /** Hands one agent event to its session's state; payloads without both identity keys are ignored. */
  dispatch(eventName: string, payload: unknown): SessionRuntimeState | null {
    const p = payload as Record<string, unknown> | null;
    if (!p || typeof p.session_id !== 'string' || typeof p.working_dir !== 'string') return null;
    const st = this.get(p.session_id, p.working_dir);
    applyEvent(st, eventName, p, this.env());
    if (st.sessionId === this.activeId) this.active.value = st;
    return st;
  }

  /** The user chose to keep waiting on a stuck turn: the busy clock starts again. */
  keepWaiting(st: SessionRuntimeState): void {
    st.stuckSince = null;
    st.lastStreamEventAt = this.clock();
    this.busySince.delete(st.sessionId);
    this.examinedAt.delete(st.sessionId);
  }

  startWatchdog(backend: WatchdogBackend): void {
    this.stopWatchdog();
    this.timer = setInterval(() => void this.watchdogTick(backend), WATCHDOG_TICK_MS);
  }

  stopWatchdog(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  async watchdogTick(backend: WatchdogBackend): Promise<void> {
    const now = this.clock();
    for (const st of [...this.states.values()]) {
      // A turn the page has just started counts as heard from, however long the session was quiet.
      const cur = st.messages[st.messages.length - 1];
      const heardAt = Math.max(st.lastStreamEventAt, cur?.role === 'assistant' && cur.status === 'running' ? cur.startedAt : 0);
      const suspect =
        st.isRunning &&
        !st.cancelling &&
        !st.pendingApproval &&
        !st.pendingUserInput &&
        !st.manualCompaction &&
        !st.autoCompaction &&
        now - heardAt > SILENCE_MS;
      if (!suspect) {
        this.busySince.delete(st.sessionId);
        continue;
      }
      if (!backend.knownSession(st.sessionId)) continue;
      const seen = this.examinedAt.get(st.sessionId);
      if (seen !== undefined && now - seen < EXAMINE_EVERY_MS) continue;
      this.examinedAt.set(st.sessionId, now);
      this.debug('watchdog.stalled', { sessionId: st.sessionId, silentMs: now - heardAt });
      let running: boolean;
      try {
        running = await backend.isTurnRunning(st.sessionId);
      } catch {
        continue;
      }
      if (running) {
        const since = this.busySince.get(st.sessionId) ?? now;
        this.busySince.set(st.sessionId, since);
        if (now - since >= STUCK_AFTER_MS && st.stuckSince === null) {
          st.stuckSince = now;
          this.debug('watchdog.stuck', { sessionId: st.sessionId });
        }
        continue;
      }
      st.isRunning = false;
      st.cancelling = false;
      this.setStatus(st.sessionId, null);
      try {
        const stored = await backend.loadMessages(st);
        if (st.isRunning) continue; // a new turn started meanwhile
        mergeHistory(st, stored);
        const rec = await backend.getInterrupted(st.sessionId);
        if (st.isRunning) continue;
        if (rec) recoverInterrupted(st, rec, this.clock());
        if (!st.isRunning) closeDeadAnswers(st, this.clock());
      } catch {
        // the next examination tries again
      }
      this.debug('watchdog.healed', { sessionId: st.sessionId });
    }
  }
}
