// Decimal numbers of settings: digits alone, and what junk and overflow give.
#include "text/decimal.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(Decimal, DigitsAloneAndTheLargestValue) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"007", 7},
        {"3600", 3600},
        {"18446744073709551615", most},
        {"18446744073709551616", most},  // past it: the largest, never wrapped to 0
        {"99999999999999999999999999", most},
        {"", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {"5s", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"\xEF\xBC\x95", std::nullopt},  // a full-width digit
    };
    for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << c.text;
}

}  // namespace
