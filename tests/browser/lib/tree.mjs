// What the folder pages of the demo tree should show, worked out from the tree on disk.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { repo } from './server.mjs';
import { compareNames } from './sjis.mjs';

export const demo = join(repo, 'demo');
export const rootName = 'ようこそ　共有フォルダへ';
export const fileUrl = '/files';

const kinds = [
  ['text', ['.env', '.dat', '.log', '.js', '.sql', '.bat']],
  ['picture', ['.gif', '.jpg', '.jpeg', '.jpe', '.jfif', '.pjp']],
  ['document', ['.htm', '.html', '.shtml', '.plg', '.mocha', '.txt', '.text']],
  ['shortcut', ['.url']],
];

// The address a shortcut opens: from "http:" or "https:", whichever comes first (or else "ftp:"), to
// the end of the first line holding one.
export function shortcutAddress(path) {
  for (const raw of readFileSync(path, 'latin1').split('\n')) {
    const line = raw.trim();
    let at = line.search(/https?:/);
    if (at < 0) at = line.indexOf('ftp:');
    if (at >= 0) return line.slice(at);
  }
  return null;
}

export function kindOf(name, path) {
  const dot = name.lastIndexOf('.');
  if (dot < 0) return 'none';
  const ext = name.slice(dot).toLowerCase();
  for (const [kind, exts] of kinds) {
    if (!exts.includes(ext)) continue;
    if (kind === 'shortcut' && !shortcutAddress(path)) return 'none';
    return kind;
  }
  return 'other';
}

// How a click on the row's link opens it: the program's text window, the window TEMP_DISPLAY,
// a plain link, or the shortcut's address.
export const opens = { text: 'text', picture: 'window', document: 'window', shortcut: 'address', other: 'link', none: 'link' };

export function folderPath(components) {
  return components.map((c) => `\\${c}`).join('');
}

// Rows from top to bottom, names in Unicode; tree is the folder served (the demo tree unless given).
export function expectedRows(components, tree = demo) {
  const dir = join(tree, ...components);
  const entries = readdirSync(dir, { withFileTypes: true });
  const folders = entries.filter((e) => e.isDirectory()).map((e) => e.name).sort(compareNames);
  const files = entries.filter((e) => e.isFile()).map((e) => e.name).sort(compareNames);
  const depth = components.length;
  return [
    { kind: 'root', indent: 0, name: rootName },
    ...components.map((c, i) => ({ kind: 'path', indent: i + 1, name: c })),
    ...folders.map((name) => ({ kind: 'folder', indent: depth + 1, name })),
    ...files.map((name) => {
      const path = join(dir, name);
      const kind = kindOf(name, path);
      return {
        kind: 'file',
        indent: depth + 1,
        name: kind === 'shortcut' ? name.slice(0, -4) : name,
        file: name,
        fileKind: kind,
        opens: opens[kind],
        size: statSync(path).size,
      };
    }),
  ];
}
