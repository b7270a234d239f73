// The command client: every view's call to the back end goes through `invoke`.
import { CommandError, currentTransport } from './bridge';

/** Absent optional values travel as null, never as a missing key. */
function normaliseArgs(args: Record<string, unknown> | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args ?? {})) out[k] = v === undefined ? null : v;
  return out;
}

export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const t = currentTransport();
  if (!t) throw new CommandError(cmd, `shell environment unavailable: cannot call ${cmd}`);
  return (await t.invoke(cmd, normaliseArgs(args))) as T;
}

/** The one raw-bytes command: a dropped file's contents, named by a Base64 header. */
export async function stageDroppedAttachment(fileName: string, bytes: Uint8Array): Promise<string> {
  const t = currentTransport();
  const cmd = 'stage_dropped_attachment';
  if (!t) throw new CommandError(cmd, `shell environment unavailable: cannot call ${cmd}`);
  const utf8 = new TextEncoder().encode(fileName);
  let bin = '';
  for (const b of utf8) bin += String.fromCharCode(b);
  return (await t.invokeRaw(cmd, bytes, { 'x-korvane-file-name': btoa(bin) })) as string;
}

/** Background calls whose failure changes nothing for the user. */
export function invokeQuietly(cmd: string, args?: Record<string, unknown>): void {
  invoke(cmd, args).catch(() => {});
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}
