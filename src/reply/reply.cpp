// Reply framing: row indentation, the error page and its JSON form.
#include "reply/reply.h"

#include "platform/platform.h"
#include "text/json.h"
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

std::string bounded_problem_line(const std::string& line) {
    if (line.size() <= longest_problem_line) return line;
    std::size_t cut = longest_problem_line - sizeof problem_line_cut + 1;
    // Back to the start of a UTF-8 character, so that the line stays readable text.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return line.substr(0, cut) + problem_line_cut;
}

void report(const request_context& rq, const std::string& line) {
    if (rq.log) rq.log(bounded_problem_line(line));
}

void print_json_error(const request_context& rq, const std::string& message) {
    std::string body = std::string(json_header) + "{\"error\":" + json_string(message);
    if (rq.warning) body += ",\"warning\":" + json_string(*rq.warning);
    out(rq.out, body + "}\n");
}

void print_json_no_memory(out_stream& stream) {
    out(stream, json_header);
    // The message in UTF-8: メモリ領域が確保できませんでした。
    out(stream,
        "{\"error\":\"\xE3\x83\xA1\xE3\x83\xA2\xE3\x83\xAA\xE9\xA0\x98\xE5\x9F\x9F\xE3\x81\x8C\xE7"
        "\xA2\xBA\xE4\xBF\x9D\xE3\x81\xA7\xE3\x81\x8D\xE3\x81\xBE\xE3\x81\x9B\xE3\x82\x93\xE3\x81"
        "\xA7"
        "\xE3\x81\x97\xE3\x81\x9F\xE3\x80\x82\"}\n");
}

void fail(const request_context& rq, const std::string& message) {
    if (rq.json)
        print_json_error(rq, message);
    else
        print_error_page(rq.out, message);
    throw request_failed{};
}

void end_reply_early(out_stream& out) {
    out_flush(out);
    throw request_failed{};
}

void fail_without_root(const request_context& rq) {
    // A settings line with an empty value removes the entry: the two look alike.
    report(rq, "FILE_PATH is not set in the settings file, or is empty");
    fail(rq, message_file_unopened);
}
