// Unit tests of the POSIX platform layer: names, enumeration, opening, text reading, environment.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class PlatformTree : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/fv-platform-XXXXXX";
        root_ = ::mkdtemp(templ);
    }
    void TearDown() override {
        fs::remove_all(root_);
    }

    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(root_ + "/" + name, std::ios::binary) << bytes;
    }
    std::vector<dir_entry> list(const std::string& folder = "") {
        std::vector<dir_entry> entries;
        EXPECT_TRUE(find_entries(root_ + folder + "\\*", entries));
        return entries;
    }
    const dir_entry* find(const std::vector<dir_entry>& entries, const std::string& name) {
        for (const auto& e : entries)
            if (e.name == name) return &e;
        return nullptr;
    }

    std::string root_;
};

TEST_F(PlatformTree, NamesShownInCodePage932) {
    write("\xE8\xA1\xA8.txt", "x");      // 表 in UTF-8
    write("\x83\x5C.txt", "y");          // ソ in Shift-JIS: not UTF-8, kept as bytes
    write("\xF0\x9F\x98\x80.txt", "z");  // an emoji: no code-page-932 form
    auto entries = list();
    EXPECT_NE(find(entries, "\x95\x5C.txt"), nullptr);
    EXPECT_NE(find(entries, "\x83\x5C.txt"), nullptr);
    EXPECT_NE(find(entries, "?.txt"), nullptr);
}

TEST_F(PlatformTree, EntriesInByteOrderWithAttributes) {
    write("b", "12345");
    write("B", "");
    fs::create_directory(root_ + "/a");
    fs::create_symlink(root_ + "/a", root_ + "/link");
    fs::create_symlink(root_ + "/missing", root_ + "/broken");
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
    auto entries = list();
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{".", "..", "B", "a", "b", "broken", "fifo", "link"}));
    EXPECT_EQ(find(entries, "a")->attributes & attr_directory, attr_directory);
    EXPECT_EQ(find(entries, "link")->attributes & attr_directory, attr_directory);
    EXPECT_EQ(find(entries, "broken")->attributes & attr_system, attr_system);
    EXPECT_EQ(find(entries, "fifo")->attributes & attr_system, attr_system);
    EXPECT_EQ(find(entries, "b")->attributes & (attr_system | attr_directory), 0u);
    EXPECT_EQ(find(entries, "b")->size, 5u);
    EXPECT_TRUE(find(entries, "b")->has_time);
}

TEST_F(PlatformTree, DosAttributeBits) {
    write("h", "");
    write("s", "");
    if (::setxattr((root_ + "/h").c_str(), "user.DOSATTRIB", "0x22", 4, 0) != 0)
        GTEST_SKIP() << "this file system keeps no user extended attributes";
    ::setxattr((root_ + "/s").c_str(), "user.DOSATTRIB", "0x4", 3, 0);
    auto entries = list();
    EXPECT_EQ(find(entries, "h")->attributes & (attr_hidden | attr_system), attr_hidden);
    EXPECT_EQ(find(entries, "s")->attributes & attr_system, attr_system);
}

TEST_F(PlatformTree, OpeningFindsNamesAsWindowsDoes) {
    fs::create_directory(root_ + "/\xE8\xA1\xA8");  // 表
    write("\xE8\xA1\xA8/pdf.gif", "G");
    write("Exact.gif", "E");
    write("exact.GIF", "F");
    struct {
        std::string path;
        bool opens;
        char first;
    } cases[] = {
        {root_ + "\\\x95\x5C\\pdf.gif", true, 'G'},
        {root_ + "\\\x95\x5C\\PDF.gif", true, 'G'},
        {root_ + "/\x95\x5C/Pdf.GIF", true, 'G'},
        {root_ + "\\Exact.gif", true, 'E'},
        {root_ + "\\exact.GIF", true, 'F'},
        {root_ + "\\EXACT.gif", true, 'E'},  // the first of the folded matches in byte order
        {root_ + "\\nothere.gif", false, 0},
        {root_ + "\\\x95\x5C", false, 0},  // a folder is no file
    };
    for (const auto& c : cases) {
        file* f = open_binary(c.path);
        EXPECT_EQ(f != nullptr, c.opens) << c.path;
        if (!f) continue;
        char byte = 0;
        EXPECT_EQ(read_bytes(f, &byte, 1), 1u);
        EXPECT_EQ(byte, c.first) << c.path;
        close_file(f);
    }
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(open_text(root_ + "\\fifo"), nullptr);
}

TEST_F(PlatformTree, TextRules) {
    write("t", std::string("a\r\nb\r\rc\n\x1A"
                           "after",
                           13));
    file* f = open_text(root_ + "\\t");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> lines;
    std::string line;
    while (read_line(f, line)) lines.push_back(line);
    close_file(f);
    EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "b\r\rc\n"}));
}

TEST(Environment, WindowsStyle) {
    env_set("Fv_Mixed", "1");
    EXPECT_EQ(env_get("FV_MIXED"), "1");
    env_set("FV_MIXED", "2");
    EXPECT_EQ(env_get("fv_mixed"), "2");
    EXPECT_EQ(std::getenv("Fv_Mixed"), nullptr);  // replaced, not added beside
    env_set("fv_mixed", "");
    EXPECT_EQ(env_get("FV_MIXED"), std::nullopt);
    ::setenv("FV_EMPTY", "", 1);
    EXPECT_EQ(env_get("FV_EMPTY"), "");
}

TEST(ProgramPathTest, RelativeMadeAbsolute) {
    char name[] = "folderview.cgi";
    char* argv[] = {name, nullptr};
    std::string path = program_path(1, argv);
    EXPECT_EQ(path, fs::current_path().string() + "/folderview.cgi");
    char full[] = "/x/y.cgi";
    char* argv2[] = {full, nullptr};
    EXPECT_EQ(program_path(1, argv2), "/x/y.cgi");
}

}  // namespace
