// Windows keeps no listings between requests: a listing there brings every entry's facts with
// the folder read itself, and the change notifications report a file's size late.
#include "platform/platform.h"

void keep_enable(const environment&) {}

bool listings_kept() {
    return false;
}

file_news watch_file(const std::string&, file_watch&) {
    return file_news::unknown;
}

void keep_record_start() {}

std::optional<keep_proof> keep_record_end() {
    return std::nullopt;
}

bool keep_vouches(const keep_proof&) {
    return false;
}

void after_resident_request() {}
