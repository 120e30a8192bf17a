// Names of the POSIX layer: UTF-8 on disk, code page 932 in the program, and the way back.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "text/ascii.h"
#include "text/sjis.h"

namespace {

bool is_ascii(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

// A disk name as the program sees it: valid UTF-8 in code page 932, character by character, with
// a character that has no code-page-932 form as its reference "&#N;"; any other name as its bytes.
// The table of the text helpers decides, so that the references written here are exactly the ones
// that the escapers read as characters outside the code page.
std::string posix::shown_name(const std::string& disk) {
    if (is_ascii(disk)) return disk;
    std::string result;
    result.reserve(disk.size());
    for (std::size_t at = 0; at < disk.size();) {
        std::uint32_t character;
        const std::size_t length = decode_utf8(disk, at, character);
        if (length == 0) return disk;
        if (!append_cp932(result, character)) append_reference(result, character);
        at += length;
    }
    return result;
}

bool posix::exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

using posix::exists;
using posix::shown_name;

// The UTF-8 form of a program text, with each reference to a character outside code page 932 as
// that character where resolve is set; nothing where it is the text itself or no such form exists.
std::optional<std::string> utf8_form(const std::string& text, bool resolve) {
    std::string result;
    result.reserve(text.size() + text.size() / 2);
    bool changed = false;
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t character;
        if (resolve && text[at] == '&') {
            if (std::size_t length = decimal_reference(text, at, character);
                length != 0 && outside_cp932(character)) {
                append_utf8(result, character);
                at += length;
                changed = true;
                continue;
            }
        }
        const std::size_t length = decode_cp932(text, at, character);
        if (length == 0) return std::nullopt;
        append_utf8(result, character);
        changed = changed || character >= 0x80;
        at += length;
    }
    if (!changed) return std::nullopt;
    return result;
}

}  // namespace

std::vector<std::string> posix::disk_forms(const std::string& text) {
    std::vector<std::string> forms;
    auto plain = utf8_form(text, false);
    if (plain) forms.push_back(*plain);
    if (text.find("&#") != std::string::npos)
        if (auto resolved = utf8_form(text, true); resolved && resolved != plain)
            forms.push_back(*resolved);
    return forms;
}

namespace {

using posix::disk_forms;

// The disk entry of the folder read as d (which it closes) whose shown name is component:
// exactly, else without regard to case.
std::optional<std::string> find_in(DIR* d, const std::string& component) {
    // opendir allocates its buffer: memory running out is the error page, not a name not found.
    if (!d && errno == ENOMEM) throw std::bad_alloc();
    if (!d) return std::nullopt;
    const std::unique_ptr<DIR, int (*)(DIR*)> closes(d, ::closedir);
    std::optional<std::string> exact;
    std::vector<std::pair<std::string, std::string>> folded;  // shown name, disk name
    while (dirent* e = ::readdir(d)) {
        // An ASCII name is its own shown name: one of another length cannot match.
        const std::size_t length = std::strlen(e->d_name);
        if (length != component.size() &&
            std::all_of(e->d_name, e->d_name + length, [](char c) { return (c & 0x80) == 0; }))
            continue;
        std::string disk(e->d_name, length);
        std::string shown = shown_name(disk);
        if (shown == component) {
            exact = disk;
            break;
        }
        if (equal_ignoring_case(shown, component)) folded.emplace_back(shown, disk);
    }
    if (exact) return exact;
    if (folded.empty()) return std::nullopt;
    std::sort(folded.begin(), folded.end());
    return folded.front().second;
}

std::optional<std::string> find_component(const std::string& folder, const std::string& component) {
    return find_in(::opendir(folder.empty() ? "/" : folder.c_str()), component);
}

// Where a component is ASCII text without "&", only ASCII names of the same letters in another
// case can match it, and trying those in byte order finds the entry find_component would find.
// That is done where the folder seems to hold more entries than there are such names: a large
// folder is then not read in full for a name written in another case. The folder's size in bytes
// over this stands in for its number of entries on the common file systems.
constexpr off_t folder_bytes_per_entry = 32;
// Beyond this many letters the names to try would outnumber the entries of any real folder.
constexpr int most_letters_to_vary = 16;

enum class tried { not_tried, found, none };

tried find_by_case(const std::string& folder, const std::string& component, std::string& found) {
    std::vector<std::size_t> letters;
    for (std::size_t i = 0; i < component.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(component[i]);
        if (c >= 0x80 || c == '&') return tried::not_tried;
        const char folded = ascii_fold(component[i]);
        if (folded >= 'a' && folded <= 'z') letters.push_back(i);
    }
    if (letters.size() > most_letters_to_vary) return tried::not_tried;
    struct stat st;
    if (::stat(folder.empty() ? "/" : folder.c_str(), &st) != 0) return tried::not_tried;
    const std::uint64_t names = std::uint64_t{1} << letters.size();
    if (static_cast<std::uint64_t>(st.st_size / folder_bytes_per_entry) <= names)
        return tried::not_tried;
    // Upper case sorts before lower case: counting up with a set bit for a lower-case letter,
    // the first letter the highest bit, gives the names in byte order.
    std::string name = component;
    for (std::uint64_t m = 0; m < names; ++m) {
        for (std::size_t j = 0; j < letters.size(); ++j) {
            const bool lower = (m >> (letters.size() - 1 - j)) & 1;
            const char folded = ascii_fold(component[letters[j]]);
            name[letters[j]] = lower ? folded : static_cast<char>(folded - 'a' + 'A');
        }
        if (exists(folder + "/" + name)) {
            found = name;
            return tried::found;
        }
    }
    return tried::none;
}

}  // namespace

std::optional<std::string> posix::find_component_in(int folder_fd, const std::string& component) {
    const int own = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return std::nullopt;
    DIR* d = ::fdopendir(own);
    if (!d) {
        const int cause = errno;
        ::close(own);
        errno = cause;
        return find_in(nullptr, component);
    }
    ::rewinddir(d);  // the duplicate shares its position with the folder's descriptor
    return find_in(d, component);
}

// The disk path for a program path: as written, else found component by component. A path that
// matches nothing is returned as written, so that opening it fails.
std::string posix::disk_path(const std::string& program_path) {
    std::string path = to_url_path(program_path);
    if (exists(path)) return path;
    // Component by component, each as written first: a path then reaches the same entry of a
    // folder as the listing of that folder shows under the name, whatever the folders above.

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
        bool found_form = false;
        for (const std::string& form : disk_forms(component))
            if (exists(resolved + "/" + form)) {
                resolved += "/" + form;
                found_form = true;
                break;
            }
        if (found_form) continue;
        std::string by_case;
        const tried cased = find_by_case(resolved, component, by_case);
        if (cased == tried::none) return path;
        if (cased == tried::found) {
            resolved += "/" + by_case;
            continue;
        }
        auto found = find_component(resolved, component);
        if (!found) return path;
        resolved += "/" + *found;
    }
    if (resolved.rfind("./", 0) == 0) resolved.erase(0, 2);
    return resolved.empty() ? path : resolved;
}
