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

TEST(UrlEscapes, PlainAndStrict) {
    struct {
        std::string text, plain, strict;
    } cases[] = {
        {"a b's", "a%20b%27s", "a%20b%27s"},
        {"100%.gif", "100%.gif", "100%25.gif"},
        {"a#b?c&d", "a#b?c&d", "a%23b%3Fc%26d"},
        {"\"<>", "\"<>", "%22%3C%3E"},
        {std::string("\x01\x1F\x7F", 3), std::string("\x01\x1F\x7F", 3), "%01%1F%7F"},
        {"/my docs/" + hyo, "/my%20docs/" + hyo, "/my%20docs/" + hyo},
        // 0x7F after a lead byte is the second byte of that character.
        {"\x81\x7F", "\x81\x7F", "\x81\x7F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_escape(c.text), c.plain) << c.text;
        EXPECT_EQ(url_path_escape(c.text), c.strict) << c.text;
    }
}

TEST(HtmlEscape, MarkupCharacters) {
    EXPECT_EQ(html_escape("R&D&copy.txt"), "R&amp;D&amp;copy.txt");
    EXPECT_EQ(html_escape("<b>\"x\"</b>"), "&lt;b&gt;&quot;x&quot;&lt;/b&gt;");
    EXPECT_EQ(html_escape("it's " + hyo), "it's " + hyo);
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
