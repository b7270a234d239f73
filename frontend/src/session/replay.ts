// Replays a recorded event stream into a runtime cache (tests and the browser harness).
import { beginStop, beginTurn } from './reducer';
import type { RuntimeCache } from './runtimeCache';

export type Step = [string, Record<string, unknown>];

export function replay(
  cache: RuntimeCache,
  steps: Step[],
  ids: { sessionId: string; workingDir: string },
  advance: (ms: number) => void = () => {},
): void {
  for (const [name, payload] of steps) {
    const st = cache.get(ids.sessionId, ids.workingDir);
    if (name === '@send') beginTurn(st, { role: 'user', content: String(payload.text) }, cache.env());
    else if (name === '@stop') beginStop(st);
    else if (name === '@advance') advance(Number(payload.ms));
    else cache.dispatch(name, { session_id: ids.sessionId, working_dir: ids.workingDir, ...payload });
  }
}
