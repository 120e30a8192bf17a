// JSON text: strings from the program's text as UTF-8, times as ISO 8601.
#pragma once

#include <cstdint>
#include <string>

// A JSON string, quotes included, of a text in the program's text (code page 932, "&#N;" for a
// character outside it), in UTF-8: each character as itself, a reference to a character outside
// code page 932 as that character, a byte that is no character of the code page as U+FFFD; then
// " and \ after a backslash, the control characters below U+0020 and U+2028, U+2029 (which end a
// line of a script that embeds the text) as \uXXXX.
std::string json_string(const std::string& program_text);
// A JSON string of characters (a note's text), escaped as json_string escapes them.
std::string json_string(const std::u32string& characters);

// A moment as "2021-03-04T20:06:07Z", in UTC, for every moment of the years 0001 to 9999; empty
// outside them.
std::string iso_utc_time(std::int64_t seconds);
