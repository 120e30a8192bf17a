// Decimal numbers as settings and the program's own variables write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The value of a text of decimal digits alone: none for an empty text or one that holds any other
// byte (a blank, a sign, a point, a letter); a value past the largest 64-bit number is that
// number, never a wrapped one, so that a caller's range check refuses it.
std::optional<std::uint64_t> parse_decimal(std::string_view text);
