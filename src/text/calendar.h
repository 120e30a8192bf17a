// The civil calendar of the times the program writes (JSON's ISO 8601, HTTP's dates): days since
// 1970-01-01 of a date of the proleptic Gregorian calendar and back, and fixed-width digits.
#pragma once

#include <cstdint>
#include <string>

// Days since 1970-01-01 of a civil date, and back, by the calendar's 400-year cycle of 146,097
// days (Howard Hinnant's algorithms): exact for every year a 64-bit count of days holds.
inline std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + of_era - 719468;
}

inline void civil_from_days(std::int64_t days, std::int64_t& year, int& month, int& day) {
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

// A value of 0 or more in at least width digits, zeros before it.
inline void append_digits(std::string& out, std::int64_t value, int width) {
    const std::string text = std::to_string(value);
    if (static_cast<int>(text.size()) < width) out.append(width - text.size(), '0');
    out += text;
}
