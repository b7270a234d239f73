// The page's only way to the back end. Two transports carry the same commands, replies and events:
//
//  - In the desktop window (WebKitGTK), commands go through the script-message handler
//    `window.webkit.messageHandlers.korvane.postMessage(text)`, registered with a reply; the text is
//    the JSON of {cmd, args}. The promise resolves with the reply envelope's JSON text:
//    {"ok":true,"value":<value>} or {"ok":false,"error":<error value, a JSON string>}. The raw-bytes
//    command is a fetch POST to "ipc://localhost/<cmd>". Events arrive as calls of
//    `window.__korvaneDispatch(name, payload)` that the shell evaluates in the page.
//  - In serve mode (`korvane --serve`) the page is opened as http://127.0.0.1:<port>/<token>/index.html:
//    the per-launch token is the first component of every path, and the page's own requests are
//    relative to that folder, so every one of them carries it. Commands are fetch POSTs to
//    "ipc/<cmd>" with the JSON argument object as the body, answered 200 with the same envelope
//    (any other status means the request itself was refused). Events come from the server-sent
//    event stream "events", one `data:` line per event holding {"event": name, "payload": value}.

export type EventHandler = (payload: unknown) => void;

interface WebkitHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, WebkitHandler | undefined> };
    __korvaneDispatch?: (name: string, payload: unknown) => void;
    __korvaneBootPolyfills?: string[];
    __korvaneBootFailed?: (reason: string) => void;
  }
}

export const HANDLER_NAME = 'korvane';

/** The back end's error text, as the rejected promise of a command carries it. */
export class CommandError extends Error {
  constructor(
    readonly command: string,
    message: string,
  ) {
    super(message);
    this.name = 'CommandError';
  }
}

export interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  invokeRaw(cmd: string, body: ArrayBuffer | Uint8Array, headers: Record<string, string>): Promise<unknown>;
  /** Starts event delivery; called once, the handler receives every event of the window. */
  subscribe(handler: (name: string, payload: unknown) => void): void;
}

/** Reads an error value: a JSON string becomes its text; anything else is shown as it came. */
export function decodeErrorValue(raw: unknown): string {
  const text = raw instanceof Error ? raw.message : typeof raw === 'string' ? raw : String(raw);
  try {
    const parsed: unknown = JSON.parse(text);
    if (typeof parsed === 'string') return parsed;
  } catch {
    // not JSON: the text itself is the message
  }
  return text;
}

/** Reads a reply envelope's text: the value, or a CommandError carrying the error value's text. */
export function decodeEnvelope(cmd: string, raw: unknown): unknown {
  let envelope: { ok?: unknown; value?: unknown; error?: unknown };
  try {
    envelope = JSON.parse(String(raw));
  } catch {
    throw new CommandError(cmd, `malformed reply to ${cmd}`);
  }
  if (envelope?.ok === true) return envelope.value ?? null;
  const error = envelope?.error;
  throw new CommandError(cmd, typeof error === 'string' ? error : JSON.stringify(error ?? null));
}

export function webkitTransport(win: Window): Transport | null {
  const handler = win.webkit?.messageHandlers?.[HANDLER_NAME];
  if (!handler) return null;
  return {
    async invoke(cmd, args) {
      let raw: unknown;
      try {
        raw = await handler.postMessage(JSON.stringify({ cmd, args }));
      } catch (e) {
        throw new CommandError(cmd, decodeErrorValue(e));
      }
      return decodeEnvelope(cmd, raw);
    },
    async invokeRaw(cmd, body, headers) {
      return fetchReply(cmd, `ipc://localhost/${encodeURIComponent(cmd)}`, body, headers);
    },
    subscribe(handler) {
      win.__korvaneDispatch = (name, payload) => handler(name, payload);
    },
  };
}

async function fetchReply(cmd: string, url: string, body: BodyInit, headers: Record<string, string>) {
  let res: Response;
  try {
    res = await fetch(url, { method: 'POST', body, headers });
  } catch (e) {
    throw new CommandError(cmd, decodeErrorValue(e));
  }
  const text = await res.text();
  if (!res.ok) throw new CommandError(cmd, `${cmd}: HTTP ${res.status} ${text}`);
  return decodeEnvelope(cmd, text);
}

/** Serve mode: the folder below the per-launch token ("http://127.0.0.1:<port>/<token>/"), or null. */
export function serveBase(win: Window): string | null {
  if (win.location.protocol !== 'http:') return null;
  const match = /^\/([0-9a-f]{64})\//.exec(win.location.pathname);
  return match ? `${win.location.origin}/${match[1]}/` : null;
}

export function serveTransport(win: Window): Transport | null {
  const base = serveBase(win);
  if (!base) return null;
  return {
    invoke(cmd, args) {
      return fetchReply(cmd, `${base}ipc/${encodeURIComponent(cmd)}`, JSON.stringify(args), {
        'content-type': 'application/json',
      });
    },
    invokeRaw(cmd, body, headers) {
      return fetchReply(cmd, `${base}ipc/${encodeURIComponent(cmd)}`, body, {
        ...headers,
        'content-type': 'application/octet-stream',
      });
    },
    subscribe(handler) {
      const source = new EventSource(`${base}events`);
      source.onmessage = (msg) => {
        let parsed: { event?: unknown; payload?: unknown };
        try {
          parsed = JSON.parse(String(msg.data));
        } catch {
          return;
        }
        if (typeof parsed.event === 'string') handler(parsed.event, parsed.payload);
      };
    },
  };
}

let transport: Transport | null | undefined;

/** The transport of this window, found once; null when the page runs outside the shell. */
export function currentTransport(): Transport | null {
  if (transport === undefined) {
    transport = typeof window === 'undefined' ? null : (webkitTransport(window) ?? serveTransport(window));
  }
  return transport;
}

/** Tests and the serve-mode harness put their own transport in place. */
export function setTransport(t: Transport | null): void {
  transport = t;
  listenersStarted = false;
}

const listeners = new Map<string, Set<EventHandler>>();
let listenersStarted = false;

function ensureSubscribed(): boolean {
  const t = currentTransport();
  if (!t) return false;
  if (!listenersStarted) {
    listenersStarted = true;
    t.subscribe((name, payload) => {
      for (const h of [...(listeners.get(name) ?? [])]) {
        try {
          h(payload);
        } catch (e) {
          console.error(`[events] handler of ${name} failed`, e);
        }
      }
    });
  }
  return true;
}

/** Listens to one event; returns the unsubscribe function. Throws when there is no shell bridge. */
export function listen(name: string, handler: EventHandler): () => void {
  if (!ensureSubscribed()) throw new Error(`shell environment unavailable: cannot listen to ${name}`);
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(handler);
  return () => set!.delete(handler);
}

/** Delivers an event to the page's listeners as if the shell had sent it (tests, local echoes). */
export function deliverLocally(name: string, payload: unknown): void {
  for (const h of [...(listeners.get(name) ?? [])]) h(payload);
}
