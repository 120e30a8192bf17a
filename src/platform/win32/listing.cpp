// Folder listings of the Win32 layer: FindFirstFileEx, attribute bits as kinds and flags, heads.
#include <cwchar>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/listing_shared.h"
#include "platform/platform.h"
#include "platform/win32/internal.h"
#include "text/ascii.h"

namespace {

// FILETIME counts 100 ns steps from 1601-01-01 UTC.
constexpr std::int64_t filetime_per_second = 10000000;
constexpr std::int64_t seconds_1601_to_1970 = 11644473600;

std::int64_t unix_seconds(const FILETIME& time) {
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<std::int64_t>(ticks / filetime_per_second) - seconds_1601_to_1970;
}

// The basic information level leaves out the short name, and the large fetch asks the file
// system for many entries per call; systems that refuse either are asked the plain way.
win32::search find_first(const std::wstring& pattern, WIN32_FIND_DATAW& data) {
    HANDLE handle = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER)
        handle = FindFirstFileExW(pattern.c_str(), FindExInfoStandard, &data, FindExSearchNameMatch,
                                  nullptr, 0);
    return {handle, handle != INVALID_HANDLE_VALUE};
}

// How a path that names it reaches a listed entry whose program name holds references: 0 as
// written, 1 with its references resolved, 2 not at all (another entry is reached first).
int reach_rank(const std::string& name, const std::wstring& disk) {
    if (win32::wide_text(name, false) == disk) return 0;
    return win32::wide_text(name, true) == disk ? 1 : 2;
}

// Names that look alike in the program ("\u00E9.log" beside a file literally named "&#233;.log"):
// only the entry that the program's path for the name reaches is kept, as open_either finds it.
void keep_reached(std::vector<listed_entry>& entries,
                  const std::vector<std::pair<std::size_t, std::wstring>>& referring) {
    std::map<std::string, std::pair<int, std::size_t>> best;  // name: rank, entry
    std::vector<bool> dropped(entries.size(), false);
    for (const auto& [at, disk] : referring) {
        const int rank = reach_rank(entries[at].name, disk);
        auto [it, added] = best.emplace(entries[at].name, std::make_pair(rank, at));
        if (added) continue;
        if (rank < it->second.first) {
            dropped[it->second.second] = true;
            it->second = {rank, at};
        } else {
            dropped[at] = true;
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (dropped[i]) continue;
        if (kept != i) entries[kept] = std::move(entries[i]);
        ++kept;
    }
    entries.resize(kept);
}

bool is_dot_entry(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// The head of a file by its path: FindNextFile gives no handle to read it through. Read as stored
// and then with the text rules, so that a head means the same bytes as on every platform.
std::unique_ptr<text_head> head_of(const std::string& path, std::size_t limit) {
    open_file f = open_binary(path);
    if (!f) return nullptr;
    char raw[most_head_bytes];
    const std::size_t got = read_bytes(*f, raw, std::min(limit, sizeof raw));
    auto head = std::make_unique<text_head>();
    head_from(raw, got, got < limit, *head);
    if (!head->whole) head->source = path;
    return head;
}

}  // namespace

std::optional<std::vector<listed_entry>> list_folder(const std::string& folder,
                                                     const head_request& request) {
    WIN32_FIND_DATAW data;
    const win32::search found = win32::open_either(
        folder + "\\*", [&](const std::wstring& wide) { return find_first(wide, data); });
    if (!found.ok) return std::nullopt;
    std::vector<listed_entry> listed;
    std::vector<std::pair<std::size_t, std::wstring>> referring;
    do {
        if (is_dot_entry(data.cFileName)) continue;
        listed_entry& e = listed.emplace_back();
        e.name = win32::program_text(data.cFileName, wcslen(data.cFileName));
        const DWORD bits = data.dwFileAttributes;
        // A folder lists only files and folders: devices and pipes live elsewhere.
        e.kind = (bits & FILE_ATTRIBUTE_DIRECTORY) ? entry_kind::folder : entry_kind::file;
        e.hidden = (bits & FILE_ATTRIBUTE_HIDDEN) != 0;
        e.system = (bits & FILE_ATTRIBUTE_SYSTEM) != 0;
        // A file is a link where its reparse point names another entry (a symbolic link, a
        // mount point: the tag's name-surrogate bit); other reparse points on files
        // (deduplicated, cloud placeholders) hold the file's own data.
        const bool reparse = (bits & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        e.link = e.kind == entry_kind::folder
                     ? reparse
                     : reparse && IsReparseTagNameSurrogate(data.dwReserved0);
        if (e.kind == entry_kind::file)
            e.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        e.has_time =
            data.ftLastWriteTime.dwLowDateTime != 0 || data.ftLastWriteTime.dwHighDateTime != 0;
        if (e.has_time) e.write_time = unix_seconds(data.ftLastWriteTime);
        if (win32::holds_references(e.name))
            referring.emplace_back(listed.size() - 1, std::wstring(data.cFileName));
    } while (FindNextFileW(found.handle, &data));
    FindClose(found.handle);
    if (referring.size() > 1) keep_reached(listed, referring);

    std::vector<std::string> names(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) names[i] = std::move(listed[i].name);
    const std::vector<std::uint32_t> order = name_order(names, name_ties::as_listed);
    std::vector<listed_entry> entries;
    entries.reserve(listed.size());
    const std::size_t limit = std::min(request.bytes, most_head_bytes);
    for (std::uint32_t i : order) {
        listed_entry& e = entries.emplace_back(std::move(listed[i]));
        e.name = std::move(names[i]);
        if (!request.extension.empty() && e.kind == entry_kind::file && !e.system &&
            has_extension(e.name, request.extension) && !request.names_only &&
            (!request.wanted || request.wanted(e.name)))
            e.head = head_of(folder + "\\" + e.name, limit);
    }
    return entries;
}
