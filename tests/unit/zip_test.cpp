// Unit tests of the folder download's zip format: entry names, and the writer's archive read
// back field by field, ZIP64 included, over a source that needs no file on disk.
#include "text/zip.h"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(ZipComponent, SafeFormsAndNamesLeftOut) {
    struct {
        std::string program_name;
        bool kept;
        std::string utf8, cp932;
        bool changed;
    } cases[] = {
        {"plain.txt", true, "plain.txt", "plain.txt", false},
        // 表 ends in 0x5C: a character, no separator.
        {"\x95\x5C.txt", true, "\xE8\xA1\xA8.txt", "\x95\x5C.txt", false},
        // A character outside code page 932 arrives as a reference; in code page 932 it is "_".
        {"a&#128512;b", true,
         "a\xF0\x9F\x98\x80"
         "b",
         "a_b", false},
        // A reference to a character inside the code page is ordinary text.
        {"&#65;", true, "&#65;", "&#65;", false},
        // A drive letter or an NTFS stream name: the full-width colon.
        {"C:x", true, "C\xEF\xBC\x9Ax", "C\x81\x46x", true},
        // A byte that is no character of the code page.
        {"a\x80z", true, "a\xEF\xBF\xBDz", "a_z", false},
        // What a Windows name cannot hold: the full-width forms, as for the colon.
        {"a<b>c\"d|e?f*g", true,
         "a\xEF\xBC\x9C" "b\xEF\xBC\x9E" "c\xEF\xBC\x82" "d\xEF\xBD\x9C" "e\xEF\xBC\x9F"
         "f\xEF\xBC\x8Ag",
         "a\x81\x83" "b\x81\x84" "c\xFA\x57" "d\x81\x62" "e\x81\x48" "f\x81\x96" "g", true},
        // Controls as their marks: no escape sequence runs when the archive is listed.
        {"\x1B[31mred\rx\ny\tz\x01\x7F", true,
         "\xE2\x90\x9B[31mred\xE2\x90\x8Dx\xE2\x90\x8Ay\xE2\x90\x89z\xE2\x90\x81\xE2\x90\xA1",
         "_[31mred_x_y_z__", true},
        {"a&#155;b", true, "a\xEF\xBF\xBD" "b", "a_b", true},
        // Device names, with any extension and blanks before it, get a prefix; lookalikes not.
        {"CON", true, "_CON", "_CON", true},
        {"nul.txt", true, "_nul.txt", "_nul.txt", true},
        {"Com1.tar.gz", true, "_Com1.tar.gz", "_Com1.tar.gz", true},
        {"lpt9 .log", true, "_lpt9 .log", "_lpt9 .log", true},
        {"aux", true, "_aux", "_aux", true},
        {"CONSOLE.txt", true, "CONSOLE.txt", "CONSOLE.txt", false},
        {"COM10", true, "COM10", "COM10", false},
        {"xnul", true, "xnul", "xnul", false},
        {"a\\b", false, "", "", false},
        {"\\", false, "", "", false},
        {"a/b", false, "", "", false},
        {"..", false, "", "", false},
        {".", false, "", "", false},
        {"...", false, "", "", false},
        {". .", false, "", "", false},
        {"", false, "", "", false},
    };
    for (const auto& c : cases) {
        const std::optional<zip_name> got = zip_component(c.program_name);
        ASSERT_EQ(got.has_value(), c.kept) << c.program_name;
        if (!got) continue;
        EXPECT_EQ(got->utf8, c.utf8) << c.program_name;
        EXPECT_EQ(got->cp932, c.cp932) << c.program_name;
        EXPECT_EQ(got->changed, c.changed) << c.program_name;
    }
}

TEST(ZipDosTime, FieldsAndTheYearsTheyHold) {
    zip_entry e;
    set_dos_time(e, 2021, 3, 5, 5, 6, 7);
    EXPECT_EQ(e.dos_date, (41 << 9) | (3 << 5) | 5);
    EXPECT_EQ(e.dos_time, (5 << 11) | (6 << 5) | 3);
    set_dos_time(e, 1970, 6, 1, 12, 0, 0);
    EXPECT_EQ(e.dos_date, (0 << 9) | (1 << 5) | 1);
    EXPECT_EQ(e.dos_time, 0);
    set_dos_time(e, 2200, 1, 1, 0, 0, 0);
    EXPECT_EQ(e.dos_date, (127 << 9) | (12 << 5) | 31);
}

