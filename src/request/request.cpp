// Request handling: the request text and its fields, the body's length and rest, the notice of a
// run by hand, and the checks and dispatch of one request (the settings are settings.cpp's).
#include "request/request.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "reply/reply.h"
#include "text/ascii.h"
#include "text/decimal.h"
#include "text/json.h"
#include "text/name_match.h"
#include "text/sjis.h"

namespace {

// The body is read in pieces of this size; the fields keep what they need of each.
constexpr std::size_t body_piece = 16 * 1024;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::int64_t parse_length(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::uint64_t digits =
        parse_decimal(std::string_view(text).substr(i, end - i)).value_or(0);
    const auto value = static_cast<std::int64_t>(
        std::min<std::uint64_t>(digits, std::numeric_limits<std::int64_t>::max()));
    return negative ? -value : value;
}

// The value arrives byte by byte and is decoded as url_decoding reads a whole text: a "%" whose
// two following bytes are no hexadecimal digits stands for itself, and the bytes after it are
// read again.
void field_finder::value_reader::add(char raw) {
    if (cut_) return;
    if (escape_length_ < 0) {
        if (raw == '%')
            escape_length_ = 0;
        else
            decoded(static_cast<unsigned char>(raw == '+' ? ' ' : raw));
        return;
    }
    escape_[escape_length_++] = raw;
    if (escape_length_ < 2) return;
    escape_length_ = -1;
    const int high = hex_value(escape_[0]), low = hex_value(escape_[1]);
    if (high >= 0 && low >= 0) {
        decoded(static_cast<unsigned char>(high * 16 + low));
        return;
    }
    const char first = escape_[0], second = escape_[1];
    decoded('%');
    add(first);
    add(second);
}

// trim_blanks, as the bytes come. Its end scan leaves, of the run of blanks and 0xA1 bytes that
// ends a text, a single 0xA1 where that run begins with an odd number of 0xA1 bytes and nothing
// otherwise; its start scan drops blanks and pairs 0xA1 0xA1 up to the first other byte.
void field_finder::value_reader::decoded(unsigned char c) {
    if (cut_) return;
    if (c == 0) {
        cut_ = true;
        return;
    }
    const bool blank_or_a1 = is_single_blank(c) || c == 0xA1;
    if (blank_or_a1) {
        if (c == 0xA1 && run_counting_)
            ++run_a1_;
        else
            run_counting_ = false;
    }
    if (leading_) {
        if (is_single_blank(c) && !leading_a1_) return;
        if (c == 0xA1) {
            leading_a1_ = !leading_a1_;  // the second of a pair drops both
            return;
        }
        leading_ = false;
        if (leading_a1_) run_ += '\xA1';
    }
    if (blank_or_a1) {
        if (run_.size() <= field_capacity) run_ += static_cast<char>(c);
        return;
    }
    any_other_ = true;
    keep(run_.data(), run_.size());
    keep(reinterpret_cast<const char*>(&c), 1);
    run_.clear();
    run_counting_ = true;
    run_a1_ = 0;
}

void field_finder::value_reader::keep(const char* data, std::size_t length) {
    const std::size_t room = field_capacity - std::min(field_capacity, kept_.size());
    kept_.append(data, std::min(room, length));
}

std::string field_finder::value_reader::finish() {
    // A "%" at the end stands for itself, and so does one that the bytes after it start anew.
    while (escape_length_ >= 0) {
        const int waiting = escape_length_;
        const char first = escape_[0];
        escape_length_ = -1;
        decoded('%');
        if (waiting == 1) add(first);
    }
    std::string value = any_other_ ? std::move(kept_) : std::string();
    if (run_a1_ % 2 == 1 && value.size() < field_capacity) value += '\xA1';
    return value;
}

field_finder::field_finder()
    : fields_{{"SELECT_PATH=", 0, false, false, {}}, {"FLAG=", 0, false, false, {}},
              {"IMAGE=", 0, false, false, {}},       {"SORT=", 0, false, false, {}},
              {"FIND=", 0, false, false, {}},        {"FORMAT=", 0, false, false, {}},
              {"THUMB=", 0, false, false, {}},       {"DENSITY=", 0, false, false, {}},
              {"VIEW=", 0, false, false, {}}} {}

// Each key is looked for on its own, also inside the value of another, as a plain search of the
// whole text would find it. None of the keys begins with a text that it ends with, so a match
// that fails can only start again at the byte where it failed.
void field_finder::add(const char* data, std::size_t length) {
    for (field& f : fields_) {
        if (f.done) continue;
        const std::size_t key_length = std::char_traits<char>::length(f.key);
        for (std::size_t i = 0; i < length && !f.done; ++i) {
            const char c = data[i];
            if (f.reading) {
                if (c == '&' || c == '\n' || c == '\r')
                    f.done = true;
                else
                    f.value.add(c);
                continue;
            }
            if (c != f.key[f.matched]) f.matched = 0;
            if (c == f.key[f.matched] && ++f.matched == key_length) f.reading = true;
        }
    }
}

request_fields field_finder::finish() {
    request_fields result;
    result.select_path = fields_[0].value.finish();
    result.flag = fields_[1].value.finish();
    result.image = fields_[2].value.finish();
    result.sort = fields_[3].value.finish();
    result.find = fields_[4].value.finish();
    result.format = fields_[5].value.finish();
    result.thumb = fields_[6].value.finish();
    result.density = fields_[7].value.finish();
    result.view = fields_[8].value.finish();
    return result;
}

request_fields fields_of(const std::string& request_text) {
    field_finder finder;
    finder.add(request_text);
    return finder.finish();
}

// The body is read as text, as one line of at most CONTENT_LENGTH bytes, and goes through the
// finder as it arrives: a body of any length costs the same memory. The request text is the
// body, "&" and the query string; the body alone without a query string; the query string alone
// where the body is empty (it ends at its first zero byte).
request_fields read_request_fields(const environment& env, request_input& input) {
    std::optional<std::string> query = env_get(env, "QUERY_STRING");
    std::optional<std::string> method = env_get(env, "REQUEST_METHOD");
    std::optional<std::string> content_length = env_get(env, "CONTENT_LENGTH");
    if (method == "GET") return fields_of(query.value_or(""));
    if (method != "POST" || !env_get(env, "CONTENT_TYPE") || !content_length) return {};

    // Any length is taken, up to the largest signed 64-bit number (parse_length holds it there):
    // the body is read to that length, its first line feed, its end or the input's time bound,
    // whichever comes first, so a length that no body reaches costs nothing. A negative one
    // means no request text.
    std::int64_t left = parse_length(*content_length);
    if (left < 0) return {};
    const bool body_expected = left >= 1;
    field_finder finder;
    bool read_any = false, ended = false, body_empty = true, cut = false;
    char buffer[body_piece];
    while (left > 0 && !ended) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(left, static_cast<std::int64_t>(sizeof buffer)));
        std::size_t got = input.read(buffer, want);
        if (got == 0) break;
        read_any = true;
        if (const void* feed = std::memchr(buffer, '\n', got)) {
            got = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer) + 1;
            ended = true;
        }
        left -= static_cast<std::int64_t>(got);
        if (cut) continue;
        std::size_t take = got;
        if (const void* zero = std::memchr(buffer, '\0', got)) {
            take = static_cast<std::size_t>(static_cast<const char*>(zero) - buffer);
            cut = true;
        }
        if (take == 0) continue;
        finder.add(buffer, take);
        body_empty = false;
    }
    if (body_expected && !read_any) return {};
    if (query) {
        if (!body_empty) finder.add("&", 1);
        finder.add(*query);
    }
    return finder.finish();
}

