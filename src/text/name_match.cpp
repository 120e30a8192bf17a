// Matching of names against a search text, with the foldings a Japanese user takes as alike,
// and against the wildcard patterns of HIDE.
#include "text/name_match.h"

#include <cstdint>

#include "text/ascii.h"
#include "text/sjis.h"

namespace {

// The full-width forms of the half-width katakana 0xA1-0xDF, in order (code page 932).
constexpr std::uint16_t full_width_kana[] = {
    0x8142, 0x8175, 0x8176, 0x8141, 0x8145, 0x8392, 0x8340, 0x8342, 0x8344, 0x8346, 0x8348,
    0x8383, 0x8385, 0x8387, 0x8362, 0x815B, 0x8341, 0x8343, 0x8345, 0x8347, 0x8349, 0x834A,
    0x834C, 0x834E, 0x8350, 0x8352, 0x8354, 0x8356, 0x8358, 0x835A, 0x835C, 0x835E, 0x8360,
    0x8363, 0x8365, 0x8367, 0x8369, 0x836A, 0x836B, 0x836C, 0x836D, 0x836E, 0x8371, 0x8374,
    0x8377, 0x837A, 0x837D, 0x837E, 0x8380, 0x8381, 0x8382, 0x8384, 0x8386, 0x8388, 0x8389,
    0x838A, 0x838B, 0x838C, 0x838D, 0x838F, 0x8393, 0x814A, 0x814B,
};
static_assert(sizeof full_width_kana / sizeof full_width_kana[0] == 0xDF - 0xA1 + 1);

constexpr unsigned char voiced_mark = 0xDE, semi_voiced_mark = 0xDF;
// The full-width letter "vu", which is not the letter after "u" in the code page.
constexpr std::uint16_t full_width_vu = 0x8394;

// The full-width letter of a half-width one with a mark after it; 0 where there is none. The
// voiced letters follow their plain ones in the code page (ka 0x834A, ga 0x834B), the
// semi-voiced ones of ha to ho follow those (ba 0x836F, pa 0x8370).
std::uint16_t marked_kana(unsigned char letter, unsigned char mark) {
    const std::uint16_t plain = full_width_kana[letter - 0xA1];
    const bool ka_to_to = letter >= 0xB6 && letter <= 0xC4,
               ha_to_ho = letter >= 0xCA && letter <= 0xCE;
    if (mark == voiced_mark) {
        if (letter == 0xB3) return full_width_vu;
        if (ka_to_to || ha_to_ho) return plain + 1;
    } else if (mark == semi_voiced_mark && ha_to_ho) {
        return plain + 2;
    }
    return 0;
}

// Units above any code-page-932 character: a reference's character, set apart.
constexpr char32_t reference_unit = 0x1000000;

char32_t folded_pair(unsigned char lead, unsigned char trail) {
    if (lead == 0x82) {
        if (trail >= 0x60 && trail <= 0x79) return U'a' + (trail - 0x60);
        if (trail >= 0x81 && trail <= 0x9A) return U'a' + (trail - 0x81);
        if (trail >= 0x4F && trail <= 0x58) return U'0' + (trail - 0x4F);
    }
    return static_cast<char32_t>(lead << 8 | trail);
}

}  // namespace

namespace {

// The unit of wildcard_units that begins at text[at], and its length in bytes.
std::size_t wildcard_unit(const std::string& text, std::size_t at, char32_t& unit) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    std::uint32_t n = 0;
    if (c == '&') {
        if (const std::size_t length = decimal_reference(text, at, n);
            length != 0 && outside_cp932(n)) {
            unit = static_cast<char32_t>(reference_unit + n);
            return length;
        }
    }
    if (is_lead_byte(c) && at + 1 < text.size() &&
        static_cast<unsigned char>(text[at + 1]) >= 0x40) {
        unit = static_cast<char32_t>(c << 8 | static_cast<unsigned char>(text[at + 1]));
        return 2;
    }
    unit = static_cast<char32_t>(static_cast<unsigned char>(ascii_fold(static_cast<char>(c))));
    return 1;
}

}  // namespace

std::u32string wildcard_units(const std::string& text) {
    std::u32string units;
    units.reserve(text.size());
    char32_t unit = 0;
    for (std::size_t at = 0; at < text.size();) {
        at += wildcard_unit(text, at, unit);
        units += unit;
    }
    return units;
}

bool wildcard_match(const std::u32string& p, const std::string& name) {
    // The greedy walk with one step back: on a mismatch after a "*", that "*" takes one unit
    // more. Each "*" only ever moves on, so the walk is at most the product of the lengths. The
    // name is cut into units as the walk goes, with nothing allocated: every position it keeps
    // is the start of a unit.
    std::size_t pi = 0, ni = 0, star = std::u32string::npos, star_ni = 0;
    char32_t unit = 0;
    while (ni < name.size()) {
        const std::size_t length = wildcard_unit(name, ni, unit);
        if (pi < p.size() && p[pi] != U'*' && (p[pi] == U'?' || p[pi] == unit)) {
            ++pi;
            ni += length;
        } else if (pi < p.size() && p[pi] == U'*') {
            star = pi++;
            star_ni = ni;
        } else if (star != std::u32string::npos) {
            pi = star + 1;
            star_ni += wildcard_unit(name, star_ni, unit);
            ni = star_ni;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    return pi == p.size();
}

std::u32string search_key(const std::string& text) {
    std::u32string key;
    key.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == '&') {
            std::uint32_t n = 0;
            if (const std::size_t length = decimal_reference(text, at, n);
                length != 0 && outside_cp932(n)) {
                key += static_cast<char32_t>(reference_unit + n);
                at += length;
                continue;
            }
        }
        if (c >= 0xA1 && c <= 0xDF) {
            const unsigned char next =
                at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
            if (const std::uint16_t marked = marked_kana(c, next)) {
                key += static_cast<char32_t>(marked);
                at += 2;
            } else {
                key += static_cast<char32_t>(full_width_kana[c - 0xA1]);
                ++at;
            }
            continue;
        }
        if (is_lead_byte(c) && at + 1 < text.size() &&
            static_cast<unsigned char>(text[at + 1]) >= 0x40) {
            key += folded_pair(c, static_cast<unsigned char>(text[at + 1]));
            at += 2;
            continue;
        }
        key += static_cast<char32_t>(static_cast<unsigned char>(ascii_fold(static_cast<char>(c))));
        ++at;
    }
    return key;
}

bool name_holds(const std::u32string& name_key, const std::u32string& text_key) {
    return !text_key.empty() && name_key.find(text_key) != std::u32string::npos;
}
