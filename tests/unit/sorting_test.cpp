// Unit tests of the folder page's orders: the SORT field and the sorting of a scan.
#include <gtest/gtest.h>

#include "reply/reply.h"

namespace {

TEST(SortField, ReadAndWrittenBack) {
    struct {
        std::string field;
        sort_key key;
        bool reversed;
        std::string written;  // what the page posts for the order read
    } cases[] = {
        {"", sort_key::name, false, ""},          {"name", sort_key::name, false, ""},
        {"-name", sort_key::name, true, "-name"}, {"date", sort_key::date, false, "date"},
        {"-date", sort_key::date, true, "-date"}, {"size", sort_key::size, false, "size"},
        {"-size", sort_key::size, true, "-size"}, {"Size", sort_key::size, false, "size"},
        {"-DATE", sort_key::date, true, "-date"}, {"ｓｉｚｅ", sort_key::name, false, ""},
        {"--size", sort_key::name, false, ""},    {"-", sort_key::name, false, ""},
        {"size ", sort_key::name, false, ""},     {"x", sort_key::name, false, ""},
    };
    for (const auto& c : cases) {
        const sort_order order = parse_sort(c.field);
        EXPECT_EQ(order.key, c.key) << c.field;
        EXPECT_EQ(order.reversed, c.reversed) << c.field;
        EXPECT_EQ(sort_field(order), c.written) << c.field;
    }
}

std::vector<std::string> names_of(const std::vector<folder_entry>& folders,
                                  const std::vector<file_entry>& files) {
    std::vector<std::string> names;
    for (const auto& f : folders) names.push_back(f.name);
    for (const auto& f : files) names.push_back(f.name);
    return names;
}

// The scan's name order goes in; ties of each key keep it in both directions. Sizes above 2^32
// and 2^63 compare as whole numbers, an entry without a time comes first as the oldest.
TEST(SortEntries, EachKeyBothWays) {
    const auto scanned = [](std::vector<folder_entry>& folders, std::vector<file_entry>& files) {
        folders.clear();
        files.clear();
        folders.push_back({"f1", true, 50});
        folders.push_back({"f2", false, 0});
        folders.push_back({"f3", true, 40});
        const struct {
            const char* name;
            bool has_time;
            std::int64_t time;
            std::uint64_t size;
        } made[] = {
            {"a", true, 30, (1ull << 32) + 1},
            {"b", true, 10, 1ull << 63},
            {"c", false, 0, 5},
            {"d", true, 30, 5},
            {"e", true, -5, 4294967295ull},
        };
        for (const auto& m : made) {
            file_entry e;
            e.name = m.name;
            e.has_time = m.has_time;
            e.write_time = m.time;
            e.size = m.size;
            files.push_back(std::move(e));
        }
    };
    struct {
        std::string field;
        std::vector<std::string> names;
    } cases[] = {
        {"", {"f1", "f2", "f3", "a", "b", "c", "d", "e"}},
        {"-name", {"f3", "f2", "f1", "e", "d", "c", "b", "a"}},
        {"date", {"f2", "f3", "f1", "c", "e", "b", "a", "d"}},
        {"-date", {"f1", "f3", "f2", "a", "d", "b", "e", "c"}},
        {"size", {"f1", "f2", "f3", "c", "d", "e", "a", "b"}},
        {"-size", {"f3", "f2", "f1", "b", "a", "e", "c", "d"}},
    };
    for (const auto& c : cases) {
        std::vector<folder_entry> folders;
        std::vector<file_entry> files;
        scanned(folders, files);
        sort_entries(parse_sort(c.field), folders, files);
        EXPECT_EQ(names_of(folders, files), c.names) << c.field;
    }
}

}  // namespace
