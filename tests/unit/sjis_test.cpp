// Unit tests of the Shift-JIS text helpers.
#include "text/sjis.h"

#include <gtest/gtest.h>

namespace {

// 表 is 0x95 0x5C: its second byte has the value of a backslash.
const std::string hyo = "\x95\x5C";

TEST(LeadByte, Ranges) {
    struct {
        unsigned char byte;
        bool lead;
    } cases[] = {
        {0x7F, false}, {0x80, true}, {0x9F, true}, {0xA0, false}, {0xB1, false},
        {0xDF, false}, {0xE0, true}, {0xFC, true}, {0xFD, true},  {0xFF, true},
    };
    for (auto c : cases) EXPECT_EQ(is_lead_byte(c.byte), c.lead) << int(c.byte);
}

struct scan_case {
    std::string text;
    int backslashes;
    std::string js;
    std::string url_path;
};

TEST(Scans, SecondBytesAreNotSeparators) {
    const scan_case cases[] = {
        {"", 0, "", ""},
        {"\\docs\\old", 2, "\\\\docs\\\\old", "/docs/old"},
        {"\\" + hyo + "\\x", 2, "\\\\" + hyo + "\\\\x", "/" + hyo + "/x"},
        // A half-width katakana is no lead byte: the backslash after it counts.
        {"\xB1\\", 1, "\xB1\\\\", "\xB1/"},
        // A lead byte as the last byte ends the scan. In a script string it is written as the
        // U+FFFD the browser reads for it, so that a backslash written after it stays a backslash.
        {"a\x95", 0, "a\\uFFFD", "a\x95"},
        // A lead byte followed by a byte below 0x40: two characters, the apostrophe is escaped.
        {"\x82'", 0, "\x82\\x27", "\x82'"},
        // Two lead bytes: the second is a second byte, so the backslash after it counts.
        {"\x81\x81\\", 1, "\x81\x81\\\\", "\x81\x81/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(count_backslashes(c.text), c.backslashes) << c.text;
        EXPECT_EQ(js_escape(c.text), c.js) << c.text;
        EXPECT_EQ(to_url_path(c.text), c.url_path) << c.text;
    }
}

TEST(Scans, SeparatorsAtTheEnd) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"\\", ""},
        {"/", ""},
        {"\\docs\\/\\", "\\docs"},
        {"\\docs\\old", "\\docs\\old"},
        // 0x5C as the second byte of 表 is no separator.
        {"\\" + hyo, "\\" + hyo},
        {"\\" + hyo + "\\", "\\" + hyo},
    };
    for (const auto& [path, folder] : cases)
        EXPECT_EQ(without_end_separators(path), folder) << path;
}

