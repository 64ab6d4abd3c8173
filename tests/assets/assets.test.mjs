// The page's font and illustrations as committed: what they are, not only that they exist.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const ui = join(root, 'ui');

// Width and height from a WebP file's first chunk (lossy, lossless or extended).
function webpSize(bytes) {
  assert.equal(bytes.toString('latin1', 0, 4), 'RIFF');
  assert.equal(bytes.toString('latin1', 8, 12), 'WEBP');
  const chunk = bytes.toString('latin1', 12, 16);
  if (chunk === 'VP8 ') return [bytes.readUInt16LE(26) & 0x3fff, bytes.readUInt16LE(28) & 0x3fff];
  if (chunk === 'VP8L') {
    const b = bytes.readUInt32LE(21);
    return [(b & 0x3fff) + 1, ((b >> 14) & 0x3fff) + 1];
  }
  if (chunk === 'VP8X') return [bytes.readUIntLE(24, 3) + 1, bytes.readUIntLE(27, 3) + 1];
  throw new Error('unknown WebP chunk ' + chunk);
}

test('the illustrations are pictures of their sizes, each with its drawing', () => {
  for (const [name, width, height] of [['welcome', 960, 540], ['empty', 512, 512]]) {
    const bytes = readFileSync(join(ui, 'art', name + '.webp'));
    assert.deepEqual(webpSize(bytes), [width, height], name);
    assert.ok(bytes.length > 2000 && bytes.length < 100000, `${name}.webp is ${bytes.length} bytes`);
    const svg = readFileSync(join(ui, 'art', 'src', name + '.svg'), 'utf8');
    assert.match(svg, new RegExp(`<svg [^>]*width="${width}" height="${height}"`), name);
  }
});

test('the font is Recursive with the weight, MONO and CASL axes, its license beside it', () => {
  const script = `
import json, sys
from fontTools.ttLib import TTFont
f = TTFont(sys.argv[1])
print(json.dumps({"flavor": f.flavor, "family": f["name"].getDebugName(1),
  "axes": [[a.axisTag, a.minValue, a.defaultValue, a.maxValue] for a in f["fvar"].axes],
  "chars": sorted(f.getBestCmap())}))`;
  const font = JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, join(ui, 'fonts', 'recursive-latin.woff2')],
    { encoding: 'utf8' }));
  assert.equal(font.flavor, 'woff2');
  assert.equal(font.family, 'Recursive');
  assert.deepEqual(font.axes, [['MONO', 0, 0, 1], ['CASL', 0, 0, 1], ['wght', 300, 300, 1000]]);
  // Latin text and the punctuation the page's own texts use.
  for (const c of 'Az09…—’·') assert.ok(font.chars.includes(c.codePointAt(0)), `no glyph for ${c}`);

  const license = join(ui, 'fonts', 'OFL.txt');
  assert.ok(existsSync(license));
  assert.match(readFileSync(license, 'utf8'), /SIL OPEN FONT LICENSE Version 1\.1/);
});
