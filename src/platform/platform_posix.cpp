// The operating-system layer for POSIX systems, emulating what the program expects of Windows.
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "text/sjis.h"

extern char** environ;

// ---- Standard output ----------------------------------------------------------------------

namespace {

constexpr std::size_t out_buffer_size = 4096;

struct output_state {
    char pending[out_buffer_size];
    std::size_t used = 0;
    bool binary = false;
    bool registered = false;
};

output_state& output() {
    static output_state state;
    return state;
}

void write_all(const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(1, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the reader has gone; nothing more can be delivered
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Bytes are translated when they leave the buffer, as the Windows runtime does in text mode.
// Nothing is allocated here, so that an error page can still go out when memory has run out.
void send(const char* data, std::size_t length) {
    if (output().binary) {
        write_all(data, length);
        return;
    }
    char translated[2 * out_buffer_size];
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (data[i] == '\n') translated[used++] = '\r';
        translated[used++] = data[i];
        if (used >= sizeof translated - 1) {
            write_all(translated, used);
            used = 0;
        }
    }
    write_all(translated, used);
}

void flush_at_exit() {
    out_flush();
}

}  // namespace

void out(const char* data, std::size_t length) {
    output_state& state = output();
    if (!state.registered) {
        state.registered = true;
        std::atexit(flush_at_exit);
    }
    while (length > 0) {
        std::size_t take = std::min(out_buffer_size - state.used, length);
        std::memcpy(state.pending + state.used, data, take);
        state.used += take;
        data += take;
        length -= take;
        if (state.used == out_buffer_size) {
            send(state.pending, state.used);
            state.used = 0;
        }
    }
}

void out(const std::string& text) {
    out(text.data(), text.size());
}

void out_flush() {
    output_state& state = output();
    if (state.used == 0) return;
    send(state.pending, state.used);
    state.used = 0;
}

void out_set_binary() {
    output().binary = true;
}

void exit_process(int status) {
    out_flush();
    std::exit(status);
}

// ---- Text reading -------------------------------------------------------------------------

namespace {

// Reads a byte stream with the Windows text rules: CR LF as LF, 0x1A ends the text.
struct text_reader {
    std::FILE* stream = nullptr;
    bool ended = false;

