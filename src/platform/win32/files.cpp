// Files of the Win32 layer: regular disk files only, opened through the wide functions; file
// stamps.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cwchar>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace {

// The handle of a regular disk file at path, or none. Device names (CON, AUX, COM1, NUL) and
// pipes would otherwise open as streams that block or never end. Where follow_links is false the
// entry itself is opened and refused where it is a link (a reparse point that names another
// entry: a symbolic link, a mount point); one that holds the file's own data (deduplication, a
// cloud placeholder) is opened again as a file, which must be the same file.
HANDLE regular_handle(const std::string& path, bool follow_links) {
    const auto open = [&](DWORD flags) {
        return win32::open_either(path, [&](const std::wstring& wide) {
            const HANDLE handle = CreateFileW(
                wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                nullptr, OPEN_EXISTING, flags, nullptr);
            return win32::search{handle, handle != INVALID_HANDLE_VALUE};
        });
    };
    const win32::search opened =
        open(follow_links ? FILE_ATTRIBUTE_NORMAL : FILE_FLAG_OPEN_REPARSE_POINT);
    if (!opened.ok) return nullptr;
    const HANDLE handle = opened.handle;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(handle);
        return nullptr;
    }
    if (follow_links || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return handle;
    FILE_ATTRIBUTE_TAG_INFO tag;
    const bool link =
        !GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
        IsReparseTagNameSurrogate(tag.ReparseTag);
    CloseHandle(handle);
    if (link) return nullptr;
    const win32::search data = open(FILE_ATTRIBUTE_NORMAL);
    if (!data.ok) return nullptr;
    BY_HANDLE_FILE_INFORMATION again;
    if (GetFileType(data.handle) == FILE_TYPE_DISK &&
        GetFileInformationByHandle(data.handle, &again) &&
        again.dwVolumeSerialNumber == info.dwVolumeSerialNumber &&
        again.nFileIndexHigh == info.nFileIndexHigh && again.nFileIndexLow == info.nFileIndexLow)
        return data.handle;
    CloseHandle(data.handle);
    return nullptr;
}

}  // namespace

// The handle that was checked is the one handed to the runtime, so nothing can swap the file in
// between.
open_file win32::open_checked(const std::string& path, bool text, bool follow_links) {
    const HANDLE handle = regular_handle(path, follow_links);
    if (!handle) return nullptr;
    // The record first, so that running out of memory leaves nothing open.
    open_file f;
    try {
        f.reset(new file{nullptr});
    } catch (...) {
        CloseHandle(handle);
        throw;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle),
                                           _O_RDONLY | (text ? _O_TEXT : _O_BINARY));
    if (descriptor == -1) {
        CloseHandle(handle);
        return nullptr;
    }
    f->stream = _fdopen(descriptor, text ? "r" : "rb");
    if (f->stream == nullptr) {
        _close(descriptor);  // closes the handle too
        return nullptr;
    }
    return f;
}

namespace {
using win32::open_checked;
}  // namespace

std::string open_problem(const std::string& path, bool folder) {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    const win32::search found = win32::open_either(path, [&](const std::wstring& wide) {
        attributes = GetFileAttributesW(wide.c_str());
        return win32::search{INVALID_HANDLE_VALUE, attributes != INVALID_FILE_ATTRIBUTES};
    });
    if (!found.ok) return "Windows error " + std::to_string(GetLastError());
    const bool is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder != is_folder) return folder ? "not a folder" : "not a regular file";
    return "";
}

void file_closer::operator()(file* f) const noexcept {
    if (f->stream) std::fclose(f->stream);
    delete f;
}

open_file open_text(const std::string& path) {
    return open_checked(path, true);
}

open_file open_binary(const std::string& path) {
    return open_checked(path, false);
}

bool holds_regular_file(const std::string& folder, const std::string& name) {
    const DWORD bits = GetFileAttributesW(win32::wide_text(folder + "\\" + name, false).c_str());
    return bits != INVALID_FILE_ATTRIBUTES && (bits & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The source is the head's path: Windows finds any name without reading its folder.
open_file open_head_source(const text_head& head) {
    if (head.source.empty()) return nullptr;
    return open_text(head.source);
}

bool read_line(file& f, std::string& line) {
    line.clear();
    for (;;) {
        const int c = std::getc(f.stream);
        if (c == EOF) break;
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !line.empty();
}

std::size_t read_bytes(file& f, char* buffer, std::size_t capacity) {
    return std::fread(buffer, 1, capacity, f.stream);
}

std::uint64_t file_size(file& f) {
    const __int64 size = _filelengthi64(_fileno(f.stream));
    return size < 0 ? 0 : static_cast<std::uint64_t>(size);
}

bool write_new_file(const std::string& path, const std::string& bytes) {
    const std::wstring wide = win32::wide_text(path, false);
    const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool wrote = WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                                 nullptr) &&
                       written == bytes.size();
    const bool whole = CloseHandle(handle) && wrote;
    if (!whole) DeleteFileW(wide.c_str());
    return whole;
}

bool replace_file(const std::string& from, const std::string& to) {
    return MoveFileExW(win32::wide_text(from, false).c_str(), win32::wide_text(to, false).c_str(),
                       MOVEFILE_REPLACE_EXISTING) != 0;
}

bool remove_file(const std::string& path) {
    return DeleteFileW(win32::wide_text(path, false).c_str()) != 0;
}

std::uint64_t process_number() {
    return GetCurrentProcessId();
}

std::optional<std::int64_t> file_write_time(file& f) {
    struct _stat64 st;
    if (_fstat64(_fileno(f.stream), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtime);
}

// Through an open handle, as nothing else gives the change time: the handle asks for no access
// to the contents and shares everything, so that an editor saving at that moment is not held up.
// The file index is the identity (a creation time would not do: NTFS gives a file made again
// under a name just freed the old one's).
std::optional<file_stamp> stamp_of(const std::string& path) {
    const win32::search opened = win32::open_either(path, [](const std::wstring& wide) {
        const HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return win32::search{handle, handle != INVALID_HANDLE_VALUE};
    });
    if (!opened.ok) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    const bool known =
        GetFileInformationByHandle(opened.handle, &info) &&
        GetFileInformationByHandleEx(opened.handle, FileBasicInfo, &basic, sizeof basic);
    CloseHandle(opened.handle);
    if (!known) return std::nullopt;
    const auto join = [](DWORD high, DWORD low) {
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
    };
    file_stamp stamp{basic.LastWriteTime.QuadPart, basic.ChangeTime.QuadPart,
                     join(info.nFileSizeHigh, info.nFileSizeLow),
                     join(info.nFileIndexHigh, info.nFileIndexLow)};
    // FAT keeps no change time (it reads as the write time or as 0), so the later of the two.
    FILETIME now_time;
    GetSystemTimeAsFileTime(&now_time);
    constexpr std::int64_t ticks_per_second = 10000000;  // FILETIME counts 100 ns
    const std::int64_t now = join(now_time.dwHighDateTime, now_time.dwLowDateTime);
    stamp.settled = now - std::max(stamp.write_time, stamp.change_time) >=
                    stamp_settle_seconds * ticks_per_second;
    return stamp;
}
