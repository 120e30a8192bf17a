// Fuzz target: the folder download's entry-name rule, against what an unpacking tool would make
// of the name it gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "text/sjis.h"
#include "text/zip.h"

namespace {

constexpr std::uint32_t replacement_character = 0xFFFD;

// The characters of a program text as the rule reads them: a reference to a character outside
// code page 932 as that character, a byte that is no character as U+FFFD.
std::u32string characters(const std::string& text) {
    std::u32string result;
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t c = 0, n = 0;
        std::size_t length = 0;
        if (text[at] == '&') {
            length = decimal_reference(text, at, n);
            if (length != 0 && outside_cp932(n))
                c = n;
            else
                length = 0;
        }
        if (length == 0) length = decode_cp932(text, at, c);
        if (length == 0) {
            c = replacement_character;
            length = 1;
        }
        result += static_cast<char32_t>(c);
        at += length;
    }
    return result;
}

bool dots_and_spaces(const std::u32string& name) {
    if (name.empty()) return false;
    for (char32_t c : name)
        if (c != U'.' && c != U' ') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::u32string read = characters(input);
    bool separator = false;
    for (char32_t c : read) separator = separator || c == U'\\' || c == U'/' || c == 0;
    const std::optional<zip_name> name = zip_component(input);
    // Left out exactly where no safe form exists: a separator, a NUL, dots and spaces, nothing.
    check(name.has_value() == (!separator && !input.empty() && !dots_and_spaces(read)),
          "zip_component leaves out exactly the names without a safe form", input);
    if (!name) return 0;

    // The UTF-8 form: well-formed, the input's characters with a colon as U+FF1A.
    std::u32string utf8;
    for (std::size_t at = 0; at < name->utf8.size();) {
        std::uint32_t c = 0;
        const std::size_t length = decode_utf8(name->utf8, at, c);
        check(length != 0, "the UTF-8 name is well-formed", input);
        utf8 += static_cast<char32_t>(c);
        at += length;
    }
    // Nothing that Windows cannot create or a terminal would run: no character Windows refuses in
    // a name, no control character, no device name (CON, nul.txt).
    for (char32_t c : utf8)
        check(std::u32string_view(U"<>:\"|?*").find(c) == std::u32string_view::npos && c >= 0x20 &&
                  !(c >= 0x7F && c < 0xA0),
              "no character that Windows refuses and no control character", input);
    // Each of the input's characters in turn, itself or its safe form, after a "_" for a device.
    std::u32string expected;
    bool changed = false;
    for (char32_t c : read) {
        char32_t safe = c;
        if (std::u32string_view(U"<>:\"|?*").find(c) != std::u32string_view::npos)
            safe = c + 0xFEE0;
        else if (c < 0x20)
            safe = 0x2400 + c;
        else if (c == 0x7F)
            safe = 0x2421;
        else if (c >= 0x80 && c < 0xA0)
            safe = 0xFFFD;
        changed = changed || safe != c;
        expected += safe;
    }
    if (utf8 != expected) {
        check(utf8 == U"_" + expected, "the UTF-8 name is the input's characters in safe forms",
              input);
        std::u32string base = expected.substr(0, expected.find(U'.'));
        while (!base.empty() && base.back() == U' ') base.pop_back();
        for (char32_t& c : base)
            if (c >= U'a' && c <= U'z') c -= 0x20;
        check(base.size() >= 3 && (base == U"CON" || base == U"PRN" || base == U"AUX" ||
                                   base == U"NUL" || base.starts_with(U"COM") ||
                                   base.starts_with(U"LPT") || base.starts_with(U"CONIN") ||
                                   base.starts_with(U"CONOUT")),
              "a prefix only for a device name", input);
        changed = true;
    }
    check(name->changed == changed, "changed says whether the safe form differs", input);
    check(!dots_and_spaces(utf8), "no name of dots and spaces alone", input);

    // The code page 932 form: each character in its code page 932 form, "_" for one without;
    // no backslash that is not a second byte, no slash, no colon.
    std::string cp932;
    for (char32_t c : utf8)
        if (!append_cp932(cp932, c)) cp932 += '_';
    check(name->cp932 == cp932, "the code page 932 name holds each character or _", input);
    sjis_scan scan;
    for (unsigned char c : name->cp932)
        check(scan.second(c) || (c != '\\' && c != '/' && c != ':'),
              "no separator or colon in the code page 932 name", input);
    return 0;
}
