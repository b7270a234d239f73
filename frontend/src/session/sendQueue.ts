// The window's send queue. A message typed while a session's turn runs waits here until the user
// steers it into the running turn, or the turn ends and it is sent as the next turn. Nothing typed
// is dropped: a message the back end did not take goes back to where it stood, in its order.
import { reactive } from 'vue';
import type { SessionRuntimeState } from './types';

export interface QueuedImage {
  media_type: string;
  data: string;
}

/** What the composer would have sent. */
export interface QueuedPayload {
  message: string;
  images: QueuedImage[];
  references: unknown[];
  previewAnnotations: unknown[];
}

export interface QueueEntry {
  /** Page-made, so the list can keep its rows apart. */
  id: string;
  sessionId: string;
  payload: QueuedPayload;
}

export const STEER_FAILED_PREFIX = '消息没有接入当前任务，已留在队列中：';

export interface QueueBackend {
  /** `agent_steer`: true when the running turn took the message. */
  steer(sessionId: string, text: string, images: QueuedImage[] | null): Promise<boolean>;
  /** `session_register_user_message`; its failure changes nothing. */
  register(state: SessionRuntimeState, clientMessageId: string, content: string): void;
  newClientId(): string;
  notify(text: string, error: boolean): void;
}

/** Starts a turn with a queued message; false when it was not sent (it then goes back). */
export type SendQueued = (state: SessionRuntimeState, payload: QueuedPayload, source: 'pump') => Promise<boolean>;

export interface SteerOutcome {
  steered: number;
  /** Why the loop stopped early, if it did. */
  stopped: 'refused' | 'error' | null;
}

function isEmpty(p: QueuedPayload): boolean {
  return p.message.trim() === '' && p.images.length === 0;
}

export function textPayload(message: string): QueuedPayload {
  return { message, images: [], references: [], previewAnnotations: [] };
}

export class SendQueue {
  readonly state = reactive({ entries: [] as QueueEntry[], paused: [] as string[] });
  /** Sessions whose queue is being steered or pumped: one of them at a time per session. */
  private readonly busy = new Set<string>();
  private counter = 0;

  constructor(private readonly backend: QueueBackend) {}

  entriesOf(sessionId: string): QueueEntry[] {
    return this.state.entries.filter((e) => e.sessionId === sessionId);
  }

  enqueue(sessionId: string, payload: QueuedPayload): QueueEntry | null {
    if (isEmpty(payload)) return null;
    const entry: QueueEntry = { id: `queued-${Date.now()}-${++this.counter}`, sessionId, payload };
    this.state.entries.push(entry);
    return this.state.entries[this.state.entries.length - 1];
  }

  remove(entryId: string): void {
    const i = this.state.entries.findIndex((e) => e.id === entryId);
    if (i >= 0) this.state.entries.splice(i, 1);
  }

  /**
   * Takes the session's first message out for editing: the new draft is its text, after the
   * existing draft and a blank line when there is one. Null when nothing is queued.
   */
  editFirst(sessionId: string, draft: string): { draft: string; payload: QueuedPayload } | null {
    const i = this.state.entries.findIndex((e) => e.sessionId === sessionId);
    if (i < 0) return null;
    const [entry] = this.state.entries.splice(i, 1);
    const before = draft.replace(/\s+$/, '');
    const text = entry.payload.message;
    return { draft: before ? `${before}\n\n${text}` : text, payload: entry.payload };
  }

  isPaused(sessionId: string): boolean {
    return this.state.paused.includes(sessionId);
  }

  pause(sessionId: string): void {
    if (!this.isPaused(sessionId)) this.state.paused.push(sessionId);
  }

  resume(sessionId: string): void {
    const i = this.state.paused.indexOf(sessionId);
    if (i >= 0) this.state.paused.splice(i, 1);
  }

  /** Puts entries back before the session's remaining ones, at the front of the queue. */
  private putBack(entries: QueueEntry[]): void {
    if (entries.length) this.state.entries.unshift(...entries);
  }

  private takeAll(sessionId: string): QueueEntry[] {
    const mine = this.entriesOf(sessionId);
    this.state.entries = this.state.entries.filter((e) => e.sessionId !== sessionId);
    return mine;
  }

  /**
   * Steers every queued message of the session into its running turn, in order. A taken message
   * waits in `pendingSteers` for the back end's confirmation; a refusal or an error stops the loop
   * and what was not taken goes back to the front of the queue.
   */
  async steerNow(state: SessionRuntimeState): Promise<SteerOutcome> {
    const sessionId = state.sessionId;
    if (this.busy.has(sessionId)) return { steered: 0, stopped: null };
    this.busy.add(sessionId);
    const todo = this.takeAll(sessionId);
    let steered = 0;
    try {
      while (todo.length) {
        const entry = todo[0];
        const { message, images, references } = entry.payload;
        if (isEmpty(entry.payload)) {
          todo.shift();
          continue;
        }
        const text = message.trim();
        let taken: boolean;
        try {
          taken = await this.backend.steer(sessionId, text, images.length ? images : null);
        } catch (e) {
          this.backend.notify(`${STEER_FAILED_PREFIX}${e instanceof Error ? e.message : String(e)}`, true);
          return { steered, stopped: 'error' };
        }
        if (!taken) return { steered, stopped: 'refused' };
        todo.shift();
        steered += 1;
        const clientMessageId = this.backend.newClientId();
        state.pendingSteers.push({
          text,
          images: images.length ? images.map((im) => ({ mediaType: im.media_type, data: im.data })) : undefined,
          references: references.length ? references : undefined,
          clientMessageId,
        });
        this.backend.register(state, clientMessageId, text);
      }
      return { steered, stopped: null };
    } finally {
      this.putBack(todo);
      this.busy.delete(sessionId);
    }
  }

  /**
   * Steering messages that a cancellation left unconfirmed go back into the queue, ahead of what
   * was typed after them, and the queue pauses so that they are not sent on their own.
   */
  adoptOrphans(state: SessionRuntimeState): void {
    if (!state.orphanedSteers.length) return;
    const back = state.orphanedSteers.map((s) => ({
      id: `queued-${Date.now()}-${++this.counter}`,
      sessionId: state.sessionId,
      payload: {
        message: s.text,
        images: (s.images ?? []).map((im) => ({ media_type: im.mediaType, data: im.data })),
        references: s.references ?? [],
        previewAnnotations: [],
      },
    }));
    state.orphanedSteers = [];
    this.putBack(back);
    this.pause(state.sessionId);
  }

  /**
   * After a turn ended: sends the session's next queued message as a new turn, unless its queue
   * is paused or a turn runs again. Returns whether one was sent.
   */
  async pump(state: SessionRuntimeState, send: SendQueued): Promise<boolean> {
    const sessionId = state.sessionId;
    if (this.isPaused(sessionId) || this.busy.has(sessionId) || state.isRunning || state.cancelling) return false;
    let i = this.state.entries.findIndex((e) => e.sessionId === sessionId);
    while (i >= 0 && isEmpty(this.state.entries[i].payload)) {
      this.state.entries.splice(i, 1);
      i = this.state.entries.findIndex((e) => e.sessionId === sessionId);
    }
    if (i < 0) return false;
    const [entry] = this.state.entries.splice(i, 1);
    this.busy.add(sessionId);
    let sent = false;
    try {
      sent = await send(state, entry.payload, 'pump');
    } catch {
      sent = false;
    } finally {
      this.busy.delete(sessionId);
    }
    if (!sent) this.putBack([entry]);
    return sent;
  }
}
