#!/usr/bin/env node
// Turns the built page (frontend/dist) into a C++ source and header: one Brotli stream per distinct
// file, an asset table of {path, content type, stream} and a lookup by path.
// Usage: node embed-assets.mjs <dist dir> <out dir>
// Node's own zlib writes the Brotli streams, so the build needs nothing beyond the Node that builds
// the page.
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
  '.woff2': 'font/woff2', '.woff': 'font/woff', '.ttf': 'font/ttf', '.wav': 'audio/wav',
  '.svg': 'image/svg+xml', '.png': 'image/png', '.json': 'application/json', '.wasm': 'application/wasm',
};

export function contentType(path) {
  const dot = path.lastIndexOf('.');
  return TYPES[dot >= 0 ? path.slice(dot).toLowerCase() : ''] ?? 'application/octet-stream';
}

function walk(dir, out = []) {
  for (const name of readdirSync(dir).sort()) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, out);
    else out.push(p);
  }
  return out;
}

function cString(s) {
  return '"' + Buffer.from(s, 'utf8').toString('hex').replace(/(..)/g, '\\x$1') + '"';
}

export function embed(distDir, outDir) {
  const files = walk(distDir);
  const streams = new Map(); // content hash -> index
  const blobs = [];
  const entries = [];
  for (const file of files) {
    const bytes = readFileSync(file);
    const hash = createHash('sha256').update(bytes).digest('hex');
    let index = streams.get(hash);
    if (index === undefined) {
      index = blobs.length;
      streams.set(hash, index);
      blobs.push(brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length } }));
    }
    const path = '/' + relative(distDir, file).split(sep).join('/');
    entries.push({ path, type: contentType(path), index, size: bytes.length });
  }
  mkdirSync(outDir, { recursive: true });
  const header = `// Generated from the built page; do not edit.
#pragma once
#include <cstddef>
#include <span>
#include <string_view>

namespace korvane::frontend_assets {

// One embedded file: its absolute path, content type and complete Brotli stream.
struct Asset {
    std::string_view path;
    std::string_view content_type;
    std::span<const unsigned char> brotli;
    std::size_t plain_size;
};

// Every embedded file, in no particular order.
std::span<const Asset> all();

// The asset whose path equals the request path ("/" and "" give "/index.html"); null when none.
const Asset* find(std::string_view path);

} // namespace korvane::frontend_assets
`;
  let src = `// Generated from the built page; do not edit.
#include "frontend_assets.hpp"

#include <algorithm>
#include <array>

namespace korvane::frontend_assets {
namespace {
`;
  blobs.forEach((b, i) => {
    src += `alignas(16) const unsigned char stream_${i}[${b.length}] = {`;
    src += Array.from(b, (x) => x).join(',');
    src += '};\n';
  });
  const sorted = [...entries].sort((a, b) => (Buffer.compare(Buffer.from(a.path), Buffer.from(b.path))));
  src += `const std::array<Asset, ${sorted.length}> assets = {{\n`;
  for (const e of sorted) {
    src += `    {${cString(e.path)}, ${cString(e.type)}, {stream_${e.index}, sizeof stream_${e.index}}, ${e.size}u},\n`;
  }
  src += `}};
} // namespace

std::span<const Asset> all() { return assets; }

const Asset* find(std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    // The table is sorted by path bytes at generation time.
    auto it = std::lower_bound(assets.begin(), assets.end(), path,
                               [](const Asset& a, std::string_view p) { return a.path < p; });
    return it != assets.end() && it->path == path ? &*it : nullptr;
}

} // namespace korvane::frontend_assets
`;
  writeFileSync(join(outDir, 'frontend_assets.hpp'), header);
  writeFileSync(join(outDir, 'frontend_assets.cpp'), src);
  return { files: entries.length, streams: blobs.length };
}

if (process.argv[1] && import.meta.url.endsWith(process.argv[1].split(sep).pop())) {
  const [distDir, outDir] = process.argv.slice(2);
  if (!distDir || !outDir) {
    console.error('usage: embed-assets.mjs <dist dir> <out dir>');
    process.exit(2);
  }
  const r = embed(distDir, outDir);
  console.log(`[embed-assets] ${r.files} files in ${r.streams} streams`);
}
