// Reads the keys a tool row needs (file name, edited text) out of argument JSON that may still be
// streaming or cut off. The scanner walks the text once and keeps the top-level string values it has
// seen so far; an unfinished string yields what has arrived of it.

export const SCANNED_KEYS = [
  'path', 'file_path', 'filePath', 'relative_path', 'relativePath',
  'content', 'old_string', 'new_string', 'patch', 'diff', 'input',
] as const;

const WANTED = new Set<string>(SCANNED_KEYS);
const ESCAPES: Record<string, string> = { '"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' };

/** Incremental scanner: feed it the growing argument text; it resumes where it stopped. */
export class PartialArgsScanner {
  readonly values: Record<string, string> = {};
  private consumed = 0;
  private depth = 0;
  private inString = false;
  private buf = '';
  private isKey = false;
  private expectKey = false;
  private lastKey: string | null = null;
  private valueKey: string | null = null;
  private escape = false;
  private unicode = '';

  feed(text: string): Record<string, string> {
    if (text.length < this.consumed || !text.startsWith(this.prefixSeen)) this.reset();
    for (let i = this.consumed; i < text.length; i++) this.step(text[i]);
    this.consumed = text.length;
    this.prefixSeen = text;
    if (this.inString && this.valueKey) this.values[this.valueKey] = this.buf;
    return this.values;
  }

  private prefixSeen = '';

  private reset(): void {
    for (const k of Object.keys(this.values)) delete this.values[k];
    this.consumed = 0;
    this.depth = 0;
    this.inString = false;
    this.buf = '';
    this.isKey = false;
    this.expectKey = false;
    this.lastKey = null;
    this.valueKey = null;
    this.escape = false;
    this.unicode = '';
    this.prefixSeen = '';
  }

  private step(ch: string): void {
    if (this.inString) {
      if (this.unicode) {
        this.unicode += ch;
        if (this.unicode.length === 5) {
          const code = parseInt(this.unicode.slice(1), 16);
          if (!Number.isNaN(code)) this.buf += String.fromCharCode(code);
          this.unicode = '';
        }
        return;
      }
      if (this.escape) {
        this.escape = false;
        if (ch === 'u') this.unicode = 'u';
        else this.buf += ESCAPES[ch] ?? ch;
        return;
      }
      if (ch === '\\') {
        this.escape = true;
        return;
      }
      if (ch === '"') {
        this.inString = false;
        if (this.isKey) this.lastKey = this.buf;
        else if (this.valueKey) this.values[this.valueKey] = this.buf;
        this.valueKey = null;
        return;
      }
      this.buf += ch;
      return;
    }
    switch (ch) {
      case '{':
      case '[':
        this.depth++;
        this.expectKey = ch === '{';
        return;
      case '}':
      case ']':
        this.depth--;
        return;
      case ',':
        this.expectKey = true;
        return;
      case ':':
        this.expectKey = false;
        return;
      case '"':
        this.inString = true;
        this.buf = '';
        this.isKey = this.expectKey && this.depth === 1;
        this.valueKey = !this.isKey && this.depth === 1 && this.lastKey && WANTED.has(this.lastKey) ? this.lastKey : null;
        if (!this.isKey) this.expectKey = false;
        return;
      default:
    }
  }
}

const MAX_SCANNERS = 128;
const scanners = new Map<string, PartialArgsScanner>();

/** The scanner of one call, kept across streaming updates; the oldest leaves beyond 128. */
export function scanArgs(callId: string, text: string): Record<string, string> {
  let s = scanners.get(callId);
  if (s) scanners.delete(callId);
  else s = new PartialArgsScanner();
  scanners.set(callId, s);
  while (scanners.size > MAX_SCANNERS) scanners.delete(scanners.keys().next().value as string);
  return s.feed(text);
}

export function scannerCount(): number {
  return scanners.size;
}
