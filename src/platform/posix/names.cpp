// Names of the POSIX layer: UTF-8 on disk, code page 932 in the program, and the way back.
#include <dirent.h>
#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "text/sjis.h"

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

}  // namespace

// A disk name as the program sees it: valid UTF-8 in code page 932, a character without a
// code-page-932 form as "?", any other name as its bytes.
std::string posix::shown_name(const std::string& disk) {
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

bool posix::exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

using posix::exists;
using posix::same_name;
using posix::shown_name;

std::optional<std::string> utf8_form(const std::string& cp932) {
    if (is_ascii(cp932) || from_cp932() == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string result;
    if (!convert(from_cp932(), cp932.data(), cp932.size(), result)) return std::nullopt;
    return result;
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

}  // namespace

// The disk path for a program path: as written, else its UTF-8 form, else found component by
// component. A path that matches nothing is returned as written, so that opening it fails.
std::string posix::disk_path(const std::string& program_path) {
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