TEST(JsEscape, EveryLayerOfTheLink) {
    const std::pair<std::string, std::string> cases[] = {
        {"it's", "it\\x27s"},
        {"100%", "100%25"},
        {"a&b", "a&amp;b"},
        {"<\"q\">", "&lt;&quot;q&quot;&gt;"},
        // Only the first step spares second bytes: a "%" after a lead byte is still escaped.
        {"\x82%", "\x82%25"},
        {"http://x/?a=%27", "http://x/?a=%2527"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(js_escape(text), expected) << text;
}

// A 0x5C after a lead byte that makes no code-page-932 character with it is read by the browser
// as a backslash of its own, which would escape the next byte of the script string (the closing
// apostrophe, where the name ends there): js_escape doubles it.
TEST(JsEscape, BackslashAfterUnpairedLeadByte) {
    const std::pair<std::string, std::string> cases[] = {
        {"\\a\x82\x5C", "\\\\a\x82\\\\"},
        {"\x80\x5C", "\x80\\\\"},
        {"\xFD\x5C", "\xFD\\\\"},
        {"\\x\xFF\x5C\\y", "\\\\x\xFF\\\\\\\\y"},
        {"\x82\x5C'", "\x82\\\\\\x27"},
        // 0x80 and 0xFD-0xFF stand alone for the browser: the 0x5C after 0x80 0x95 is part of 表
        // there, and must not be doubled.
        {"\x80" + hyo, "\x80" + hyo},
        {"\xFD" + hyo + "\\", "\xFD" + hyo + "\\\\"},
        // A lead byte that nothing completes would take in the backslash of an escape after it.
        {"\x83'x", "\\uFFFD\\x27x"},
        {"\x95\n", "\\uFFFD\\n"},
        {"\x82'", "\x82\\x27"},
        {"\x83%", "\x83%25"},
        // Characters stay as they are: 表, and a character of the user-defined area.
        {hyo, hyo},
        {"\xF0\x5C", "\xF0\x5C"},
        {"\\" + hyo + "\\", "\\\\" + hyo + "\\\\"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(js_escape(text), expected) << text;

    // Every lead byte: these are the ones after which the browser splits the pair.
    const std::string unpaired = "\x80\x82\x85\x86\x88\xEB\xEC\xEF\xFC\xFD\xFE\xFF";
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        if (!is_lead_byte(static_cast<unsigned char>(lead))) continue;
        const std::string pair = {static_cast<char>(lead), '\\'};
        const bool doubled = unpaired.find(static_cast<char>(lead)) != std::string::npos;
        EXPECT_EQ(js_escape(pair), doubled ? pair + '\\' : pair) << lead;
    }
}

// The URL of a javascript: link loses every tab, line feed and carriage return: the script
// string carries them as escapes.
TEST(JsEscape, LineBreaksAndTabs) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"\tx", "\\tx"},
        {"\x82\n", "\x82\\n"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(js_escape(text), expected) << text;
}

// url_escape, for the base address, leaves everything but space and apostrophe; a segment of a
// path leaves no byte that ends or changes the path or the attribute.
TEST(UrlEscapes, BaseAndSegment) {
    struct {
        std::string text, base, segment;
    } cases[] = {
        {"a b's", "a%20b%27s", "a%20b%27s"},
        {"100%.gif", "100%.gif", "100%25.gif"},
        {"a#b?c&d", "a#b?c&d", "a%23b%3Fc%26d"},
        {"\"<>", "\"<>", "%22%3C%3E"},
        {std::string("\x01\x1F\x7F", 3), std::string("\x01\x1F\x7F", 3), "%01%1F%7F"},
        {"my docs/" + hyo, "my%20docs/" + hyo, "my%20docs%2F" + hyo},
        // Browsers read a backslash in an http address as a slash.
        {"\\evil.example\\pic.gif", "\\evil.example\\pic.gif", "%5Cevil.example%5Cpic.gif"},
        {"..\\..\\x.txt", "..\\..\\x.txt", "..%5C..%5Cx.txt"},
        // Characters the browser reads as such stay, 0x5C second bytes included (表, ソ).
        {hyo + "\x83\x5C" + "\xB1", hyo + "\x83\x5C" + "\xB1", hyo + "\x83\x5C" + "\xB1"},
        // A lead byte that the next byte does not complete, and the bytes that are no character
        // of the code page, reach the server as they are.
        {"x\x82\\.txt", "x\x82\\.txt", "x%82%5C.txt"},
        {"x\x80\\.txt", "x\x80\\.txt", "x%80%5C.txt"},
        {"\x81\x7F", "\x81\x7F", "%81%7F"},
        {"\xA0\xFD\xFE\xFF", "\xA0\xFD\xFE\xFF", "%A0%FD%FE%FF"},
        {"\x85\x81\x40", "\x85\x81\x40", "%85\x81\x40"},
        {"end\x95", "end\x95", "end%95"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_escape(c.text), c.base) << c.text;
        EXPECT_EQ(url_path_segment(c.text), c.segment) << c.text;
    }
}

TEST(UrlEscapes, FolderPathFromComponents) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "/"},
        {"\\my docs", "/my%20docs/"},
        {"\\docs\\old", "/docs/old/"},
        {"/docs/old", "/docs/old/"},
        // Empty components are left out: "//host" would be another server.
        {"\\\\evil.example\\x", "/evil.example/x/"},
        {"\\" + hyo + "\\a", "/" + hyo + "/a/"},
        {"\\x\x82\\y", "/x%82%5Cy/"},
    };
    for (const auto& [path, url] : cases) EXPECT_EQ(url_folder_path(path), url) << path;
}

