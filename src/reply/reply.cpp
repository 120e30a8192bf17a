// Reply framing: row indentation and the error page.
#include "reply/reply.h"

#include "platform/platform.h"
#include "text/sjis.h"

bool has_root(const settings& site) {
    return site.file_path && !site.file_path->empty();
}

std::string message_settings_unopened(const std::string& path) {
    return "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xAA\x8A\x4A\x82\xAF\x82\xDC\x82\xB9\x82\xF1[" +
           path + "]";
}

void print_indent(out_stream& out, const std::string& text, int n) {
    ::out(out, indent_text(text, n));
}

void print_error_page(out_stream& stream, const std::string& message) {
    out(stream, html_header);
    out(stream,
        "<HTML>\n"
        "<HEAD>\n"
        // ファイルサーチ
        "<TITLE>\x83\x74\x83\x40\x83\x43\x83\x8B\x83\x54\x81\x5B\x83\x60</TITLE>\n"
        "</HEAD>\n"
        "<BODY BGCOLOR=\"#0EFFFF\">");
    // No text is built here: the page must also be written where memory has run out.
    out(stream, "<H3>");
    out(stream, message);
    out(stream, "</H3>\n");
    out(stream,
        "</BODY>\n"
        "</HTML>\n");
}

void fail(out_stream& out, const std::string& message) {
    print_error_page(out, message);
    throw request_failed{};
}

void end_reply_early(out_stream& out) {
    out_flush(out);
    throw request_failed{};
}
