// Notices an assistant that keeps narrating the same thing without making progress.
import type { AssistantMessage } from './types';

const EDITING_TOOLS = new Set(['edit_file', 'write_file', 'create_file', 'search_replace', 'parallel_edit_files']);

export function normaliseNarration(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, ' ')
    .trim();
}

function words(text: string): Set<string> {
  return new Set(text.split(' ').filter(Boolean));
}

export function sameNarration(a: string, b: string): boolean {
  if (a === b) return true;
  const wa = words(a);
  const wb = words(b);
  let shared = 0;
  for (const w of wa) if (wb.has(w)) shared++;
  const union = wa.size + wb.size - shared;
  return shared >= 6 && union > 0 && shared / union >= 0.72;
}

/** True when the last three long segments repeat the first of them and no file edit succeeded since. */
export function isNarrationLoop(msg: AssistantMessage): boolean {
  const long = msg.textSegments
    .map((s, index) => ({ index, norm: normaliseNarration(s.text) }))
    .filter((s) => s.norm.length >= 40);
  if (long.length < 3) return false;
  const last3 = long.slice(-3);
  const first = last3[0];
  if (!last3.every((s) => sameNarration(s.norm, first.norm))) return false;
  // Only edits after the first of the three segments count as progress.
  const firstActivity = msg.activities.find((a) => a.kind === 'text' && a.segmentIndex === first.index);
  const since = firstActivity ? firstActivity.seq : -1;
  const editedSince = msg.activities.some((a) => {
    if (a.kind !== 'tool' || a.seq < since) return false;
    const call = msg.toolCalls.find((c) => c.id === a.toolId);
    return !!call && call.success === true && EDITING_TOOLS.has(call.name.toLowerCase());
  });
  return !editedSince;
}
