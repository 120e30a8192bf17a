// The Win32 layer: C runtime streams and environment, FindFirstFileA enumeration, runtime local
// time.
#ifndef _CRT_SECURE_NO_WARNINGS
#define _CRT_SECURE_NO_WARNINGS  // getenv is the runtime's own view of the environment we want
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/platform.h"

namespace {

constexpr std::size_t out_buffer_size = 4096;

// The runtime's streams start in text mode already; setting the modes and the buffer here, before
// the first byte, makes the reply bytes independent of how the web server created the handles.
void prepare_streams() {
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    _setmode(_fileno(stdin), _O_TEXT);
    _setmode(_fileno(stdout), _O_TEXT);
    std::setvbuf(stdout, nullptr, _IOFBF, out_buffer_size);
}

// FILETIME counts 100 ns steps from 1601-01-01 UTC.
constexpr std::int64_t filetime_per_second = 10000000;
constexpr std::int64_t seconds_1601_to_1970 = 11644473600;

std::int64_t unix_seconds(const FILETIME& time) {
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<std::int64_t>(ticks / filetime_per_second) - seconds_1601_to_1970;
}

}  // namespace

struct file {
    std::FILE* stream;
};

void out(const std::string& text) {
    out(text.data(), text.size());
}

void out(const char* data, std::size_t length) {
    prepare_streams();
    if (length != 0) std::fwrite(data, 1, length, stdout);
}

void out_flush() {
    prepare_streams();
    std::fflush(stdout);
}

// No flush before the switch: the runtime translates line feeds when it hands the buffer to the
// handle, so bytes still buffered go out in binary mode, as the icon reply relies on.
void out_set_binary() {
    prepare_streams();
    _setmode(_fileno(stdout), _O_BINARY);
}

void exit_process(int status) {
    prepare_streams();
    std::fflush(stdout);
    std::exit(status);
}

bool read_stdin_line(std::string& line, std::int64_t max_bytes) {
    prepare_streams();
    line.clear();
    if (max_bytes <= 0) return true;
    // The runtime's text mode does the reading rules: CR LF arrives as LF, 0x1A as the end.
    while (static_cast<std::int64_t>(line.size()) < max_bytes) {
        const int c = std::getc(stdin);
        if (c == EOF) break;
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !line.empty();
}

std::optional<std::string> env_get(const std::string& name) {
    // The runtime matches names without regard to case, as Windows itself does.
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void env_set(const std::string& name, const std::string& value) {
    // _putenv keeps its own copy, and "NAME=" removes the entry.
    const std::string entry = name + "=" + value;
    _putenv(entry.c_str());
    // The runtime reads TZ only in _tzset; local_time calls it as well, this keeps the two in step
    // for anything else that asks the runtime for local time.
    if (_stricmp(name.c_str(), "TZ") == 0) _tzset();
}

std::string program_path(int argc, char** argv) {
    // Web servers on Windows start a CGI program by its full path, which is what the program needs.
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) return std::string();
    return std::string(argv[0]);
}

bool find_entries(const std::string& pattern, std::vector<dir_entry>& entries) {
    WIN32_FIND_DATAA data;
    const HANDLE search = FindFirstFileA(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return false;
    do {
        dir_entry entry;
        entry.name = data.cFileName;
        entry.attributes = data.dwFileAttributes;
        entry.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        entry.has_time =
            data.ftLastWriteTime.dwLowDateTime != 0 || data.ftLastWriteTime.dwHighDateTime != 0;
        if (entry.has_time) entry.write_time = unix_seconds(data.ftLastWriteTime);
        entries.push_back(entry);
    } while (FindNextFileA(search, &data));
    FindClose(search);
    return true;
}

// FindNextFileA gives size and time with every name at no extra cost.
bool find_entry_kinds(const std::string& pattern, std::vector<dir_entry>& entries) {
    return find_entries(pattern, entries);
}

namespace {

// Opens the path only where it names a regular disk file. Device names (CON, AUX, COM1, NUL) and
// pipes would otherwise open as streams that block or never end; the handle that was checked is
// the one handed to the runtime, so nothing can swap the file in between.
file* open_checked(const std::string& path, bool text) {
    const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(handle);
        return nullptr;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle),
                                           _O_RDONLY | (text ? _O_TEXT : _O_BINARY));
    if (descriptor == -1) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = _fdopen(descriptor, text ? "r" : "rb");
    if (stream == nullptr) {
        _close(descriptor);  // closes the handle too
        return nullptr;
    }
    return new file{stream};
}

}  // namespace

file* open_text(const std::string& path) {
    return open_checked(path, true);
}

file* open_binary(const std::string& path) {
    return open_checked(path, false);
}

bool read_line(file* f, std::string& line) {
    line.clear();
    for (;;) {
        const int c = std::getc(f->stream);
        if (c == EOF) break;
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !line.empty();
}

std::size_t read_bytes(file* f, char* buffer, std::size_t capacity) {
    return std::fread(buffer, 1, capacity, f->stream);
}

void close_file(file* f) {
    if (f == nullptr) return;
    std::fclose(f->stream);
    delete f;
}

bool local_time(std::int64_t seconds, local_tm& result) {
    // Each call reads TZ afresh, so that an entry set by the settings file or by the web server is
    // followed without relying on when the runtime first looked.
    _tzset();
    const __time64_t moment = seconds;
    std::tm tm{};
    if (_localtime64_s(&tm, &moment) != 0) return false;
    result.year = tm.tm_year + 1900;
    result.month = tm.tm_mon;
    result.day = tm.tm_mday;
    result.hour = tm.tm_hour;
    result.minute = tm.tm_min;
    result.second = tm.tm_sec;
    result.weekday = tm.tm_wday;
    return true;
}