std::optional<std::uint64_t> announced_body_length(const environment& server_env) {
    const std::optional<std::string> text = env_get(server_env, "CONTENT_LENGTH");
    if (!text) return std::nullopt;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(parse_length(*text), 0));
}

void drop_rest_of_body(cgi_standard_input& input, std::optional<std::uint64_t> length) {
    if (!length) return;
    const std::uint64_t taken = input.taken();
    if (taken >= *length) return;
    std::uint64_t left = std::min(*length - taken, most_body_dropped);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(most_drop_ms);
    char buffer[body_piece];
    while (left > 0) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (wait.count() <= 0) return;
        const std::size_t got = input.read_within(
            buffer, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer)),
            static_cast<int>(wait.count()));
        if (got == 0) return;
        left -= std::min<std::uint64_t>(got, left);
    }
}

std::string by_hand_notice(const std::string& settings_path) {
    return "folderview " FOLDERVIEW_VERSION
           ": a CGI program, which a web server starts for each request.\n"
           "Settings file: " +
           (settings_path.empty() ? std::string("none (the program's name has no \".\")")
                                  : settings_path) +
           "\nThe reply to the request in this environment follows on standard output.\n";
}

// Arguments alone prove nothing: a web server passes a query without "=" as arguments. Every web
// server sets GATEWAY_INTERFACE, and none gives the program a terminal.
void notice_if_started_by_hand(const environment& env,
                               const std::optional<std::string>& settings_path) {
    // On standard error only: the reply on standard output stays the same, byte for byte.
    if (!env_get(env, "GATEWAY_INTERFACE") && stderr_is_terminal())
        std::fputs(by_hand_notice(settings_path.value_or("")).c_str(), stderr);
}