// The archive as the writer sent it: every piece at its offset, except the file bytes, which a
// reader of the structure does not need (a 4 GiB file is only counted).
struct recorded_archive {
    std::map<std::uint64_t, std::string> pieces;
    std::uint64_t length = 0;
    const char* data_buffer = nullptr;  // where the file bytes come from

    zip_sink sink() {
        return [this](const char* data, std::size_t n) {
            if (data != data_buffer) pieces[length] = std::string(data, n);
            length += n;
        };
    }
    // n bytes at offset, from one recorded piece.
    std::string at(std::uint64_t offset, std::size_t n) const {
        auto it = pieces.upper_bound(offset);
        if (it == pieces.begin()) return {};
        --it;
        const std::uint64_t within = offset - it->first;
        if (within + n > it->second.size()) return {};
        return it->second.substr(static_cast<std::size_t>(within), n);
    }
};

std::uint64_t little(const std::string& s, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
    return v;
}

// What a reader finds in the central directory of one entry, its ZIP64 fields applied.
struct read_entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0, offset = 0;
    std::uint32_t attributes = 0;
    std::string unicode_path;
    bool timestamp = false;
};

// Reads the end records and the central directory as a reader does, from the end, and checks
// each entry's local header and data descriptor where the directory places them.
std::vector<read_entry> read_archive(const recorded_archive& a) {
    std::vector<read_entry> entries;
    const std::string end = a.at(a.length - 22, 22);
    EXPECT_EQ(little(end, 0, 4), 0x06054b50u);
    std::uint64_t count = little(end, 10, 2), size = little(end, 12, 4),
                  offset = little(end, 16, 4);
    if (count == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
        const std::string locator = a.at(a.length - 22 - 20, 20);
        EXPECT_EQ(little(locator, 0, 4), 0x07064b50u);
        const std::string end64 = a.at(little(locator, 8, 8), 56);
        EXPECT_EQ(little(end64, 0, 4), 0x06064b50u);
        count = little(end64, 32, 8);
        size = little(end64, 40, 8);
        offset = little(end64, 48, 8);
    }
    std::uint64_t at = offset;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string fixed = a.at(at, 46);
        EXPECT_EQ(little(fixed, 0, 4), 0x02014b50u);
        read_entry e;
        e.flags = static_cast<std::uint16_t>(little(fixed, 8, 2));
        e.crc = static_cast<std::uint32_t>(little(fixed, 16, 4));
        e.size = little(fixed, 24, 4);
        EXPECT_EQ(little(fixed, 20, 4), e.size) << "stored: both sizes alike";
        const std::size_t name_length = little(fixed, 28, 2), extra_length = little(fixed, 30, 2);
        e.attributes = static_cast<std::uint32_t>(little(fixed, 38, 4));
        e.offset = little(fixed, 42, 4);
        const std::string whole = a.at(at, 46 + name_length + extra_length);
        e.name = whole.substr(46, name_length);
        for (std::size_t x = 46 + name_length; x + 4 <= whole.size();) {
            const std::uint64_t id = little(whole, x, 2), n = little(whole, x + 2, 2);
            std::size_t field = x + 4;
            if (id == 0x0001) {
                if (e.size == 0xFFFFFFFF) {
                    e.size = little(whole, field, 8);
                    EXPECT_EQ(little(whole, field + 8, 8), e.size);
                    field += 16;
                }
                if (e.offset == 0xFFFFFFFF) e.offset = little(whole, field, 8);
            } else if (id == 0x7075) {
                e.unicode_path = whole.substr(field + 5, n - 5);
            } else if (id == 0x5455) {
                e.timestamp = true;
            }
            x += 4 + n;
        }
        at += whole.size();
        // The local header where the directory says, and the descriptor after the data.
        const std::string local = a.at(e.offset, 30);
        EXPECT_EQ(little(local, 0, 4), 0x04034b50u) << e.name;
        const std::size_t local_name = little(local, 26, 2), local_extra = little(local, 28, 2);
        EXPECT_EQ(a.at(e.offset + 30, local_name), e.name);
        const std::string local_extras = a.at(e.offset + 30 + local_name, local_extra);
        const bool local_zip64 =
            local_extras.find(std::string("\x01\x00\x10\x00", 4)) != std::string::npos;
        EXPECT_EQ(local_zip64, e.size >= 0xFFFFFFFF) << e.name;
        if (!(e.flags & 8) && !local_zip64) {
            EXPECT_EQ(little(local, 14, 4), e.crc) << e.name;
            EXPECT_EQ(little(local, 18, 4), e.size) << e.name;
        }
        if (e.flags & 8) {
            const std::uint64_t d = e.offset + 30 + local_name + local_extra + e.size;
            const std::string desc = a.at(d, local_zip64 ? 24 : 16);
            EXPECT_EQ(little(desc, 0, 4), 0x08074b50u) << e.name;
            EXPECT_EQ(little(desc, 4, 4), e.crc) << e.name;
            EXPECT_EQ(little(desc, 8, local_zip64 ? 8 : 4), e.size) << e.name;
        }
        entries.push_back(e);
    }
    EXPECT_EQ(at, offset + size);
    return entries;
}

