// Matching of names against a search text, with the foldings a Japanese user takes as alike.
#pragma once

#include <string>

// A text as a string of units, one per character, folded so that alike characters are the same
// unit. The foldings, and no others:
// - ASCII A-Z as a-z;
// - full-width Latin letters (0x8260-0x8279, 0x8281-0x829A) as ASCII a-z, full-width digits
//   (0x824F-0x8258) as ASCII 0-9;
// - half-width katakana (0xA1-0xDF) as their full-width forms, a half-width voiced or
//   semi-voiced sound mark (0xDE, 0xDF) after the letter that takes it as the one full-width
//   letter (0xB6 0xDE, "ka" and the mark, as 0x834B); otherwise the marks as 0x814A, 0x814B.
// A double-byte character is one unit, so a search never matches from a second byte on; a
// reference "&#N;" to a character outside code page 932 is one unit as well.
std::u32string search_key(const std::string& program_text);

// Whether the key of a name holds the key of a search text (an empty text matches nothing).
bool name_holds(const std::u32string& name_key, const std::u32string& text_key);

// Whether a name matches a wildcard pattern (HIDE): "*" stands for any run of characters, the
// empty one included, "?" for exactly one, every other character for itself with ASCII A-Z taken
// as a-z (no other folding). Characters are cut as search_key cuts them, so "?" takes a
// double-byte character or a reference "&#N;" whole, and a pattern never matches from a second
// byte on.
bool wildcard_match(const std::string& pattern, const std::string& name);
