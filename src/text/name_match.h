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

// A text (a wildcard pattern of HIDE, or a name) as the units wildcard_match compares: one per
// character as search_key cuts them (a double-byte character, a reference "&#N;" to a character
// outside code page 932, any other byte), ASCII A-Z as a-z and no other folding. A pattern is
// made into units once, where the settings are read.
std::u32string wildcard_units(const std::string& text);
// Whether a name (cut into units as wildcard_units cuts it) matches a wildcard pattern (as
// wildcard_units): "*" stands for any run of
// characters, the empty one included, "?" for exactly one, every other character for itself. So
// "?" takes a double-byte character or a reference whole, and a pattern never matches from a
// second byte on.
bool wildcard_match(const std::u32string& pattern, const std::string& name);
