// HTTP dates (RFC 9110's IMF-fixdate), for the Last-Modified and If-Modified-Since of a reply
// that browsers keep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// "Thu, 04 Mar 2021 20:06:07 GMT" for every moment of the years 1970 to 9999; empty outside
// them.
std::string http_date(std::int64_t seconds);
// The moment of an IMF-fixdate; none for any other text (the obsolete forms included: a cache
// that cannot read the date revalidates by the ETag or fetches again).
std::optional<std::int64_t> parse_http_date(std::string_view text);