    int get() {
        if (ended) return EOF;
        int c = std::getc(stream);
        if (c == EOF || c == 0x1A) {
            ended = true;
            return EOF;
        }
        if (c == '\r') {
            int next = std::getc(stream);
            if (next == '\n') return '\n';
            if (next != EOF) std::ungetc(next, stream);
        }
        return c;
    }
};

}  // namespace

bool read_stdin_line(std::string& line, std::int64_t max_bytes) {
    static text_reader input{stdin};
    line.clear();
    if (max_bytes <= 0) return true;
    while (static_cast<std::int64_t>(line.size()) < max_bytes) {
        int c = input.get();
        if (c == EOF) break;
        line += static_cast<char>(c);
        if (c == '\n') break;
    }
    return !line.empty();
}

// ---- Environment --------------------------------------------------------------------------

namespace {

bool same_name(const char* entry, std::size_t entry_name_length, const std::string& name) {
    if (entry_name_length != name.size()) return false;
    for (std::size_t i = 0; i < entry_name_length; ++i) {
        unsigned char a = static_cast<unsigned char>(entry[i]);
        unsigned char b = static_cast<unsigned char>(name[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The exact names of all entries that match name without regard to case.
std::vector<std::string> matching_names(const std::string& name) {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        std::size_t length = static_cast<std::size_t>(eq - *e);
        if (same_name(*e, length, name)) names.emplace_back(*e, length);
    }
    return names;
}

}  // namespace

std::optional<std::string> env_get(const std::string& name) {
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq && same_name(*e, static_cast<std::size_t>(eq - *e), name))
            return std::string(eq + 1);
    }
    return std::nullopt;
}

void env_set(const std::string& name, const std::string& value) {
    for (const std::string& existing : matching_names(name)) ::unsetenv(existing.c_str());
    if (!value.empty()) ::setenv(name.c_str(), value.c_str(), 1);
}

// ---- Program path -------------------------------------------------------------------------

std::string program_path(int argc, char** argv) {
    if (argc < 1 || !argv[0]) return std::string();
    std::string path = argv[0];
    if (path.empty() || path[0] == '/') return path;
    std::string folder;
    std::vector<char> buffer(4096);
    while (!::getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE) return path;
        buffer.resize(buffer.size() * 2);
    }
    folder = buffer.data();
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + path;
}

// ---- Names: UTF-8 on disk, code page 932 in the program -----------------------------------

namespace {

// Length of the valid UTF-8 sequence at p, or 0 where there is none.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t length;
    std::uint32_t min;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        min = 0x80;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        min = 0x800;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        min = 0x10000;
        cp = c & 0x07;
    } else
        return 0;
    if (left < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

bool is_ascii(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

bool is_utf8(const std::string& text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t left = text.size();
    while (left > 0) {
        std::size_t n = utf8_sequence(p, left);
        if (n == 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

// Converts one character or a whole text; false where iconv refuses it.
bool convert(iconv_t cd, const char* data, std::size_t length, std::string& result) {
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char buffer[256];
    char* in = const_cast<char*>(data);
    std::size_t in_left = length;
    while (in_left > 0) {
        char* outp = buffer;
        std::size_t out_left = sizeof buffer;
        std::size_t r = ::iconv(cd, &in, &in_left, &outp, &out_left);
        result.append(buffer, static_cast<std::size_t>(outp - buffer));
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) return false;
    }
    char* outp = buffer;
    std::size_t out_left = sizeof buffer;
    ::iconv(cd, nullptr, nullptr, &outp, &out_left);
    result.append(buffer, static_cast<std::size_t>(outp - buffer));
    return true;
}

iconv_t to_cp932() {
    static iconv_t cd = ::iconv_open("CP932", "UTF-8");
    return cd;
}

iconv_t from_cp932() {
    static iconv_t cd = ::iconv_open("UTF-8", "CP932");
    return cd;
}

// A disk name as the program sees it: valid UTF-8 in code page 932, a character without a
// code-page-932 form as "?", any other name as its bytes.
std::string shown_name(const std::string& disk) {
    if (is_ascii(disk) || !is_utf8(disk) || to_cp932() == reinterpret_cast<iconv_t>(-1))
        return disk;
    std::string result;
    if (convert(to_cp932(), disk.data(), disk.size(), result)) return result;
    result.clear();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(disk.data());
    std::size_t left = disk.size();
    while (left > 0) {
        std::size_t n = utf8_sequence(p, left);
        std::string one;
        if (convert(to_cp932(), reinterpret_cast<const char*>(p), n, one))
            result += one;
        else
            result += '?';
        p += n;
        left -= n;
    }
    return result;
}

std::optional<std::string> utf8_form(const std::string& cp932) {
    if (is_ascii(cp932) || from_cp932() == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string result;
    if (!convert(from_cp932(), cp932.data(), cp932.size(), result)) return std::nullopt;
    return result;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && same_name(a.data(), a.size(), b);
}

// The disk entry of folder whose shown name is component: exactly, else without regard to case.
std::optional<std::string> find_component(const std::string& folder, const std::string& component) {
    DIR* d = ::opendir(folder.empty() ? "/" : folder.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> exact;
    std::vector<std::pair<std::string, std::string>> folded;  // shown name, disk name
    while (dirent* e = ::readdir(d)) {
        std::string disk = e->d_name;
        std::string shown = shown_name(disk);
        if (shown == component) {
            exact = disk;
            break;
        }
        if (equal_ignoring_ascii_case(shown, component)) folded.emplace_back(shown, disk);
    }
    ::closedir(d);
    if (exact) return exact;
    if (folded.empty()) return std::nullopt;
    std::sort(folded.begin(), folded.end());
    return folded.front().second;
}

// The disk path for a program path: as written, else its UTF-8 form, else found component by
// component. A path that matches nothing is returned as written, so that opening it fails.
std::string disk_path(const std::string& program_path) {
    std::string path = to_url_path(program_path);
    if (exists(path)) return path;
    if (auto utf8 = utf8_form(path); utf8 && exists(*utf8)) return *utf8;

    std::string resolved = path.empty() || path[0] != '/' ? "." : "";
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        std::string component = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (component.empty()) continue;
        std::string candidate = resolved + "/" + component;
        if (component == "." || component == ".." || exists(candidate)) {
            resolved = candidate;
            continue;
        }
        if (auto utf8 = utf8_form(component); utf8 && exists(resolved + "/" + *utf8)) {
            resolved += "/" + *utf8;
            continue;
        }
        auto found = find_component(resolved, component);
        if (!found) return path;
        resolved += "/" + *found;
    }
    if (resolved.rfind("./", 0) == 0) resolved.erase(0, 2);
    return resolved.empty() ? path : resolved;
}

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
    if (folder.empty()) folder = "/";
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

// ---- Directory enumeration ----------------------------------------------------------------

bool find_entries(const std::string& pattern, std::vector<dir_entry>& entries) {
    return enumerate(pattern, entries, false);
}

bool find_entry_kinds(const std::string& pattern, std::vector<dir_entry>& entries) {
    return enumerate(pattern, entries, true);
}

// ---- Files --------------------------------------------------------------------------------

// Text or binary is a matter of how the file is read: read_line applies the text rules.
struct file {
    text_reader reader;
};

namespace {

file* open_regular(const std::string& path) {
    int fd = ::open(disk_path(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* stream = ::fdopen(fd, "rb");
    if (!stream) {
        ::close(fd);
        return nullptr;
    }
    file* f = new file;
    f->reader.stream = stream;
    return f;
}

}  // namespace

file* open_text(const std::string& path) {
    return open_regular(path);
}

file* open_binary(const std::string& path) {
    return open_regular(path);
}

bool read_line(file* f, std::string& line) {
    line.clear();
    for (;;) {
        int c = f->reader.get();
        if (c == EOF) break;
        line += static_cast<char>(c);
        if (c == '\n') break;
    }
    return !line.empty();
}

std::size_t read_bytes(file* f, char* buffer, std::size_t capacity) {
    return std::fread(buffer, 1, capacity, f->reader.stream);
}

void close_file(file* f) {
    if (!f) return;
    std::fclose(f->reader.stream);
    delete f;
}

// ---- Local time ---------------------------------------------------------------------------

bool local_time(std::int64_t seconds, local_tm& result) {
    ::tzset();
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm;
    if (!::localtime_r(&t, &tm)) return false;
    result = {tm.tm_year + 1900, tm.tm_mon, tm.tm_mday, tm.tm_hour,
              tm.tm_min,         tm.tm_sec, tm.tm_wday};
    return true;
}
