// Code page 932 character by character, UTF-8, and the decimal references of names.
#include <cstdint>
#include <string>

#include "text/sjis.h"

namespace {

#include "cp932_table.inc"

// The row of a lead byte in the decoding table: 0x81-0x9F, then 0xE0-0xFC.
int lead_row(unsigned char lead) {
    if (!is_cp932_lead(lead)) return -1;
    return lead <= 0x9F ? lead - 0x81 : lead - 0xE0 + 31;
}

std::uint16_t form_of(std::uint32_t character) {
    if (character > 0xFFFF) return 0;
    return cp932_encode_block[cp932_encode_page[character >> 8]][character & 0xFF];
}

}  // namespace

bool cp932_holds(std::uint32_t character) {
    return character == 0 || form_of(character) != 0;
}

bool append_cp932(std::string& text, std::uint32_t character) {
    if (character == 0) {
        text += '\0';
        return true;
    }
    const std::uint16_t form = form_of(character);
    if (form == 0) return false;
    if (form >= 0x100) text += static_cast<char>(form >> 8);
    text += static_cast<char>(form & 0xFF);
    return true;
}

std::size_t decode_cp932(const std::string& text, std::size_t at, std::uint32_t& character) {
    const unsigned char first = static_cast<unsigned char>(text[at]);
    if (first < 0x80) {
        character = first;
        return 1;
    }
    if (first >= 0xA1 && first <= 0xDF) {
        character = 0xFF61 + (first - 0xA1);  // half-width katakana
        return 1;
    }
    const int row = lead_row(first);
    if (row < 0 || at + 1 >= text.size()) return 0;
    const std::uint16_t decoded =
        cp932_decode_double[row][static_cast<unsigned char>(text[at + 1])];
    if (decoded == 0) return 0;
    character = decoded;
    return 2;
}

std::size_t decode_utf8(const std::string& text, std::size_t at, std::uint32_t& character) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
    const std::size_t left = text.size() - at;
    const unsigned char c = p[0];
    if (c < 0x80) {
        character = c;
        return 1;
    }
    std::size_t length;
    std::uint32_t min;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        min = 0x80;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        min = 0x800;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        min = 0x10000;
        cp = c & 0x07;
    } else
        return 0;
    if (left < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    character = cp;
    return length;
}

void append_utf8(std::string& text, std::uint32_t c) {
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::size_t decimal_reference(const std::string& text, std::size_t at, std::uint32_t& n) {
    if (at + 3 >= text.size() || text[at] != '&' || text[at + 1] != '#') return 0;
    std::size_t i = at + 2;
    if (text[i] < '1' || text[i] > '9') return 0;
    std::uint32_t value = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (++digits > 7) return 0;
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
        ++i;
    }
    if (i >= text.size() || text[i] != ';') return 0;
    n = value;
    return i + 1 - at;
}

void append_reference(std::string& text, std::uint32_t character) {
    text += "&#";
    text += std::to_string(character);
    text += ';';
}

bool outside_cp932(std::uint32_t n) {
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    return !cp932_holds(n);
}

bool shows_as_reference(std::uint32_t n) {
    if (!outside_cp932(n)) return false;
    if (n < 0x20 || (n >= 0x7F && n <= 0x9F)) return false;
    if (n == 0x2028 || n == 0x2029 || n == 0xFEFF) return false;
    if ((n >= 0xFDD0 && n <= 0xFDEF) || (n & 0xFFFE) == 0xFFFE) return false;
    return true;
}

bool is_utf8(const std::string& text) {
    std::uint32_t character;
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const std::size_t length = decode_utf8(text, at, character);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string program_text_of_utf8(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    std::uint32_t character;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = decode_utf8(text, at, character);
        if (length == 0) {
            result += text[at++];  // not reached for well-formed text
            continue;
        }
        if (!append_cp932(result, character)) append_reference(result, character);
        at += length;
    }
    return result;
}