TEST(UrlEscapes, ShortcutAddress) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://example.com/a?b=c", "http://example.com/a?b=c"},
        {"http://good.example\\@evil.example/", "http://good.example%5C@evil.example/"},
        {"http:\\\\evil.example", "http:%5C%5Cevil.example"},
        {"http://x/" + hyo, "http://x/" + hyo},
        {"http://x/\x82\\", "http://x/\x82%5C"},
    };
    for (const auto& [address, url] : cases) EXPECT_EQ(url_address(address), url) << address;
}

TEST(HtmlEscapes, MarkupCharacters) {
    EXPECT_EQ(html_text("R&D&copy.txt"), "R&amp;D&amp;copy.txt");
    EXPECT_EQ(html_text("<b>\"x\"</b>"), "&lt;b&gt;&quot;x&quot;&lt;/b&gt;");
    EXPECT_EQ(html_text("it's " + hyo), "it's " + hyo);
    // An attribute keeps no reference: the browser must read back the text itself.
    EXPECT_EQ(html_attr("/cgi-bin/a&#233;\"x<y>.cgi"), "/cgi-bin/a&amp;#233;&quot;x&lt;y&gt;.cgi");
    EXPECT_EQ(html_attr("/cgi-bin/folderview.cgi"), "/cgi-bin/folderview.cgi");
}

// ---- Characters outside code page 932 ---------------------------------------------------------

// Where Windows' code page 932 and other conversions (best fit, glibc's CP932) part ways.
TEST(CodePage932, FormsThatConvertBack) {
    struct {
        std::uint32_t character;
        std::string form;  // empty: none
    } cases[] = {
        {'A', "A"},           {0xFF61, "\xA1"},  // half-width katakana
        {0x8868, hyo},                           // 表
        {0xFF5E, "\x81\x60"},                    // fullwidth tilde, where JIS has the wave dash
        {0x2225, "\x81\x61"},  // parallel to, where JIS has the double vertical line
        {0xFF0D, "\x81\x7C"},  // fullwidth hyphen-minus
        {0xFFE2, "\x81\xCA"},  // fullwidth not sign: the JIS form, not the two copies
        {0x2160, "\x87\x54"},  // Roman numeral one: the NEC form, not the IBM copy
        {0x7E8A, "\xFA\x5C"},  // the IBM form, not the NEC-selected copy 0xED40
        {0xE000, "\xF0\x40"},  // the first user-defined character
        {0x00A5, ""},          // yen sign: best fit and glibc write a backslash
        {0x203E, ""},          // overline: best fit and glibc write a tilde
        {0x2212, ""},          // minus sign: best fit writes 0x817C
        {0x301C, ""},          // wave dash
        {0x2016, ""},          // double vertical line
        {0x00A2, ""},          // cent sign, where the code page has the fullwidth one
        {0x00E9, ""},          // é
        {0x0080, ""},          // the code page's single byte 0x80 is a lead byte here
        {0xF8F0, ""},          // likewise 0xA0 ...
        {0xF8F3, ""},          // ... and 0xFF
        {0x1F600, ""},         // beyond the Basic Multilingual Plane
    };
    for (const auto& c : cases) {
        std::string form;
        EXPECT_EQ(append_cp932(form, c.character), !c.form.empty()) << std::hex << c.character;
        EXPECT_EQ(form, c.form) << std::hex << c.character;
        EXPECT_EQ(cp932_holds(c.character), !c.form.empty()) << std::hex << c.character;
        if (c.form.empty()) continue;
        std::uint32_t back = 0;
        EXPECT_EQ(decode_cp932(c.form, 0, back), c.form.size()) << std::hex << c.character;
        EXPECT_EQ(back, c.character);
    }
}

