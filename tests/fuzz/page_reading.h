// How a browser reads what the program writes into a page: the Shift_JIS decoder, character
// references, the URL of a javascript: link and its script string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cp932_pairs.h"
#include "text/sjis.h"

namespace reading {

// A name or path as the web server finds it on disk: the program holds a character that code
// page 932 cannot hold as its reference "&#N;", and its links carry that character's UTF-8 bytes.
inline std::string as_served(const std::string& held) {
    std::string out;
    for (std::size_t i = 0; i < held.size();) {
        std::uint32_t n = 0;
        const std::size_t length = decimal_reference(held, i, n);
        if (length > 0 && outside_cp932(n)) {
            append_utf8(out, n);
            i += length;
        } else {
            out += held[i++];
        }
    }
    return out;
}

using text = std::vector<std::uint32_t>;  // characters

// Characters the decoder makes, where the whole pair is kept in one value: U+FFFD for an
// error, and for a double-byte character a value above U+10FFFF that names its two bytes.
constexpr std::uint32_t replacement = 0xFFFD;
constexpr std::uint32_t pair_base = 0x110000;

inline bool is_lead(unsigned char b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

inline bool pair_mapped(unsigned char lead, unsigned char trail) {
    const int index = lead <= 0x9F ? lead - 0x81 : lead - 0xE0 + 31;
    return (cp932_pair_bits[index * 32 + trail / 8] >> (trail % 8)) & 1;
}

// The Shift_JIS decoder of the browsers: ASCII and 0x80 stand for themselves, 0xA1-0xDF are the
// half-width katakana, a lead byte (0x81-0x9F, 0xE0-0xFC) with a trail byte (0x40-0x7E,
// 0x80-0xFC) that make a character are that character; an unmapped pair is an error, and its
// trail byte is read again where it is ASCII; every other byte is an error.
inline text decode_shift_jis(const std::string& bytes) {
    text result;
    int lead = -1;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (lead >= 0) {
            const unsigned char l = static_cast<unsigned char>(lead);
            lead = -1;
            const bool trail = (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC);
            if (trail && pair_mapped(l, b)) {
                result.push_back(pair_base + (l << 8 | b));
                continue;
            }
            result.push_back(replacement);
            if (b >= 0x80) continue;  // not ASCII: taken into the error
        }
        if (b <= 0x80)
            result.push_back(b);
        else if (b >= 0xA1 && b <= 0xDF)
            result.push_back(0xFF61 + (b - 0xA1));
        else if (is_lead(b))
            lead = b;
        else
            result.push_back(replacement);
    }
    if (lead >= 0) result.push_back(replacement);
    return result;
}

inline text ascii(const std::string& s) {
    return text(s.begin(), s.end());
}

// An attribute value's character references, as the references the program writes: &amp; &lt;
// &gt; &quot; and decimal ones (1-7 digits, no leading zero). None where an "&" begins
// anything else. Line ends are normalised first, as the HTML parser does.
inline std::optional<text> decode_references(const text& in) {
    text normal;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r') {
            normal.push_back('\n');
            if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
        } else {
            normal.push_back(in[i] == 0 ? replacement : in[i]);
        }
    }
    text out;
    static const std::pair<const char*, char> named[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
    for (std::size_t i = 0; i < normal.size();) {
        if (normal[i] != '&') {
            out.push_back(normal[i++]);
            continue;
        }
        bool done = false;
        for (const auto& [name, c] : named) {
            const std::string n = name;
            if (i + n.size() <= normal.size() &&
                text(normal.begin() + i, normal.begin() + i + n.size()) == ascii(n)) {
                out.push_back(static_cast<unsigned char>(c));
                i += n.size();
                done = true;
                break;
            }
        }
        if (done) continue;
        // &#N;
        std::size_t j = i + 1;
        if (j < normal.size() && normal[j] == '#') {
            ++j;
            std::size_t start = j;
            std::uint32_t value = 0;
            while (j < normal.size() && normal[j] >= '0' && normal[j] <= '9' && j - start < 8) {
                value = value * 10 + (normal[j] - '0');
                ++j;
            }
            const std::size_t digits = j - start;
            if (digits >= 1 && digits <= 7 && normal[start] != '0' && j < normal.size() &&
                normal[j] == ';') {
                out.push_back(value);
                i = j + 1;
                continue;
            }
        }
        return std::nullopt;
    }
    return out;
}

