// Directory enumeration of the POSIX layer, with the attribute bits Windows would report.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "text/sjis.h"

namespace {

using posix::disk_path;
using posix::exists;
using posix::shown_name;

std::uint32_t dos_attribute_bits(const std::string& path) {
    char value[64];
    ssize_t n = ::getxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
    if (n <= 2) return 0;
    value[n] = '\0';
    if (value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return 0;
    unsigned long bits = std::strtoul(value + 2, nullptr, 16);
    return static_cast<std::uint32_t>(bits) & (attr_hidden | attr_system);
}

// An entry's attribute bits, size and time. With kind_only, a regular file that the directory
// itself names as such is not looked up further: its size, time and hidden bit are not needed.
dir_entry entry_for(int folder_fd, const std::string& folder, const std::string& disk_name,
                    unsigned char type, bool kind_only) {
    dir_entry entry;
    entry.name = shown_name(disk_name);
    if (kind_only && type == DT_REG) {
        entry.attributes = 0x20;
        return entry;
    }
    struct stat st;
    if (::fstatat(folder_fd, disk_name.c_str(), &st, 0) != 0) {
        entry.attributes = attr_system;  // a broken link
        if (::fstatat(folder_fd, disk_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.write_time = st.st_mtime;
            entry.has_time = true;
        }
        return entry;
    }
    if (S_ISDIR(st.st_mode))
        entry.attributes = attr_directory;
    else if (S_ISREG(st.st_mode))
        entry.attributes = 0x20;  // archive, as Windows reports an ordinary file
    else
        entry.attributes = attr_system;
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))
        entry.attributes |= dos_attribute_bits(folder + disk_name);
    if (S_ISREG(st.st_mode)) entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.write_time = st.st_mtime;
    entry.has_time = true;
    return entry;
}

bool enumerate(const std::string& pattern, std::vector<dir_entry>& entries, bool kind_only) {
    std::string path = to_url_path(pattern);
    std::size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last != "*") {
        std::string disk = disk_path(pattern);
        if (!exists(disk)) return false;
        std::size_t cut = disk.rfind('/');
        std::string folder = cut == std::string::npos ? "" : disk.substr(0, cut + 1);
        std::string name = cut == std::string::npos ? disk : disk.substr(cut + 1);
        int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        entries.push_back(entry_for(fd, folder.empty() ? "./" : folder, name, DT_UNKNOWN, false));
        ::close(fd);
        return true;
    }
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    if (folder.empty()) folder.assign(1, '/');  // GCC 12 gives a false -Wrestrict alarm for = "/"
    std::string disk_folder = disk_path(folder);
    DIR* d = ::opendir(disk_folder.c_str());
    if (!d) return false;
    std::string prefix = disk_folder.back() == '/' ? disk_folder : disk_folder + "/";
    std::size_t first = entries.size();
    while (dirent* e = ::readdir(d))
        entries.push_back(entry_for(::dirfd(d), prefix, e->d_name, e->d_type, kind_only));
    ::closedir(d);
    std::stable_sort(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end(),
                     [](const dir_entry& a, const dir_entry& b) { return a.name < b.name; });
    return true;
}

}  // namespace

bool find_entries(const std::string& pattern, std::vector<dir_entry>& entries) {
    return enumerate(pattern, entries, false);
}

bool find_entry_kinds(const std::string& pattern, std::vector<dir_entry>& entries) {
    return enumerate(pattern, entries, true);
}
