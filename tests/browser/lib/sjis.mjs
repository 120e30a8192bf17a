// Shift-JIS (code page 932) encoding and the program's name order, as oracles for what the pages show.

const decoder = new TextDecoder('shift_jis');
let table = null;

// The encoder is the inverse of the platform's decoder, so both agree on every character.
function encoderTable() {
  if (table) return table;
  table = new Map();
  const leads = [];
  for (let b = 0x81; b <= 0x9f; b++) leads.push(b);
  for (let b = 0xe0; b <= 0xfc; b++) leads.push(b);
  for (const lead of leads) {
    for (let trail = 0x40; trail <= 0xfc; trail++) {
      if (trail === 0x7f) continue;
      const ch = decoder.decode(Uint8Array.of(lead, trail));
      if (ch.length === 1 && ch !== '\ufffd' && !table.has(ch)) table.set(ch, [lead, trail]);
    }
  }
  for (let b = 0xa1; b <= 0xdf; b++) table.set(decoder.decode(Uint8Array.of(b)), [b]);
  return table;
}

// A name as the program holds it: Shift-JIS, with a character that has no Shift-JIS form (é, ¥, an
// emoji) as its decimal reference "&#N;".
export function toSjis(text) {
  const t = encoderTable();
  const out = [];
  for (const ch of text) {
    const code = ch.codePointAt(0);
    if (code < 0x80) out.push(code);
    else if (t.has(ch)) out.push(...t.get(ch));
    else out.push(...Buffer.from(`&#${code};`, 'ascii'));
  }
  return Buffer.from(out);
}

// Whether the name is held in bytes above 0x7F, which a page read in another charset shows wrongly.
export function needsShiftJis(text) {
  return toSjis(text).some((b) => b >= 0x80);
}

// What a browser shows for a name written as Shift-JIS bytes into a page it decodes as charset: a
// reference shows its character whatever the charset.
export function asShownIn(text, charset) {
  const t = encoderTable();
  const decoder = new TextDecoder(charset);
  let shown = '';
  let run = '';
  for (const ch of text) {
    if (ch.codePointAt(0) < 0x80 || t.has(ch)) {
      run += ch;
      continue;
    }
    shown += decoder.decode(toSjis(run)) + ch;
    run = '';
  }
  return shown + decoder.decode(toSjis(run));
}

// Byte order of the Shift-JIS names with ASCII letters folded to lower case.
export function compareNames(a, b) {
  const x = toSjis(a);
  const y = toSjis(b);
  const fold = (c) => (c >= 0x41 && c <= 0x5a ? c + 0x20 : c);
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const d = fold(x[i]) - fold(y[i]);
    if (d) return d;
  }
  return x.length - y.length;
}
