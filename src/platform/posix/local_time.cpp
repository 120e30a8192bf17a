// Local time of the POSIX layer, following the TZ entry of the environment.
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/platform.h"

namespace {

// tzset reads the zone file again on every call, a look-up per file of a folder page; the zone
// is read again only where the TZ entry has changed since it was last read, as after the settings
// file. Only the thread that writes the page converts times.
void follow_time_zone() {
    static bool read = false;
    static bool had_tz = false;
    static std::string last_tz;
    const char* tz = std::getenv("TZ");
    if (read && had_tz == (tz != nullptr) && (!tz || last_tz == tz)) return;
    ::tzset();
    read = true;
    had_tz = tz != nullptr;
    last_tz = tz ? tz : "";
}

}  // namespace

bool local_time(std::int64_t seconds, local_tm& result) {
    follow_time_zone();
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm;
    if (!::localtime_r(&t, &tm)) return false;
    result = {tm.tm_year + 1900, tm.tm_mon, tm.tm_mday, tm.tm_hour,
              tm.tm_min,         tm.tm_sec, tm.tm_wday};
    return true;
}
