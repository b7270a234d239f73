import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { brotliDecompressSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
// @ts-expect-error plain ES module without types
import { contentType, embed } from './embed-assets.mjs';

describe('asset embedding', () => {
  it('shares one stream between identical files and decodes back to the bytes', () => {
    const dist = mkdtempSync(join(tmpdir(), 'dist-'));
    const out = mkdtempSync(join(tmpdir(), 'out-'));
    mkdirSync(join(dist, 'assets'));
    writeFileSync(join(dist, 'index.html'), '<!doctype html><title>Korvane</title>');
    writeFileSync(join(dist, 'assets', 'a-1.js'), 'export const x = "界面";');
    writeFileSync(join(dist, 'assets', 'a-2.js'), 'export const x = "界面";');
    expect(embed(dist, out)).toEqual({ files: 3, streams: 2 });
    const src = readFileSync(join(out, 'frontend_assets.cpp'), 'utf8');
    const first = /stream_0\[\d+\] = \{([\d,]+)\}/.exec(src)!;
    const decoded = brotliDecompressSync(Buffer.from(first[1].split(',').map(Number))).toString();
    expect(['<!doctype html><title>Korvane</title>', 'export const x = "界面";']).toContain(decoded);
    // The generated source compiles and answers lookups, "/" included.
    writeFileSync(
      join(out, 'main.cpp'),
      `#include "frontend_assets.hpp"
#include <cstdio>
#include <string>
int main() {
  using namespace korvane::frontend_assets;
  auto* root = find("/"); auto* a = find("/assets/a-1.js"); auto* b = find("/assets/a-2.js");
  std::printf("%s %s %d %d", std::string(root->content_type).c_str(), std::string(a->content_type).c_str(),
              a->brotli.data() == b->brotli.data(), find("/missing") == nullptr);
}`,
    );
    execFileSync('g++', ['-std=c++23', '-O0', join(out, 'main.cpp'), join(out, 'frontend_assets.cpp'), '-I', out, '-o', join(out, 'probe')]);
    expect(execFileSync(join(out, 'probe')).toString()).toBe('text/html text/javascript 1 1');
  });

  it.each([
    ['/index.html', 'text/html'],
    ['/assets/x.js', 'text/javascript'],
    ['/assets/x.woff2', 'font/woff2'],
    ['/assets/approval-1.wav', 'audio/wav'],
    ['/assets/icons.svg', 'image/svg+xml'],
  ])('%s is served as %s', (p, t) => expect(contentType(p)).toBe(t));
});
