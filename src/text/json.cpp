// JSON text: strings from the program's text as UTF-8, times as ISO 8601.
#include "text/json.h"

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

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back (the civil
// calendar's 400-year cycle of 146,097 days).
void civil_from_days(std::int64_t days, std::int64_t& year, int& month, int& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t of_era = days - era * 146097;
    const std::int64_t year_of_era =
        (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    const std::int64_t day_of_year =
        of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    year = year_of_era + era * 400 + (month <= 2);
}

void digits(std::string& out, std::int64_t value, int width) {
    std::string text = std::to_string(value);
    if (static_cast<int>(text.size()) < width) out.append(width - text.size(), '0');
    out += text;
}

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
    digits(out, year, 4);
    out += '-';
    digits(out, month, 2);
    out += '-';
    digits(out, day, 2);
    out += 'T';
    digits(out, rest / 3600, 2);
    out += ':';
    digits(out, rest / 60 % 60, 2);
    out += ':';
    digits(out, rest % 60, 2);
    out += 'Z';
    return out;
}
