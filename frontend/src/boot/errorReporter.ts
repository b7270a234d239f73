// Sends the page's uncaught errors to the diagnostic log, at most 200 lines in a page's life.
import { invokeQuietly } from '../ipc/invoke';

const MAX_LINES = 200;
const WASM_POLICY =
  "The page's script policy lacks 'wasm-unsafe-eval', which the code highlighter and the diagram renderers need.";

export function formatErrorLine(kind: 'error' | 'unhandledrejection', message: string, stack?: string): string {
  let msg = message.trim();
  if (/WebAssembly/i.test(msg) && /(refused|disallowed|not allowed)/i.test(msg)) msg = WASM_POLICY;
  else if (/content.security.policy/i.test(msg) && /'(wasm-unsafe-eval|unsafe-eval)'/.test(msg)) msg = WASM_POLICY;
  if (msg.length > 500) msg = msg.slice(0, 500) + '…';
  let line = `[${kind}] ${msg}`;
  if (stack) line += ` | stack: ${stack.replace(/\s+/g, ' ').slice(0, 1500)}`;
  return line;
}

export function installErrorReporter(win: Window): void {
  let sent = 0;
  const send = (line: string) => {
    if (sent >= MAX_LINES) return;
    sent++;
    invokeQuietly('webview_error_log', { line });
  };
  win.addEventListener('error', (ev) => {
    send(formatErrorLine('error', ev.message || 'script error', ev.error?.stack));
  });
  win.addEventListener('unhandledrejection', (ev) => {
    const r = ev.reason as { message?: string; stack?: string } | undefined;
    send(formatErrorLine('unhandledrejection', r?.message ?? String(r), r?.stack));
  });
}
