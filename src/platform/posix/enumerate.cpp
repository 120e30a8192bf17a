// Directory enumeration of the POSIX layer, with the attribute bits Windows would report.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "text/sjis.h"

namespace {

using posix::disk_path;
using posix::shown_name;

// What the look-ups give for one entry; written by one look-up thread, read after they join.
struct entry_facts {
    std::uint32_t attributes = 0;
    bool has_time = false;
    std::uint64_t size = 0;
    std::int64_t write_time = 0;
};

// Once a file system has answered that it keeps no such attributes, it is not asked again.
std::uint32_t dos_attribute_bits(const char* path, std::atomic<bool>& unsupported) {
    if (unsupported.load(std::memory_order_relaxed)) return 0;
    char value[64];
    ssize_t n = ::getxattr(path, "user.DOSATTRIB", value, sizeof value - 1);
    if (n < 0 && errno == ENOTSUP) unsupported.store(true, std::memory_order_relaxed);
    if (n <= 2) return 0;
    value[n] = '\0';
    if (value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return 0;
    unsigned long bits = std::strtoul(value + 2, nullptr, 16);
    return static_cast<std::uint32_t>(bits) & (attr_hidden | attr_system);
}

// The facts of one entry. With kind_only, a regular file that the directory itself names as such
// is not looked up further: its size, time and hidden bit are not needed. Runs on a look-up
// thread: nothing here allocates.
entry_facts facts_of(int folder_fd, const std::string& folder, const char* disk_name,
                     unsigned char type, bool kind_only, std::atomic<bool>& no_attributes) {
    entry_facts facts;
    if (kind_only && type == DT_REG) {
        facts.attributes = 0x20;
        return facts;
    }
    struct stat st;
    if (::fstatat(folder_fd, disk_name, &st, 0) != 0) {
        facts.attributes = attr_system;  // a broken link
        if (::fstatat(folder_fd, disk_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            facts.write_time = st.st_mtime;
            facts.has_time = true;
        }
        return facts;
    }
    if (S_ISDIR(st.st_mode))
        facts.attributes = attr_directory;
    else if (S_ISREG(st.st_mode))
        facts.attributes = 0x20;  // archive, as Windows reports an ordinary file
    else
        facts.attributes = attr_system;
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
        // The attribute is read by path; a path longer than the system takes has none.
        char path[PATH_MAX];
        std::size_t name_length = std::strlen(disk_name);
        if (folder.size() + name_length < sizeof path) {
            std::memcpy(path, folder.data(), folder.size());
            std::memcpy(path + folder.size(), disk_name, name_length + 1);
            facts.attributes |= dos_attribute_bits(path, no_attributes);
        }
    }
    if (S_ISREG(st.st_mode)) facts.size = static_cast<std::uint64_t>(st.st_size);
    facts.write_time = st.st_mtime;
    facts.has_time = true;
    return facts;
}

dir_entry entry_with(std::string name, const entry_facts& facts) {
    dir_entry entry;
    entry.name = std::move(name);
    entry.attributes = facts.attributes;
    entry.size = facts.size;
    entry.write_time = facts.write_time;
    entry.has_time = facts.has_time;
    return entry;
}

// The path as written where it is there; the name mapping, which may read whole folders, only
// where it is not.
int open_folder(const std::string& folder, std::string& disk_folder) {
    disk_folder = folder;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        disk_folder = disk_path(folder);
        fd = ::open(disk_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return fd;
}

bool one_entry(const std::string& pattern, const std::string& path,
               std::vector<dir_entry>& entries) {
    struct stat st;
    std::string disk = path;
    if (::lstat(disk.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return false;
        disk = disk_path(pattern);
        if (::lstat(disk.c_str(), &st) != 0) return false;
    }
    std::size_t cut = disk.rfind('/');
    std::string folder = cut == std::string::npos ? "" : disk.substr(0, cut + 1);
    std::string name = cut == std::string::npos ? disk : disk.substr(cut + 1);
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    std::atomic<bool> no_attributes{false};
    entry_facts facts = facts_of(fd, folder.empty() ? "./" : folder, name.c_str(), DT_UNKNOWN,
                                 false, no_attributes);
    ::close(fd);
    entries.push_back(entry_with(shown_name(name), facts));
    return true;
}

// Closes the folder however the listing ends.
struct open_dir {
    DIR* d;
    ~open_dir() {
        if (d) ::closedir(d);
    }
};

bool enumerate(const std::string& pattern, std::vector<dir_entry>& entries, bool kind_only) {
    std::string path = to_url_path(pattern);
    std::size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last != "*") return one_entry(pattern, path, entries);

    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    if (folder.empty()) folder.assign(1, '/');  // GCC 12 gives a false -Wrestrict alarm for = "/"
    std::string disk_folder;
    int fd = open_folder(folder, disk_folder);
    if (fd < 0) return false;
    open_dir listing{::fdopendir(fd)};
    if (!listing.d) {
        ::close(fd);
        return false;
    }
    const std::string prefix = disk_folder.back() == '/' ? disk_folder : disk_folder + "/";

    // The disk names, end to end in one block, and where each begins.
    std::string names;
    std::vector<std::size_t> starts;
    std::vector<unsigned char> types;
    while (dirent* e = ::readdir(listing.d)) {
        starts.push_back(names.size());
        names.append(e->d_name, std::strlen(e->d_name) + 1);
        types.push_back(e->d_type);
    }
    const std::size_t count = starts.size();

    // The look-up threads gather the facts while this thread converts the names and puts them in
    // byte order.
    std::vector<entry_facts> facts(count);
    std::vector<std::string> shown(count);
    std::vector<std::size_t> order(count);
    std::atomic<bool> no_attributes{false};
    const int folder_fd = ::dirfd(listing.d);
    posix::run_overlapped(
        count,
        [&](std::size_t i) {
            facts[i] = facts_of(folder_fd, prefix, names.data() + starts[i], types[i], kind_only,
                                no_attributes);
        },
        [&] {
            for (std::size_t i = 0; i < count; ++i) shown[i] = shown_name(names.data() + starts[i]);
            std::iota(order.begin(), order.end(), std::size_t{0});
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return shown[a] < shown[b]; });
        });

    entries.reserve(entries.size() + count);
    for (std::size_t i : order) entries.push_back(entry_with(std::move(shown[i]), facts[i]));
    return true;
}

}  // namespace

bool find_entries(const std::string& pattern, std::vector<dir_entry>& entries) {
    return enumerate(pattern, entries, false);
}

bool find_entry_kinds(const std::string& pattern, std::vector<dir_entry>& entries) {
    return enumerate(pattern, entries, true);
}
