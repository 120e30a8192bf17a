// Unit tests of the name order and the date text of the directory scan.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/listing_shared.h"
#include "platform/platform.h"
#include "reply/reply.h"
#include "text/ascii.h"

namespace {

TEST(CompareNames, CaseFoldedBytes) {
    struct {
        std::string a, b;
        int sign;
    } cases[] = {
        {"_x", "A", -1},
        {"A", "a", 0},
        {"A", "A0", -1},
        {"A0", "a1", -1},
        {"a1", "b", -1},
        {"\x83\x41", "\x83\x61", 0},  // folded although a second byte
        {"\x83\x41", "\x82\xA0", 1},  // unsigned bytes
        {"", "", 0},
        {"Z", "[", 1},  // Z folds to z (0x7A), above [ (0x5B)
    };
    for (const auto& c : cases) {
        int r = compare_names(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

// Names that compare alike keep the order the file system gave them where that order means
// something (Windows), and go by bytes where it does not (POSIX).
TEST(NameOrder, TiesAsListedOrByBytes) {
    const std::vector<std::string> names = {"b", "\x83\x61", "_x", "A", "\x83\x41", "a1", "A0"};
    auto ordered = [&](name_ties ties) {
        std::vector<std::string> result;
        for (std::uint32_t i : name_order(names, ties)) result.push_back(names[i]);
        return result;
    };
    EXPECT_EQ(ordered(name_ties::as_listed),
              (std::vector<std::string>{"_x", "A", "A0", "a1", "b", "\x83\x61", "\x83\x41"}));
    EXPECT_EQ(ordered(name_ties::in_byte_order),
              (std::vector<std::string>{"_x", "A", "A0", "a1", "b", "\x83\x41", "\x83\x61"}));
}

// The order by bytes compares eight bytes at a time, and further only among names alike so far; it
// must still be the order of whole names, whatever their lengths and bytes.
TEST(NameOrder, ByBytesWhateverTheSharedStart) {
    const std::vector<std::vector<std::string>> folders = {
        {},
        {"only"},
        {"IMG_0002.JPG", "IMG_0001.JPG", "IMG_0010.JPG", "IMG_0001.JPG"},
        {"same", "same", "same"},
        {"ab", "a", "abc", "", "abcdefghij", "abcdefghi", "abcdefgh", "abcdefgi"},
        {"abcdefgh", "abcdefghi", "abcdefgh", "abcdefgh\x01", "abcdefg"},
        // Alike but for case, so their place among themselves is by bytes alone.
        {"abcdefgh", "abcdefgh\x83\x61", "abcdefgh\x83\x41"},
        {"report-2023-01-final.pdf", "report-2023-01-draft.pdf", "report-2023-01.pdf",
         "report-2023-01-final.pdf.bak"},
        {"xÿ", "x", "x@", "x", "x"},
        {"ABCDE", "ABCDD", "ABCD"},
    };
    for (const auto& names : folders) {
        std::vector<std::uint32_t> expected(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) expected[i] = static_cast<std::uint32_t>(i);
        std::stable_sort(expected.begin(), expected.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; });
        // For these names the order by bytes is already the program's order, and comes back.
        EXPECT_EQ(name_order(names, name_ties::in_byte_order), expected)
            << (names.empty() ? "(none)" : names[0]);
    }
}

TEST(DateText, FieldsAndZone) {
    use_time_zone({{{"TZ", "JST-9"}}});
    EXPECT_EQ(date_text(true, 0), "Thu Jan 01 09:00:00 1970\n");
    EXPECT_EQ(date_text(true, 1357063445), "Wed Jan 02 03:04:05 2013\n");
    use_time_zone({{{"TZ", "UTC0"}}});
    EXPECT_EQ(date_text(true, 1357063445), "Tue Jan 01 18:04:05 2013\n");
    EXPECT_EQ(date_text(true, 4102444799), "Thu Dec 31 23:59:59 2099\n");
    for (auto [has, t] : {std::pair{false, std::int64_t{5}}, {true, -1}, {true, INT64_MAX}})
        EXPECT_EQ(date_text(has, t), "--- --- -- --:--:-- ----\n") << t;
    EXPECT_EQ(date_text(true, 1).size(), 25u);
}

}  // namespace
