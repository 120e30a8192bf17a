// Unit tests of the POSIX look-ups: the thread pool, the starts of text files and the listing that
// reads them alongside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "text/ascii.h"
#include "tree_fixture.h"

namespace {

namespace fs = std::filesystem;

struct thread_cap {
    explicit thread_cap(const char* value) {
        if (value)
            ::setenv("FOLDERVIEW_THREADS", value, 1);
        else
            ::unsetenv("FOLDERVIEW_THREADS");
    }
    ~thread_cap() {
        ::unsetenv("FOLDERVIEW_THREADS");
    }
};

TEST(LookupPool, EveryPublishedItemRunsOnce) {
    struct {
        std::size_t count, step;
        const char* cap;
    } cases[] = {
        {0, 1, nullptr},     {1, 1, nullptr},         {511, 511, nullptr},
        {512, 512, nullptr}, {5000, 5000, "1"},       {5000, 700, "2"},
        {5000, 1, nullptr},  {100000, 4096, nullptr}, {100000, 100000, "8"},
    };
    for (const auto& c : cases) {
        thread_cap cap(c.cap);
        std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[c.count + 1]());
        {
            posix::lookup_pool pool([&](std::size_t i) { runs[i].fetch_add(1); });
            for (std::size_t published = 0; published < c.count;) {
                published = std::min(c.count, published + c.step);
                pool.publish(published);
            }
            pool.finish();
            // Every item is done when finish returns, before the threads are joined.
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < c.count; ++i) wrong += runs[i].load() != 1;
            EXPECT_EQ(wrong, 0u) << c.count << " in steps of " << c.step;
        }
    }
}

TEST(LookupPool, LeavingByAThrowJoinsTheThreads) {
    // Items that still ran once the pool was gone would be threads left running.
    std::atomic<bool> left{false};
    std::atomic<std::size_t> ran_after{0};
    EXPECT_THROW(
        {
            posix::lookup_pool pool([&](std::size_t) {
                if (left.load()) ran_after.fetch_add(1);
            });
            pool.publish(50000);
            throw std::runtime_error("the caller gives up");
        },
        std::runtime_error);
    left.store(true);
    EXPECT_EQ(ran_after.load(), 0u);
}

std::size_t threads_of_this_process() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(LookupPool, ThreadsWaitForTheNextPoolInsteadOfPilingUp) {
    // A resident process lists folder after folder: its threads are the same few each time.
    thread_cap cap(nullptr);
    const std::size_t before = threads_of_this_process();
    for (int listing = 0; listing < 50; ++listing) {
        std::atomic<std::size_t> runs{0};
        posix::lookup_pool pool([&](std::size_t) { runs.fetch_add(1); });
        pool.publish(3000);
        pool.finish();
        ASSERT_EQ(runs.load(), 3000u) << "listing " << listing;
    }
    EXPECT_LE(threads_of_this_process(), before + posix::most_threads - 1);
}

using TextHeads = TreeTest;

TEST_F(TextHeads, TextRulesAndWhereTheStartEnds) {
    struct {
        std::string name, bytes;
        bool whole;
        std::string text;
    } cases[] = {
        {"short.h", "a\r\nb\n", true, "a\nb\n"},
        {"exact.h", std::string(8, 'x'), false, std::string(8, 'x')},
        {"longer.h", "0123456789", false, "01234567"},
        {"cr at the cut.h", "abcdefg\r\nz", false, "abcdefg\r"},
        {"lone cr.h", "a\rb", true, "a\rb"},
        {"ends at 0x1A.h", std::string("ab\x1A") + "cdefghij", true, "ab"},
        {"empty.h", "", true, ""},
        {"\xE8\xA1\xA8.h", "wide\n", true, "wide\n"},  // 表 on disk, listed in CP932
    };
    for (const auto& c : cases) write(c.name, c.bytes);
    write("other.txt", "no head");
    fs::create_directory(root_ + "/folder.h");
    ASSERT_EQ(::mkfifo((root_ + "/fifo.h").c_str(), 0600), 0);
    std::vector<listed_entry> entries = list("", {".H", 8});
    for (const auto& c : cases) {
        const std::string shown = c.name == "\xE8\xA1\xA8.h" ? "\x95\x5C.h" : c.name;
        const listed_entry* e = find(entries, shown);
        ASSERT_NE(e, nullptr) << shown;
        ASSERT_NE(e->head, nullptr) << shown;
        EXPECT_EQ(e->head->whole, c.whole) << shown;
        EXPECT_EQ(e->head->text, c.text) << shown;
        EXPECT_EQ(e->head->source.empty(), c.whole) << shown;
    }
    for (const char* name : {"other.txt", "folder.h", "fifo.h"})
        EXPECT_EQ(find(entries, name)->head, nullptr) << name;
}