// Files whose bytes are made up: each entry's bytes are the repeated letter of its index, so
// that a mix-up shows in the CRC; the source gives fewer bytes than asked where told to.
struct fake_source {
    std::size_t left = 0;
    char letter = 'a';
    std::uint64_t short_by = 0;
    const std::vector<zip_entry>* entries = nullptr;
    const char** filled = nullptr;

    zip_source source() {
        return {[this](std::size_t i) {
                    left = static_cast<std::size_t>((*entries)[i].size - short_by);
                    letter = static_cast<char>('a' + i % 26);
                    return true;
                },
                [this](char* to, std::size_t capacity) {
                    const std::size_t n = std::min(capacity, left);
                    // Filled once for all: the writer leaves its buffer as the source filled it.
                    if (*filled != to || to[0] != letter) std::fill(to, to + capacity, letter);
                    *filled = to;
                    left -= n;
                    return n;
                }};
    }
};

std::uint32_t crc_of(char letter, std::uint64_t n) {
    std::vector<char> block(1 << 20, letter);
    std::uint32_t crc = 0;
    for (; n > 0;) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, block.size()));
        crc = zip_crc(crc, block.data(), take);
        n -= take;
    }
    return crc;
}

zip_entry entry(const std::string& name, std::uint64_t size, bool folder = false) {
    zip_entry e;
    e.name = name;
    e.size = size;
    e.folder = folder;
    e.unix_time = 1614888367;
    set_dos_time(e, 2021, 3, 4, 20, 6, 7);
    return e;
}

TEST(ZipWriter, SmallArchiveReadsBackWithNamesCrcsAndLength) {
    std::vector<zip_entry> entries = {entry("d/", 0, true), entry("d/a.txt", 5), entry("empty", 0),
                                      entry("\x95\x5C.txt", 3)};
    entries[2].hidden = true;
    entries[3].utf8 = false;
    entries[3].unicode_path = "\xE8\xA1\xA8.txt";
    entries[3].crc_ahead = true;
    const std::uint64_t length = zip_layout(entries);
    recorded_archive archive;
    const char* filled = nullptr;
    fake_source fake{.entries = &entries, .filled = &filled};
    // Every byte recorded here: the source's buffer is not the one the sink is told to skip.
    ASSERT_TRUE(write_zip(entries, fake.source(), archive.sink()));
    EXPECT_EQ(archive.length, length);
    const std::vector<read_entry> got = read_archive(archive);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].name, "d/");
    EXPECT_EQ(got[0].attributes, 0x10u);
    EXPECT_EQ(got[0].flags, 1 << 11);  // UTF-8, no descriptor
    EXPECT_EQ(got[1].crc, crc_of('b', 5));
    EXPECT_EQ(got[1].flags, (1 << 11) | 8);
    EXPECT_EQ(archive.at(got[1].offset + 30 + 7 + 9, 5), "bbbbb");
    EXPECT_EQ(got[2].crc, 0u);
    EXPECT_EQ(got[2].flags, 1 << 11);  // an empty file needs no descriptor
    EXPECT_EQ(got[2].attributes, 0x02u);
    EXPECT_EQ(got[3].name, "\x95\x5C.txt");
    EXPECT_EQ(got[3].flags, 0);  // the CRC in the local header, no descriptor
    EXPECT_EQ(got[3].unicode_path, "\xE8\xA1\xA8.txt");
    EXPECT_EQ(got[3].crc, crc_of('d', 3));
    for (const read_entry& e : got) EXPECT_TRUE(e.timestamp) << e.name;
}

