// A folder's note: its bytes read as characters, and those characters as the text of a page.
#pragma once

#include <string>

// The characters of a note's bytes. They are UTF-8 where they begin with the UTF-8 byte-order
// mark (dropped), or where they hold bytes of 0x80 and more and all of them are well-formed
// UTF-8, as the settings file is read; else Shift-JIS (code page 932). Where the bytes were cut
// short (cut), a character that the cut split at their end is dropped first, so that a cut does
// not turn UTF-8 into Shift-JIS. A byte that is no character of its encoding is U+FFFD. Line ends
// (CR LF, CR, LF) are LF; NUL and the other control characters but tab and line feed (C0, DEL,
// C1) are dropped, so that nothing in the text acts on the page.
std::u32string note_characters(const std::string& bytes, bool cut);

// HTML text of a note's characters for a page read as Shift_JIS: each character in code page
// 932, or as its reference "&#N;" where it has none there (U+FFFD for one that no reference may
// carry: shows_as_reference); & < > " as character references (so that "&#0;" in a note is the
// text "&#0;"); line feeds and blanks as they are, for a block that keeps them. An http: or
// https: address ("http://" or "https://", any ASCII case, after no ASCII letter or digit, then
// at least one of the ASCII characters an address holds, without the closing punctuation
// . , ; : ! ? ' and a ")" that no "(" before it opens) is a link that opens in TEMP_DISPLAY and
// tells the page it opens nothing of this one:
// <A HREF="address" REL="noopener noreferrer" TARGET="TEMP_DISPLAY">address</A>. Nothing else
// is a link.
std::string note_html(const std::u32string& characters);
