// The page's only way to the back end. Two transports carry the same commands and events:
//
//  - In the desktop window (WebKitGTK), commands go through the script-message handler
//    `window.webkit.messageHandlers.korvane.postMessage({cmd, args})`, registered with a reply:
//    the promise resolves with the reply's JSON text and rejects with an Error whose message is the
//    error value's JSON text (a JSON string). The raw-bytes command is a fetch POST to
//    "ipc://localhost/<cmd>". Events arrive as calls of `window.__korvaneDispatch(name, payload)`
//    that the shell evaluates in the page.
//  - In serve mode (`korvane --serve`, opened as http://127.0.0.1:<port>/?token=<token>), commands are
//    fetch POSTs to "/ipc/<cmd>" with the JSON argument object as the body and the per-launch token in
//    the "x-korvane-token" header; a 200 answer's body is the reply's JSON text, any other status
//    carries the error value's JSON text. Events come from the server-sent event stream
//    "/events?token=<token>", one `data:` line per event holding {"event": name, "payload": value}.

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
export const TOKEN_HEADER = 'x-korvane-token';
const TOKEN_STORAGE_KEY = 'korvane.serveToken';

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

function decodeReply(raw: unknown): unknown {
  if (typeof raw !== 'string') return raw ?? null;
  if (raw === '') return null;
  return JSON.parse(raw);
}

export function webkitTransport(win: Window): Transport | null {
  const handler = win.webkit?.messageHandlers?.[HANDLER_NAME];
  if (!handler) return null;
  return {
    async invoke(cmd, args) {
      let raw: unknown;
      try {
        raw = await handler.postMessage({ cmd, args });
      } catch (e) {
        throw new CommandError(cmd, decodeErrorValue(e));
      }
      return decodeReply(raw);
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
  if (!res.ok) throw new CommandError(cmd, decodeErrorValue(text));
  return decodeReply(text);
}

/** Serve mode: the token comes from the launch address once and is kept for reloads of the tab. */
export function serveToken(win: Window): string | null {
  const fromQuery = new URLSearchParams(win.location.search).get('token');
  if (fromQuery) {
    try {
      win.sessionStorage.setItem(TOKEN_STORAGE_KEY, fromQuery);
    } catch {
      // storage refused: the token still serves this page's life
    }
    return fromQuery;
  }
  try {
    return win.sessionStorage.getItem(TOKEN_STORAGE_KEY);
  } catch {
    return null;
  }
}

export function serveTransport(win: Window): Transport | null {
  const token = serveToken(win);
  if (!token) return null;
  const origin = win.location.origin;
  return {
    invoke(cmd, args) {
      return fetchReply(cmd, `${origin}/ipc/${encodeURIComponent(cmd)}`, JSON.stringify(args), {
        'content-type': 'application/json',
        [TOKEN_HEADER]: token,
      });
    },
    invokeRaw(cmd, body, headers) {
      return fetchReply(cmd, `${origin}/ipc/${encodeURIComponent(cmd)}`, body, { ...headers, [TOKEN_HEADER]: token });
    },
    subscribe(handler) {
      const source = new EventSource(`${origin}/events?token=${encodeURIComponent(token)}`);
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
