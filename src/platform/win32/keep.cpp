// Windows keeps no listings between requests: a listing there brings every entry's facts with
// the folder read itself, and the change notifications report a file's size late.
#include "platform/platform.h"

void keep_enable(const environment&) {}

file_news watch_file(const std::string&, file_watch&) {
    return file_news::unknown;
}
