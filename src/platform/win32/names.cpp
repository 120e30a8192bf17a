// Names of the Win32 layer: UTF-16 in Windows, code page 932 with references in the program.
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/win32/internal.h"
#include "text/sjis.h"

namespace {

constexpr UINT code_page = 932;

// Characters that the text helpers' table gives a form: one call for the whole run. Should
// Windows write a default character for one of them, the table's forms are used instead, so that
// the program holds the same bytes whatever the system's own table says.
void append_held(std::string& result, const wchar_t* text, std::size_t length) {
    if (length == 0) return;
    const int units = static_cast<int>(length);
    BOOL used_default = FALSE;
    const int size = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, text, units, nullptr, 0,
                                         nullptr, &used_default);
    if (size > 0 && !used_default) {
        const std::size_t at = result.size();
        result.resize(at + static_cast<std::size_t>(size));
        WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, text, units, &result[at], size,
                            nullptr, nullptr);
        return;
    }
    for (std::size_t i = 0; i < length; ++i) append_cp932(result, text[i]);
}

void append_wide(std::wstring& result, const std::string& text, std::size_t from, std::size_t to) {
    if (to <= from) return;
    const char* bytes = text.data() + from;
    const int length = static_cast<int>(to - from);
    // Bytes that are no code-page-932 text convert as the system would without the check, so
    // that they still name what they named through the ANSI functions on a Japanese Windows.
    DWORD flags = MB_ERR_INVALID_CHARS;
    int size = MultiByteToWideChar(code_page, flags, bytes, length, nullptr, 0);
    if (size == 0) {
        flags = 0;
        size = MultiByteToWideChar(code_page, flags, bytes, length, nullptr, 0);
    }
    if (size <= 0) return;
    const std::size_t at = result.size();
    result.resize(at + static_cast<std::size_t>(size));
    MultiByteToWideChar(code_page, flags, bytes, length, &result[at], size);
}

}  // namespace

std::string win32::program_text(const wchar_t* text, std::size_t length) {
    std::string result;
    result.reserve(length);
    std::size_t run = 0;  // where the run of characters with a code-page-932 form began
    for (std::size_t i = 0; i < length;) {
        std::uint32_t c = text[i];
        std::size_t units = 1;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00);
            units = 2;
        }
        if (c < 0x80 || cp932_holds(c)) {
            i += units;
            continue;
        }
        append_held(result, text + run, i - run);
        append_reference(result, c);
        i += units;
        run = i;
    }
    append_held(result, text + run, length - run);
    return result;
}

std::wstring win32::wide_text(const std::string& text, bool resolve) {
    std::wstring result;
    result.reserve(text.size());
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t n;
        const std::size_t length =
            resolve && text[i] == '&' ? decimal_reference(text, i, n) : std::size_t{0};
        if (length == 0 || !outside_cp932(n)) {
            ++i;
            continue;
        }
        append_wide(result, text, run, i);
        if (n >= 0x10000) {
            result += static_cast<wchar_t>(0xD800 + ((n - 0x10000) >> 10));
            result += static_cast<wchar_t>(0xDC00 + ((n - 0x10000) & 0x3FF));
        } else {
            result += static_cast<wchar_t>(n);
        }
        i += length;
        run = i;
    }
    append_wide(result, text, run, text.size());
    return result;
}

bool win32::holds_references(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t n;
        if (text[i] == '&' && decimal_reference(text, i, n) != 0 && outside_cp932(n)) return true;
    }
    return false;
}