TEST(CodePage932, DecodingBytes) {
    struct {
        std::string bytes;
        std::size_t length;
        std::uint32_t character;
    } cases[] = {
        {"\xED\x40", 2, 0x7E8A},  // a second form reads as the same character
        {"\x87\x90", 2, 0x2252}, {"\xDF", 1, 0xFF9F}, {"\x80", 0, 0},
        {"\xA0", 0, 0},          {"\xFD\x40", 0, 0},  {"\x81", 0, 0},  // a lead byte at the end
        {"\x81\x20", 0, 0},  // no second byte is below 0x40
        {"\x85\x40", 0, 0},  // an empty cell
    };
    for (const auto& c : cases) {
        std::uint32_t character = 0;
        EXPECT_EQ(decode_cp932(c.bytes, 0, character), c.length) << c.bytes;
        if (c.length != 0) {
            EXPECT_EQ(character, c.character) << c.bytes;
        }
    }
}

TEST(References, WellFormedOnly) {
    struct {
        std::string text;
        std::size_t length;
        std::uint32_t n;
    } cases[] = {
        {"&#233;", 6, 233}, {"&#9999999;x", 10, 9999999},
        {"&#1;", 4, 1},     {"&#0;", 0, 0},
        {"&#0233;", 0, 0},  {"&#99999999;", 0, 0},
        {"&#233", 0, 0},    {"&#xE9;", 0, 0},
        {"&#;", 0, 0},      {"&# 233;", 0, 0},
        {"&233;", 0, 0},    {"&#-1;", 0, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t n = 0;
        EXPECT_EQ(decimal_reference(c.text, 0, n), c.length) << c.text;
        if (c.length != 0) {
            EXPECT_EQ(n, c.n) << c.text;
        }
    }
}

// The four escapers with references: html_text lets a reference to a character outside code
// page 932 pass for the browser to show, url_path_segment writes its UTF-8 bytes, js_escape and
// every other escaping keep it as text. Any other reference is ordinary text everywhere.
TEST(References, InTheEscapers) {
    struct {
        std::string text, html, url_path, js;
    } cases[] = {
        {"caf&#233;.txt", "caf&#233;.txt", "caf%C3%A9.txt", "caf&amp;#233;.txt"},
        {"a&#165;b", "a&#165;b", "a%C2%A5b", "a&amp;#165;b"},  // ¥
        {"&#8254;&#8722;", "&#8254;&#8722;", "%E2%80%BE%E2%88%92", "&amp;#8254;&amp;#8722;"},
        {"&#128512;", "&#128512;", "%F0%9F%98%80", "&amp;#128512;"},
        {"&#12316;", "&#12316;", "%E3%80%9C", "&amp;#12316;"},  // wave dash
        {"&&#233;;", "&amp;&#233;;", "%26%C3%A9;", "&amp;&amp;#233;;"},
        {"\x82&#233;", "\x82&#233;", "%82%C3%A9", "\x82&amp;#233;"},  // "&" is no second byte
        // References that must stay text: ASCII (a name could end a script string), a character
        // that code page 932 holds, controls, separators and marks that hide, noncharacters,
        // surrogates, values beyond Unicode and malformed ones.
        {"&#39;", "&amp;#39;", "%26%2339;", "&amp;#39;"},
        {"&#60;", "&amp;#60;", "%26%2360;", "&amp;#60;"},
        {"&#34920;", "&amp;#34920;", "%26%2334920;", "&amp;#34920;"},  // 表
        {"&#0;", "&amp;#0;", "%26%230;", "&amp;#0;"},
        {"&#99999999;", "&amp;#99999999;", "%26%2399999999;", "&amp;#99999999;"},
        {"&#0233;", "&amp;#0233;", "%26%230233;", "&amp;#0233;"},
        {"&#233", "&amp;#233", "%26%23233", "&amp;#233"},
        {"&#xE9;", "&amp;#xE9;", "%26%23xE9;", "&amp;#xE9;"},
        {"&#55357;", "&amp;#55357;", "%26%2355357;", "&amp;#55357;"},          // a surrogate
        {"&#1114112;", "&amp;#1114112;", "%26%231114112;", "&amp;#1114112;"},  // beyond U+10FFFF
        {"&#8232;", "&amp;#8232;", "%E2%80%A8", "&amp;#8232;"},                // line separator
        {"&#8233;", "&amp;#8233;", "%E2%80%A9", "&amp;#8233;"},
        {"&#65279;", "&amp;#65279;", "%EF%BB%BF", "&amp;#65279;"},  // byte order mark
        {"&#133;", "&amp;#133;", "%C2%85", "&amp;#133;"},           // C1 control
        {"&#64976;", "&amp;#64976;", "%EF%B7%90", "&amp;#64976;"},  // U+FDD0
        {"&#65535;", "&amp;#65535;", "%EF%BF%BF", "&amp;#65535;"},
        {"&#1114111;", "&amp;#1114111;", "%F4%8F%BF%BF", "&amp;#1114111;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(html_text(c.text), c.html) << c.text;
        EXPECT_EQ(url_path_segment(c.text), c.url_path) << c.text;
        EXPECT_EQ(js_escape(c.text), c.js) << c.text;
        EXPECT_EQ(url_escape(c.text), c.text) << c.text;
    }
}

// What the browser makes of a js_escape text in a javascript: link, layer by layer: character
// references, then percent escapes, then the string literal.
std::string as_script_string(const std::string& escaped) {
    std::string html;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        bool matched = false;
        for (auto [entity, c] :
             {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}}) {
            const std::string e = entity;
            if (escaped.compare(i, e.size(), e) == 0) {
                html += c;
                i += e.size() - 1;
                matched = true;
                break;
            }
        }
        if (!matched) html += escaped[i];
    }
    std::string percent;
    for (std::size_t i = 0; i < html.size(); ++i) {
        if (html[i] == '%' && i + 2 < html.size()) {
            percent += static_cast<char>(std::stoi(html.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            percent += html[i];
    }
    std::string value;
    sjis_scan scan;
    for (std::size_t i = 0; i < percent.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(percent[i]);
        if (scan.second(c) || c != '\\') {
            value += percent[i];
        } else if (percent.compare(i, 4, "\\x27") == 0) {
            value += '\'';
            i += 3;
        } else {
            value += percent[++i];
        }
    }
    return value;
}

// A name with a character that the browser's Shift_JIS encoder would post as another character
// (¥ as a backslash, ‾ as a tilde, − as 0x817C) reaches the script as its reference, text that
// the form posts back unchanged.
TEST(References, ScriptStringsKeepThem) {
    const std::string names[] = {
        "\\a&#165;b.txt",   "\\&#8254;.log",      "\\1&#8722;2.txt",        "\\&#233;.txt",
        "\\it's &#39;.txt", "\\100% &amp; &#38;", "\\" + hyo + "&#233;\\x",
    };
    for (const auto& name : names) EXPECT_EQ(as_script_string(js_escape(name)), name) << name;
}

TEST(Indent, FullWidthSpacesPerLevel) {
    const std::string sp = "\x81\x40";
    struct {
        std::string text;
        int n;
        std::string expected;
    } cases[] = {
        {"", 0, ""},        {"", 1, sp},         {"\\docs\\old", 1, sp + sp + sp},
        {"\\docs", -2, sp}, {"\\" + hyo, 0, sp},
    };
    for (const auto& c : cases) EXPECT_EQ(indent_text(c.text, c.n), c.expected) << c.text;
}

TEST(TrimBlanks, BothEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \tabc \n", "abc"},
        {"\xA1\xA1"
         "abc\xA1\xA1",
         "abc"},
        {"abc\r", "abc\r"},
        {"abc\xA1", "abc\xA1"},
        {"abc \xA1", "abc"},
        {"\xA1", "\xA1"},
        {" \xA1\xA1\tabc", "abc"},
        {"\xA1"
         "abc",
         "\xA1"
         "abc"},
        {"abc\xA1\xA1\xA1", "abc\xA1"},
        {" \n\t", ""},
    };
    for (const auto& [text, expected] : cases) {
        std::string t = text;
        trim_blanks(t);
        EXPECT_EQ(t, expected) << text;
    }
}

}  // namespace