namespace {

// The reply the fields ask for, once the settings are read and the selected path is checked.
void send_reply(request_context& rq, const request_fields& fields, kept_pages* pages) {
    const std::string& selected_path = fields.select_path;
    const std::string& flag = fields.flag;
    const std::string& image = fields.image;
    const bool thumbnail = rq.site.thumbnails && image.empty() && !fields.thumb.empty();
    if (thumbnail && path_refused(fields.thumb))
        report(rq, "thumbnail path refused, as one that could lead out of FILE_PATH: " +
                       json_string(fields.thumb));
    if (!image.empty())
        send_icon(rq, image);
    else if (thumbnail)
        send_thumbnail(rq, fields.thumb, fields.density == "2");
    else if (flag == "1")
        send_file_text(rq, selected_path);
    else if (rq.json)
        send_json_listing(rq, selected_path, parse_sort(fields.sort));
    else if (rq.site.zip_download && equal_ignoring_case(fields.format, "zip"))
        send_zip_download(rq, selected_path);
    else if (rq.site.thumbnails && fields.view == "pictures")
        send_picture_page(rq, selected_path);
    else if (rq.site.search && !fields.find.empty())
        send_search_page(rq, selected_path, fields.find, parse_sort(fields.sort));
    else if (pages)
        send_folder_page_kept(rq, selected_path, {parse_sort(fields.sort)}, *pages);
    else
        send_folder_page(rq, selected_path, {parse_sort(fields.sort)});
}

int answer(request_context& rq, const std::string& path, settings_file& settings,
           request_input& input, kept_pages* pages) {
    env_set(rq.env, "CURRENT_DIRECTORY", program_folder(path));
    if (settings.path) {
        refresh_settings_file(settings);
        if (!settings.opened) {
            rq.warning = message_settings_unopened(*settings.path);
            report(rq, "settings file " + json_string(*settings.path) +
                           " cannot be read: " + open_problem(*settings.path, false));
        }
        for (const std::string& line : settings.lines) apply_settings_line(rq.env, line);
    }
    use_time_zone(rq.env);

    // The fields come before any error is written, so that a request for JSON gets its errors
    // in JSON; nothing is written until then, so an HTML reply is the same bytes as ever.
    const request_fields fields = read_request_fields(rq.env, input);
    const std::string& selected_path = fields.select_path;
    const std::string& flag = fields.flag;
    const std::string& image = fields.image;
    std::vector<std::string> setting_problems;
    rq.site = read_settings(rq.env, setting_problems);
    for (const std::string& problem : setting_problems) report(rq, problem);
    rq.json = image.empty() && flag != "1" && rq.site.json_listing &&
              equal_ignoring_case(fields.format, "json");

    if (!settings.path) {
        report(rq, "no settings file: the program's file name holds no \".\"");
        fail(rq, message_settings_unnamed);
    }
    if (rq.warning && !rq.json) print_error_page(rq.out, *rq.warning);
    if (image.empty() && path_refused(selected_path)) {
        report(rq, "selected path refused, as one that could lead out of FILE_PATH: " +
                       json_string(selected_path));
        fail(rq, message_file_unopened);
    }
    send_reply(rq, fields, pages);
    return 0;
}

}  // namespace

int run_request(const std::string& program_path, settings_file& settings, environment env,
                request_input& input, out_stream& out, const problem_log& log, kept_pages* pages) {
    request_context rq{std::move(env), {}, out, false, std::nullopt, log};
    try {
        return answer(rq, program_path, settings, input, pages);
    } catch (const request_failed&) {
        return 1;
    } catch (const std::bad_alloc&) {
        // Written where the output stands, as any error page.
        if (rq.json)
            print_json_no_memory(out);
        else
            print_error_page(out, message_no_memory);
        return 1;
    }
}
