// Local time of the Win32 layer: the runtime's conversion, following TZ.
#include <ctime>

#include "platform/platform.h"
#include "platform/win32/internal.h"

bool local_time(std::int64_t seconds, local_tm& result) {
    // Each call reads TZ afresh, so that an entry set by the settings file or by the web server is
    // followed without relying on when the runtime first looked.
    _tzset();
    const __time64_t moment = seconds;
    std::tm tm{};
    if (_localtime64_s(&tm, &moment) != 0) return false;
    result.year = tm.tm_year + 1900;
    result.month = tm.tm_mon;
    result.day = tm.tm_mday;
    result.hour = tm.tm_hour;
    result.minute = tm.tm_min;
    result.second = tm.tm_sec;
    result.weekday = tm.tm_wday;
    return true;
}