// A kept listing is given to each request as a copy: every field of an entry, and a head of its
// own, which the request may move out and change.
TEST(ListedEntry, CopiesWholeWithAHeadOfItsOwn) {
    listed_entry kept{.name = "a.url",
                      .kind = entry_kind::file,
                      .hidden = true,
                      .system = true,
                      .link = true,
                      .size = 7,
                      .has_time = true,
                      .write_time = 9,
                      .head = std::make_unique<text_head>(text_head{false, "[x]", "/a"})};
    const std::vector<listed_entry> listing{kept};
    std::vector<listed_entry> copy = listing;
    ASSERT_NE(copy[0].head, nullptr);
    EXPECT_NE(copy[0].head.get(), listing[0].head.get());
    auto fields = [](const listed_entry& e) {
        return std::tuple(e.name, e.kind, e.hidden, e.system, e.link, e.size, e.has_time,
                          e.write_time, e.head->whole, e.head->text, e.head->source);
    };
    EXPECT_EQ(fields(copy[0]), fields(kept));
    std::unique_ptr<text_head> moved = std::move(copy[0].head);
    moved->text = "changed";
    EXPECT_EQ(listing[0].head->text, "[x]");
    EXPECT_EQ(copy[0].head, nullptr);
}

TEST_F(TextHeads, ListingReadsTheStartsOfMatchingFiles) {
    for (const char* cap : {static_cast<const char*>("1"), static_cast<const char*>(nullptr)}) {
        thread_cap threads(cap);
        fs::remove_all(root_);
        fs::create_directory(root_);
        // Enough entries for the threads; every seventh a shortcut, some with upper-case ends.
        std::size_t shortcuts = 0;
        for (int i = 0; i < 3000; ++i) {
            std::string name = "n" + std::to_string(i);
            if (i % 7 == 0) {
                name += i % 2 ? ".URL" : ".url";
                ++shortcuts;
            } else {
                name += ".txt";
            }
            write(name, "URL=http://" + name + "/\n");
        }
        fs::create_directory(root_ + "/dir.url");  // no file: no head
        std::vector<listed_entry> entries = list("", {".url", 64});
        std::size_t heads = 0;
        for (const listed_entry& e : entries) {
            if (!e.head) continue;
            ++heads;
            EXPECT_TRUE(e.head->whole) << e.name;
            EXPECT_EQ(e.head->text, "URL=http://" + e.name + "/\n");
        }
        EXPECT_EQ(heads, shortcuts);
        for (std::size_t i = 1; i < entries.size(); ++i)
            EXPECT_LT(compare_names(entries[i - 1].name, entries[i].name), 0);
    }
}

// However the folder's path is written (another letter case, code page 932 for a UTF-8 name), the
// heads come with the listing, read through the folder it found; one that is not whole says where
// its file is, and open_head_source reads it from there.
TEST_F(TextHeads, HeadsComeThroughTheListedFolderHoweverItIsWritten) {
    const std::string far = std::string(100, ';') + "\nURL=http://far/\n";
    for (const char* folder : {"Sub", "\xE8\xA1\xA8/Sub"}) {
        fs::create_directories(root_ + "/" + folder);
        write(std::string(folder) + "/a.url", "URL=http://a/\n");
        write(std::string(folder) + "/far.url", far);
    }
    for (const char* written : {"\\Sub", "\\SUB", "\\sub", "\\\x95\x5C\\Sub", "\\\x95\x5C\\SUB"}) {
        std::vector<listed_entry> entries = list(written, {".url", 64});
        ASSERT_EQ(entries.size(), 2u) << written;
        ASSERT_TRUE(entries[0].head && entries[1].head) << written;
        EXPECT_EQ(entries[0].name, "a.url");
        EXPECT_TRUE(entries[0].head->whole);
        EXPECT_EQ(entries[0].head->text, "URL=http://a/\n");
        EXPECT_EQ(entries[1].name, "far.url");
        EXPECT_FALSE(entries[1].head->whole) << written;
        open_file f = open_head_source(*entries[1].head);
        ASSERT_NE(f, nullptr) << written;
        EXPECT_EQ(read_all(*f), far) << written;
    }
}

}  // namespace

// Files the caller refuses come with their kind alone, on the calling thread or the others;
// folders, links to folders and wanted files are looked up in full.
TEST_F(TextHeads, RefusedFilesComeWithTheirKindAlone) {
    for (const char* cap : {static_cast<const char*>("1"), static_cast<const char*>(nullptr)}) {
        thread_cap threads(cap);
        fs::remove_all(root_);
        fs::create_directory(root_);
        for (int i = 0; i < 2000; ++i) write("n" + std::to_string(i) + ".url", "URL=http://x/\n");
        write("keep.url", "URL=http://kept/\n");
        fs::create_directory(root_ + "/sub.url");
        fs::create_directory_symlink(root_ + "/sub.url", root_ + "/link");
        head_request request{".url", 64,
                             [](const std::string& name) { return name == "keep.url"; }};
        std::vector<listed_entry> entries = list("", request);
        ASSERT_EQ(entries.size(), 2003u);
        for (const listed_entry& e : entries) {
            if (e.name == "keep.url") {
                EXPECT_EQ(e.size, 17u);
                EXPECT_TRUE(e.has_time);
                ASSERT_NE(e.head, nullptr);
                EXPECT_EQ(e.head->text, "URL=http://kept/\n");
            } else if (e.name == "sub.url" || e.name == "link") {
                EXPECT_EQ(e.kind, entry_kind::folder) << e.name;
                EXPECT_TRUE(e.has_time) << e.name;
                EXPECT_EQ(e.link, e.name == "link") << e.name;
            } else {
                EXPECT_EQ(e.kind, entry_kind::file) << e.name;
                EXPECT_FALSE(e.has_time) << e.name;
                EXPECT_EQ(e.head, nullptr) << e.name;
            }
        }
    }
}