// The script of a javascript: URL: tabs and line breaks removed, as the URL parser does, then
// the percent escapes undone. None where an escape gives a byte above 0x7F: browsers differ on
// those (chromium reads the whole script as Latin-1 then), and the program writes none.
inline std::optional<text> javascript_source(const text& url) {
    const text prefix = ascii("javascript:");
    text stripped;
    for (std::uint32_t c : url)
        if (c != '\t' && c != '\n' && c != '\r') stripped.push_back(c);
    if (stripped.size() < prefix.size() ||
        text(stripped.begin(), stripped.begin() + prefix.size()) != prefix)
        return std::nullopt;
    auto hex = [](std::uint32_t c) -> int {
        if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
        if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
        if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
        return -1;
    };
    text out;
    for (std::size_t i = prefix.size(); i < stripped.size(); ++i) {
        if (stripped[i] == '%' && i + 2 < stripped.size() && hex(stripped[i + 1]) >= 0 &&
            hex(stripped[i + 2]) >= 0) {
            const std::uint32_t byte =
                static_cast<std::uint32_t>(hex(stripped[i + 1]) * 16 + hex(stripped[i + 2]));
            if (byte >= 0x80) return std::nullopt;
            out.push_back(byte);
            i += 2;
        } else {
            out.push_back(stripped[i]);
        }
    }
    return out;
}

// A single-quoted JavaScript string literal from position at (just after its opening
// apostrophe): its value, and at set to just after its closing apostrophe. None where it has
// no end or holds a line break or a bad escape.
inline std::optional<text> js_string(const text& src, std::size_t& at) {
    text value;
    auto hexval = [](std::uint32_t c) -> int {
        if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
        if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
        if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
        return -1;
    };
    while (at < src.size()) {
        std::uint32_t c = src[at++];
        if (c == '\'') return value;
        if (c == '\n' || c == '\r') return std::nullopt;
        if (c != '\\') {
            value.push_back(c);
            continue;
        }
        if (at >= src.size()) return std::nullopt;
        c = src[at++];
        switch (c) {
            case 'n':
                value.push_back('\n');
                break;
            case 't':
                value.push_back('\t');
                break;
            case 'r':
                value.push_back('\r');
                break;
            case 'b':
                value.push_back('\b');
                break;
            case 'f':
                value.push_back('\f');
                break;
            case 'v':
                value.push_back('\v');
                break;
            case '\n':
                break;  // a line continuation
            case '\r':
                if (at < src.size() && src[at] == '\n') ++at;
                break;
            case 'x': {
                if (at + 2 > src.size() || hexval(src[at]) < 0 || hexval(src[at + 1]) < 0)
                    return std::nullopt;
                value.push_back(
                    static_cast<std::uint32_t>(hexval(src[at]) * 16 + hexval(src[at + 1])));
                at += 2;
                break;
            }
            case 'u': {
                if (at + 4 > src.size()) return std::nullopt;
                std::uint32_t v = 0;
                for (int k = 0; k < 4; ++k) {
                    if (hexval(src[at + k]) < 0) return std::nullopt;
                    v = v * 16 + static_cast<std::uint32_t>(hexval(src[at + k]));
                }
                value.push_back(v);
                at += 4;
                break;
            }
            default:
                if (c >= '1' && c <= '9') return std::nullopt;  // octal escapes: never written
                if (c == '0') {
                    if (at < src.size() && src[at] >= '0' && src[at] <= '9') return std::nullopt;
                    value.push_back(0);
                    break;
                }
                value.push_back(c);
        }
    }
    return std::nullopt;
}

// The argument of select_folder in an href value as the page holds it (bytes between the
// quotes): the whole script must be select_folder('...','F'); with F one of 0, 1, 2.
struct script_call {
    text path;
    char flag;
};

inline std::optional<script_call> read_select_folder(const std::string& href_bytes,
                                                     std::string* why) {
    auto refs = decode_references(decode_shift_jis(href_bytes));
    if (!refs) {
        *why = "an & that begins no reference the program writes";
        return std::nullopt;
    }
    auto src = javascript_source(*refs);
    if (!src) {
        *why = "not a javascript: URL";
        return std::nullopt;
    }
    const text head = ascii("select_folder('");
    if (src->size() < head.size() || text(src->begin(), src->begin() + head.size()) != head) {
        *why = "the script does not begin with select_folder('";
        return std::nullopt;
    }
    std::size_t at = head.size();
    auto path = js_string(*src, at);
    if (!path) {
        *why = "the script string has no end where it should";
        return std::nullopt;
    }
    const text rest(src->begin() + at, src->end());
    for (char flag : {'0', '1', '2'}) {
        if (rest == ascii(std::string(",'") + flag + "');")) return script_call{*path, flag};
    }
    *why = "the script string ends before its closing apostrophe";
    return std::nullopt;
}

}  // namespace reading
