// Names made to break the folder page, and the trees the browser tests build of them.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// Each name tries to end the string, the attribute or the element it is written into; none may
// run. Names with characters no Windows name holds are left out of the Windows build's tree.
export const NAMES = [
  { name: "');window.__pwned=1;alert(1);('", windows: true },
  { name: "\\');window.__pwned=1;('", windows: false },
  { name: '<img src=x onerror="window.__pwned=1;alert(1)">', windows: false },
  { name: '<script>window.__pwned=1</script>'.replace(/\//g, ''), windows: false },
  { name: '" onmouseover="window.__pwned=1" x="', windows: false },
  { name: "it's %27 %5C %25 & &amp; &#39;", windows: true },
  { name: 'javascript:alert(1)', windows: false },
  { name: '表ソ能 予定', windows: true },
];

// A path holding ':', '"', '<' or '>' is refused, and a backslash in a name is a separator in the
// path, so a folder or text file of such a name does not open by its link.
export function opensByPath(name) {
  return !/[:"<>\\]/.test(name);
}

// Names whose addresses on the page lead to the web server: separators and steps that a browser
// would read in them, escapes, bytes that are no character of the page's code page, and names in
// UTF-8. Each is made as a picture, a document, another file and a file without extension.
export const ADDRESS_NAMES = [
  { name: Buffer.from('\\evil.example\\pic'), windows: false },
  { name: Buffer.from('..\\..\\x'), windows: false },
  { name: Buffer.from('%2e%2e%5C%2F'), windows: true },
  { name: Buffer.from('a?b#c'), windows: false },
  { name: Buffer.from([0x78, 0x82, 0x5c]), windows: false },
  { name: Buffer.from([0x78, 0x80, 0x5c]), windows: false },
  { name: Buffer.from('表ソ能 café'), windows: true },
];
export const ADDRESS_KINDS = ['.gif', '.txt', '.bin', ''];

// Into top: a text file "NAME.log" and a folder "dNAME" holding inside.log for each of names.
export function addNamedEntries(top, names) {
  for (const name of names) {
    writeFileSync(join(top, `${name}.log`), `TEXT ${name}`);
    mkdirSync(join(top, `d${name}`));
    writeFileSync(join(top, `d${name}`, 'inside.log'), 'INSIDE');
  }
}

// Into top: a file of each address name and kind, each with a text of its own; returns the texts.
export function addAddressFiles(top, windows) {
  const contents = [];
  ADDRESS_NAMES.filter((n) => !windows || n.windows).forEach((n, i) => {
    for (const kind of ADDRESS_KINDS) {
      const content = `FILE ${i}${kind}`;
      writeFileSync(Buffer.concat([Buffer.from(`${top}/`), n.name, Buffer.from(kind)]), content);
      contents.push(content);
    }
  });
  return contents;
}