// A file of 0xFFFFFFFF bytes, the first size that the 32-bit fields cannot hold, then entries
// whose offsets lie past 4 GiB, and more than 65,535 of them: every ZIP64 field at once. Only
// the headers are kept; the file's bytes are counted and go through the CRC.
TEST(ZipWriter, Zip64SizesOffsetsAndCount) {
    constexpr std::uint64_t big = 0xFFFFFFFF;
    constexpr std::size_t many = 70000;
    std::vector<zip_entry> entries = {entry("small", 10), entry("big.bin", big)};
    for (std::size_t i = 0; i < many; ++i) entries.push_back(entry("e" + std::to_string(i), 0));
    entries.push_back(entry("last", 4));
    const std::uint64_t length = zip_layout(entries);
    recorded_archive archive;
    fake_source fake{.entries = &entries, .filled = &archive.data_buffer};
    ASSERT_TRUE(write_zip(entries, fake.source(), archive.sink()));
    EXPECT_EQ(archive.length, length);
    const std::vector<read_entry> got = read_archive(archive);
    ASSERT_EQ(got.size(), entries.size());
    EXPECT_EQ(got[1].size, big);
    EXPECT_EQ(got[1].crc, crc_of('b', big));
    EXPECT_LT(got[1].offset, 0xFFFFFFFFu);
    EXPECT_GT(got[2].offset, big);
    EXPECT_EQ(got.back().name, "last");
    EXPECT_EQ(got.back().size, 4u);
    EXPECT_GT(got.back().offset, big);
    EXPECT_EQ(got.back().crc, crc_of(static_cast<char>('a' + (entries.size() - 1) % 26), 4));
}

// A file that ends short, cannot be opened, or (its CRC read ahead) reads otherwise the second
// time.
TEST(ZipWriter, FileThatEndsShortOrCannotOpenEndsTheArchiveWithoutItsDirectory) {
    enum fault { short_file, no_open, changed };
    for (const fault f : {short_file, no_open, changed}) {
        std::vector<zip_entry> entries = {entry("a", 3), entry("b", 100)};
        entries[1].crc_ahead = f == changed;
        const std::uint64_t length = zip_layout(entries);
        recorded_archive archive;
        const char* filled = nullptr;
        fake_source fake{
            .short_by = f == short_file ? 1u : 0u, .entries = &entries, .filled = &filled};
        zip_source source = fake.source();
        if (f == no_open) source.open = [](std::size_t) { return false; };
        int opened = 0;
        if (f == changed)
            source.open = [&, open = source.open](std::size_t i) {
                const bool ok = open(i);
                // The second read of the file finds other bytes.
                if (i == 1 && ++opened == 2) fake.letter = 'z';
                return ok;
            };
        EXPECT_FALSE(write_zip(entries, source, archive.sink()));
        EXPECT_LT(archive.length, length);
        std::string all;
        for (const auto& [offset, piece] : archive.pieces) all += piece;
        EXPECT_EQ(all.find(std::string("PK\x01\x02", 4)), std::string::npos);
        EXPECT_EQ(all.find(std::string("PK\x05\x06", 4)), std::string::npos);
    }
}

}  // namespace
