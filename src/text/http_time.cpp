// HTTP dates: IMF-fixdate written and read.
#include "text/http_time.h"

#include "text/calendar.h"

#include <cstring>

namespace {

constexpr std::int64_t seconds_per_day = 86400;
constexpr std::int64_t last_moment = 253402300799;     // 9999-12-31 23:59:59
constexpr char day_names[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
constexpr char month_names[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

// The number of exactly width digits at text[at]; -1 where they are not all digits.
int number_at(std::string_view text, std::size_t at, int width) {
    int value = 0;
    for (int i = 0; i < width; ++i) {
        const char c = text[at + static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::string http_date(std::int64_t seconds) {
    if (seconds < 0 || seconds > last_moment) return {};
    const std::int64_t days = seconds / seconds_per_day, rest = seconds % seconds_per_day;
    std::int64_t year;
    int month, day;
    civil_from_days(days, year, month, day);
    std::string out(day_names + 3 * (days % 7), 3);
    out += ", ";
    append_digits(out, day, 2);
    out += ' ';
    out.append(month_names + 3 * (month - 1), 3);
    out += ' ';
    append_digits(out, year, 4);
    out += ' ';
    append_digits(out, rest / 3600, 2);
    out += ':';
    append_digits(out, rest / 60 % 60, 2);
    out += ':';
    append_digits(out, rest % 60, 2);
    out += " GMT";
    return out;
}

// "Www, DD Mmm YYYY hh:mm:ss GMT": 29 bytes, each field at its place.
std::optional<std::int64_t> parse_http_date(std::string_view t) {
    if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' ||
        t[19] != ':' || t[22] != ':' || t.substr(25) != " GMT")
        return std::nullopt;
    const char* month_at = std::strstr(month_names, std::string(t.substr(8, 3)).c_str());
    const int day = number_at(t, 5, 2), year = number_at(t, 12, 4);
    const int hour = number_at(t, 17, 2), minute = number_at(t, 20, 2),
              second = number_at(t, 23, 2);
    if (!month_at || (month_at - month_names) % 3 != 0 || day < 1 || day > 31 || year < 1970 ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60)
        return std::nullopt;
    const int month = static_cast<int>((month_at - month_names) / 3) + 1;
    return days_from_civil(year, month, day) * seconds_per_day + hour * 3600 + minute * 60 + second;
}
