// Readers of event payload keys: snake case first, then camel case; a value of the wrong type counts
// as absent.

function camel(key: string): string {
  return key.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());
}

export function num(p: Record<string, unknown> | null | undefined, key: string): number | undefined {
  if (!p) return undefined;
  for (const k of [key, camel(key)]) {
    const v = p[k];
    if (typeof v === 'number' && Number.isFinite(v)) return v;
  }
  return undefined;
}

export function str(p: Record<string, unknown> | null | undefined, key: string): string | undefined {
  if (!p) return undefined;
  for (const k of [key, camel(key)]) {
    const v = p[k];
    if (typeof v === 'string') return v;
  }
  return undefined;
}

export function obj(v: unknown): Record<string, unknown> | undefined {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : undefined;
}
