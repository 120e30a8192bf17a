// JSON text: strings from the program's text as UTF-8, times as ISO 8601.
#include "text/json.h"

#include "text/calendar.h"
#include "text/sjis.h"

namespace {

void append_escaped(std::string& out, std::uint32_t c) {
    static const char hex[] = "0123456789abcdef";
    if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x2028 || c == 0x2029) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
    } else {
        append_utf8(out, c);
    }
}

constexpr std::uint32_t replacement_character = 0xFFFD;

// The years a four-digit year holds: 0001-01-01 and 9999-12-31 23:59:59, in seconds since 1970.
constexpr std::int64_t first_iso_moment = -62135596800;
constexpr std::int64_t last_iso_moment = 253402300799;
constexpr std::int64_t seconds_per_day = 86400;

}  // namespace

std::string json_string(const std::u32string& characters) {
    std::string out = "\"";
    out.reserve(characters.size() + 2);
    for (const char32_t c : characters) append_escaped(out, c);
    return out + '"';
}

std::string json_string(const std::string& program_text) {
    std::string out = "\"";
    std::size_t at = 0;
    while (at < program_text.size()) {
        std::uint32_t c = 0;
        std::size_t length = decode_cp932(program_text, at, c);
        if (program_text[at] == '&') {
            std::uint32_t n = 0;
            if (const std::size_t reference = decimal_reference(program_text, at, n);
                reference != 0 && outside_cp932(n)) {
                c = n;
                length = reference;
            }
        }
        if (length == 0) {
            c = replacement_character;
            length = 1;
        }
        append_escaped(out, c);
        at += length;
    }
    return out + "\"";
}

std::string iso_utc_time(std::int64_t seconds) {
    if (seconds < first_iso_moment || seconds > last_iso_moment) return {};
    std::int64_t days = seconds / seconds_per_day, rest = seconds % seconds_per_day;
    if (rest < 0) {
        rest += seconds_per_day;
        --days;
    }
    std::int64_t year;
    int month, day;
    civil_from_days(days, year, month, day);
    std::string out;
    append_digits(out, year, 4);
    out += '-';
    append_digits(out, month, 2);
    out += '-';
    append_digits(out, day, 2);
    out += 'T';
    append_digits(out, rest / 3600, 2);
    out += ':';
    append_digits(out, rest / 60 % 60, 2);
    out += ':';
    append_digits(out, rest % 60, 2);
    out += 'Z';
    return out;
}
