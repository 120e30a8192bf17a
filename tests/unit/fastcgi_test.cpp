// Unit tests of the FastCGI module: records, pairs, a connection's state and the serving of one
// connection over a channel that plays the web server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fastcgi/protocol.h"
#include "fastcgi/serve.h"

namespace {

using namespace fastcgi;

std::string record_bytes(std::uint8_t type, std::uint16_t id, const std::string& content) {
    std::string r;
    append_record(r, type, id, content.data(), content.size());
    return r;
}

std::string begin(std::uint16_t id, std::uint16_t role = role_responder, bool keep = false) {
    const std::string body = {static_cast<char>(role >> 8),
                              static_cast<char>(role & 0xFF),
                              static_cast<char>(keep ? flag_keep_conn : 0),
                              0,
                              0,
                              0,
                              0,
                              0};
    return record_bytes(begin_request, id, body);
}

std::string params_bytes(std::uint16_t id, const pairs& p) {
    std::string content;
    for (const auto& [name, value] : p) append_pair(content, name, value);
    std::string r;
    append_stream(r, params, id, content.data(), content.size());
    return r + record_bytes(params, id, "");
}

std::string input_bytes(std::uint16_t id, const std::string& data) {
    std::string r;
    append_stream(r, stdin_stream, id, data.data(), data.size());
    return r + record_bytes(stdin_stream, id, "");
}

// Records as "type:id:content" texts, the contents of a stream's records joined into one.
std::vector<std::string> decode(const std::string& bytes) {
    std::vector<std::string> result;
    std::size_t at = 0;
    record r;
    std::string joined;
    while (take_record(bytes, at, r) == take_result::record) {
        if (r.type == stdout_stream && !r.content.empty()) {
            joined += r.content;
            continue;
        }
        if (r.type == stdout_stream) {
            result.push_back("stdout:" + std::to_string(r.request_id) + ":" + joined);
            joined.clear();
            continue;
        }
        result.push_back(std::to_string(r.type) + ":" + std::to_string(r.request_id) + ":" +
                         r.content);
    }
    EXPECT_EQ(at, bytes.size()) << "bytes after the last whole record";
    return result;
}

std::string end_body(std::uint32_t app, std::uint8_t status) {
    std::string r;
    append_end_request(r, 1, {app, status});
    return r.substr(header_size, 8);
}

TEST(FastcgiRecords, PaddedAndSplit) {
    const struct {
        std::size_t length;
        std::size_t records, bytes;
    } cases[] = {
        {0, 0, 0},
        {1, 1, 16},
        {8, 1, 16},
        {65528, 1, 65536},
        {65529, 2, 65536 + 16},
        {200000, 4, 3 * 65536 + 16 + (200000 - 3 * 65528 + 7) / 8 * 8 - 8},
    };
    for (const auto& c : cases) {
        const std::string data(c.length, 'x');
        std::string bytes;
        append_stream(bytes, stdout_stream, 7, data.data(), data.size());
        EXPECT_EQ(bytes.size() % 8, 0u) << c.length;
        std::size_t at = 0, count = 0;
        std::string joined;
        record r;
        while (take_record(bytes, at, r) == take_result::record) {
            ++count;
            EXPECT_EQ(r.request_id, 7);
            joined += r.content;
        }
        EXPECT_EQ(count, c.records) << c.length;
        EXPECT_EQ(joined, data);
        EXPECT_EQ(at, bytes.size());
    }
}

TEST(FastcgiRecords, TakeRecordEdges) {
    const std::string whole = record_bytes(params, 3, "abc");
    const struct {
        std::string bytes;
        take_result expected;
    } cases[] = {
        {whole, take_result::record},
        {whole.substr(0, 7), take_result::incomplete},
        {whole.substr(0, whole.size() - 1), take_result::incomplete},  // padding not all there
        {"\x02" + whole.substr(1), take_result::malformed},
        {std::string("\x01\x05\x00\x01\xFF\xFF\xFF\x00", 8) + std::string(65535 + 255, 'a'),
         take_result::record},
    };
    for (const auto& c : cases) {
        std::size_t at = 0;
        record r;
        EXPECT_EQ(take_record(c.bytes, at, r), c.expected);
        if (c.expected != take_result::record) {
            EXPECT_EQ(at, 0u);
        }
    }
}

TEST(FastcgiPairs, LengthsAndTruncation) {
    const pairs sample = {{"A", ""},
                          {std::string(127, 'n'), std::string(128, 'v')},
                          {"LONG", std::string(70000, 'x')}};
    std::string content;
    for (const auto& [n, v] : sample) append_pair(content, n, v);
    pairs got;
    ASSERT_TRUE(read_pairs(content, got));
    EXPECT_EQ(got, sample);
    for (std::size_t cut : {std::size_t{1}, std::size_t{3}, content.size() - 1}) {
        pairs partial;
        EXPECT_FALSE(read_pairs(content.substr(0, content.size() - cut), partial)) << cut;
    }
    pairs huge;
    EXPECT_FALSE(read_pairs(std::string("\xFF\xFF\xFF\xFF\x01", 5) + "ab", huge));
}

// The connection's answers to what a web server may send, fed a byte at a time and all at once.
TEST(FastcgiConnection, RecordsAnswered) {
    std::string get_values_asked;
    append_pair(get_values_asked, "FCGI_MAX_CONNS", "");
    append_pair(get_values_asked, "FCGI_MPXS_CONNS", "");
    append_pair(get_values_asked, "OTHER", "");
    std::string get_values_told;
    append_pair(get_values_told, "FCGI_MAX_CONNS", "1");
    append_pair(get_values_told, "FCGI_MPXS_CONNS", "0");
    const std::string unknown_body = std::string("\x63", 1) + std::string(7, '\0');

    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> replies;
        bool ready, broken, aborted;
    } cases[] = {
        {"a request", begin(1) + params_bytes(1, {{"A", "1"}}), {}, true, false, false},
        {"get values",
         record_bytes(get_values, 0, get_values_asked),
         {"10:0:" + get_values_told},
         false,
         false,
         false},
        {"unknown management type",
         record_bytes(99, 0, ""),
         {"11:0:" + unknown_body},
         false,
         false,
         false},
        {"another role", begin(2, 2), {"3:2:" + end_body(0, unknown_role)}, false, false, false},
        {"a second request on the connection",
         begin(1) + begin(2),
         {"3:2:" + end_body(0, cant_mpx_conn)},
         false,
         false,
         false},
        {"a second begin of the request in progress", begin(1) + begin(1), {}, false, false, false},
        {"records of another request",
         begin(1) + params_bytes(5, {{"A", "1"}}),
         {},
         false,
         false,
         false},
        {"abort", begin(1) + record_bytes(abort_request, 1, ""), {}, false, false, true},
        {"a short begin", record_bytes(begin_request, 1, "abc"), {}, false, true, false},
        {"a begin of id 0",
         std::string(begin(1)).replace(3, 1, 1, '\0'),
         {"11:0:" + std::string("\x01", 1) + std::string(7, '\0')},
         false,
         false,
         false},
        {"version 2", "\x02" + begin(1).substr(1), {}, false, true, false},
        {"params over the limit",
         begin(1) +
             [] {
                 std::string r;
                 const std::string chunk(60000, 'p');
                 for (int i = 0; i < 18; ++i) r += record_bytes(params, 1, chunk);
                 return r;
             }(),
         {},
         false,
         true,
         false},
    };
    for (const auto& c : cases) {
        for (bool bytewise : {false, true}) {
            connection conn;
            if (bytewise) {
                for (char b : c.bytes) {
                    conn.received.push_back(b);
                    take_records(conn);
                }
            } else {
                conn.received = c.bytes;
                take_records(conn);
            }
            EXPECT_EQ(decode(conn.replies), c.replies) << c.name;
            EXPECT_EQ(request_ready(conn), c.ready) << c.name;
            EXPECT_EQ(conn.broken, c.broken) << c.name;
            EXPECT_EQ(conn.request.aborted, c.aborted) << c.name;
        }
    }
}

TEST(FastcgiConnection, ArrivedAsFarAsTheReplyReads) {
    const std::string request = begin(1) + params_bytes(1, {{"A", "1"}});
    const std::string half_bound(max_waiting_input / 2, 'x');
    const struct {
        const char* name;
        std::string bytes;
        bool arrived;
    } cases[] = {
        {"parameters still coming",
         begin(1) + record_bytes(params, 1, std::string("\x01\x01") + "AB"), false},
        {"input to its end", request + input_bytes(1, "a=1"), true},
        {"input still coming", request + record_bytes(stdin_stream, 1, "a=1"), false},
        {"a line feed, more to come", request + record_bytes(stdin_stream, 1, "a=1\nb"), true},
        {"0x1A ends the text", request + record_bytes(stdin_stream, 1, "a=1\x1A"), true},
        // Refused by take_arrival instead: no process waits for the rest of such a line.
        {"half the bound held, no line end",
         request +
             [&] {
                 std::string r;
                 for (std::size_t at = 0; at < half_bound.size(); at += 60000)
                     r += record_bytes(stdin_stream, 1, half_bound.substr(at, 60000));
                 return r;
             }(),
         false},
    };
    for (const auto& c : cases) {
        connection conn;
        conn.received = c.bytes;
        take_records(conn);
        EXPECT_EQ(request_arrived(conn), c.arrived) << c.name;
    }
}

// The holding process's view of a connection as its bytes come in pieces: where it stands after
// each piece, and what it owes the peer.
TEST(FastcgiConnection, ArrivalAsBytesCome) {
    const std::string request = begin(1, role_responder, true) + params_bytes(1, {{"A", "1"}});
    const std::string unkept = begin(1) + params_bytes(1, {{"A", "1"}});
    std::string long_line;
    for (std::size_t at = 0; at < max_waiting_input / 2; at += 60000)
        long_line += record_bytes(stdin_stream, 1, std::string(60000, 'x'));
    const std::string refusal = "stdout:1:" + long_line_reply();
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<arrival> after_each;
        std::vector<std::string> owed;
    } cases[] = {
        {"a request in three pieces",
         {begin(1).substr(0, 3), begin(1).substr(3) + params_bytes(1, {{"A", "1"}}),
          input_bytes(1, "")},
         {arrival::arriving, arrival::arriving, arrival::arrived},
         {}},
        {"get values between requests",
         {record_bytes(get_values, 0, "")},
         {arrival::between_requests},
         {"10:0:"}},
        {"aborted while it arrives, the connection kept",
         {request, record_bytes(abort_request, 1, "")},
         {arrival::arriving, arrival::between_requests},
         {"3:1:" + end_body(1, request_complete)}},
        {"aborted, the connection not kept",
         {begin(1) + record_bytes(abort_request, 1, "")},
         {arrival::over},
         {"3:1:" + end_body(1, request_complete)}},
        {"aborted, and the next request behind it",
         {request + record_bytes(abort_request, 1, "") + begin(2) + params_bytes(2, {}) +
          input_bytes(2, "")},
         {arrival::arrived},
         {"3:1:" + end_body(1, request_complete)}},
        {"records of other requests keep it arriving",
         {begin(1), record_bytes(params, 2, "ab"), record_bytes(stdin_stream, 3, "cd")},
         {arrival::arriving, arrival::arriving, arrival::arriving},
         {}},
        {"a line longer than any form posts, the connection kept",
         {request, long_line, record_bytes(stdin_stream, 1, "more") + input_bytes(1, "")},
         {arrival::arriving, arrival::between_requests, arrival::between_requests},
         {refusal, "3:1:" + end_body(1, request_complete)}},
        {"a line longer than any form posts, the connection not kept",
         {unkept, long_line, record_bytes(stdin_stream, 1, "more")},
         {arrival::arriving, arrival::refused, arrival::refused},
         {refusal, "3:1:" + end_body(1, request_complete)}},
        {"a malformed record",
         {begin(1), "\x02" + begin(2).substr(1)},
         {arrival::arriving, arrival::over},
         {}},
    };
    for (const auto& c : cases) {
        connection conn;
        std::vector<arrival> seen;
        for (const std::string& piece : c.pieces) {
            conn.received += piece;
            seen.push_back(take_arrival(conn));
        }
        EXPECT_EQ(seen, c.after_each) << c.name;
        EXPECT_EQ(decode(conn.replies), c.owed) << c.name;
    }
}

TEST(FastcgiServe, ParametersEndAtAZeroByte) {
    const environment env =
        request_environment({{"QUERY_STRING", std::string("SELECT_PATH=%5Ca\0&FLAG=1", 24)},
                             {std::string("B\0C", 3), "v"},
                             {std::string("\0D", 2), "w"}});
    EXPECT_EQ(env_get(env, "QUERY_STRING"), "SELECT_PATH=%5Ca");
    EXPECT_EQ(env_get(env, "B"), "v");
    EXPECT_EQ(env.entries.size(), 2u);
}

// A channel that plays the web server: what it sends is given whole, what it receives is kept.
struct script_channel {
    explicit script_channel(std::string bytes) : incoming(std::move(bytes)) {}
    std::string incoming;
    std::size_t at = 0;
    std::size_t piece = 1 << 20;  // the most bytes one read gives
    std::string written;
    std::size_t write_limit = std::string::npos;  // writes beyond this fail: the peer is gone

    channel make() {
        return {.read = [this](char* buffer, std::size_t capacity, bool) -> long {
                    const std::size_t n = std::min({capacity, piece, incoming.size() - at});
                    incoming.copy(buffer, n, at);
                    at += n;
                    return static_cast<long>(n);
                },
                .readable = [this] { return at < incoming.size(); },
                .write =
                    [this](const char* data, std::size_t length) {
                        if (written.size() + length > write_limit) return false;
                        written.append(data, length);
                        return true;
                    },
                .long_reply = nullptr,
                .heard = nullptr};
    }
};

// The handler echoes what reached it: two variables and its input, with its status; a PROBLEM
// variable becomes a problem line.
int echo(environment env, request_input& input, out_stream& out, const problem_log& log) {
    if (auto problem = env_get(env, "PROBLEM"); problem && log) log(*problem);
    ::out(out,
          "A=" + env_get(env, "A").value_or("-") + " B=" + env_get(env, "B").value_or("-") + "\n");
    char line[1000];
    while (std::size_t n = input.read(line, sizeof line)) ::out(out, "in:" + std::string(line, n));
    if (env_get(env, "BIG")) ::out(out, std::string(300000, 'z'));
    return env_get(env, "FAIL") ? 1 : 0;
}

TEST(FastcgiServe, RequestsOfOneConnection) {
    const std::string big(300000, 'z');
    const struct {
        const char* name;
        std::string incoming;
        std::vector<std::string> written;
        std::size_t piece = 1 << 20;
    } cases[] = {
        {"one request, closed after it",
         begin(1) + params_bytes(1, {{"A", "1"}}) + input_bytes(1, "x\r\ny"),
         {"stdout:1:A=1 B=-\r\nin:x\r\nin:y", "3:1:" + end_body(0, request_complete)}},
        {"nothing of one request reaches the next",
         begin(1, role_responder, true) + params_bytes(1, {{"A", "1"}, {"FAIL", ""}}) +
             input_bytes(1, "first") + begin(2, role_responder, true) +
             params_bytes(2, {{"B", "2"}}) + input_bytes(2, ""),
         {"stdout:1:A=1 B=-\r\nin:first", "3:1:" + end_body(1, request_complete),
          "stdout:2:A=- B=2\r\n", "3:2:" + end_body(0, request_complete)}},
        {"records a byte at a time",
         begin(3) + params_bytes(3, {{"B", "b"}}) +
             input_bytes(3,
                         "0\x1A"
                         "after"),
         {"stdout:3:A=- B=b\r\nin:0", "3:3:" + end_body(0, request_complete)},
         1},
        {"a carriage return that ends the input",
         begin(1) + params_bytes(1, {{"A", "1"}}) + input_bytes(1, "a\r"),
         {"stdout:1:A=1 B=-\r\nin:a\r", "3:1:" + end_body(0, request_complete)}},
        {"a large reply in records",
         begin(1) + params_bytes(1, {{"BIG", "1"}}) + input_bytes(1, ""),
         {"stdout:1:A=- B=-\r\n" + big, "3:1:" + end_body(0, request_complete)}},
        {"aborted before its params ended",
         begin(1, role_responder, true) + record_bytes(abort_request, 1, "") + begin(2) +
             params_bytes(2, {{"A", "2"}}) + input_bytes(2, ""),
         {"3:1:" + end_body(1, request_complete), "stdout:2:A=2 B=-\r\n",
          "3:2:" + end_body(0, request_complete)}},
        {"truncated in its params", begin(1) + params_bytes(1, {{"A", "1"}}).substr(0, 12), {}},
        {"truncated in its input",
         begin(1) + params_bytes(1, {{"A", "1"}}) + input_bytes(1, "abc").substr(0, 10),
         {}},
        {"malformed pairs, then the next request",
         begin(1, role_responder, true) + record_bytes(params, 1, "\x05") +
             record_bytes(params, 1, "") + input_bytes(1, "") + begin(2) +
             params_bytes(2, {{"A", "2"}}) + input_bytes(2, ""),
         {"3:1:" + end_body(1, request_complete), "stdout:2:A=2 B=-\r\n",
          "3:2:" + end_body(0, request_complete)}},
    };
    std::unique_ptr<out_stream> stream(new out_stream);
    serve_buffers buffers;
    for (const auto& c : cases) {
        script_channel peer(c.incoming);
        peer.piece = c.piece;
        channel ch = peer.make();
        serve_connection(ch, buffers, *stream, echo, true);
        EXPECT_EQ(decode(peer.written), c.written) << c.name;
    }
}

// A problem line travels as the request's stderr stream, ended before the request's end; where
// the platform wants none (IIS), the reply is the same without it.
TEST(FastcgiServe, ProblemLinesAsStderr) {
    std::unique_ptr<out_stream> stream(new out_stream);
    serve_buffers buffers;
    const std::string request =
        begin(1) + params_bytes(1, {{"PROBLEM", "no root"}}) + input_bytes(1, "");
    for (bool as_stderr : {true, false}) {
        script_channel peer(request);
        channel ch = peer.make();
        serve_connection(ch, buffers, *stream, echo, as_stderr);
        std::vector<std::string> expected{"stdout:1:A=- B=-\r\n"};
        if (as_stderr) expected = {"7:1:folderview: no root\n", "7:1:", "stdout:1:A=- B=-\r\n"};
        expected.push_back("3:1:" + end_body(0, request_complete));
        EXPECT_EQ(decode(peer.written), expected) << as_stderr;
    }
}

TEST(FastcgiServe, PeerGoneInTheMiddleOfAReply) {
    std::unique_ptr<out_stream> stream(new out_stream);
    serve_buffers buffers;
    // The peer stops taking the reply; then the next connection is served as usual.
    script_channel gone(begin(1) + params_bytes(1, {{"BIG", "1"}}) + input_bytes(1, ""));
    gone.write_limit = 1000;
    channel ch = gone.make();
    serve_connection(ch, buffers, *stream, echo, true);
    EXPECT_TRUE(gone.written.empty());

    // An abort that arrives while the reply is written ends it there.
    script_channel aborting(begin(1, role_responder, true) + params_bytes(1, {{"BIG", "1"}}) +
                            input_bytes(1, ""));
    channel ch2 = aborting.make();
    // The abort is already waiting when the reply's first write comes.
    aborting.incoming += record_bytes(abort_request, 1, "");
    serve_connection(ch2, buffers, *stream, echo, true);
    EXPECT_EQ(decode(aborting.written),
              (std::vector<std::string>{"3:1:" + end_body(1, request_complete)}));

    script_channel next(begin(2) + params_bytes(2, {{"A", "ok"}}) + input_bytes(2, ""));
    channel ch3 = next.make();
    serve_connection(ch3, buffers, *stream, echo, true);
    EXPECT_EQ(decode(next.written),
              (std::vector<std::string>{"stdout:2:A=ok B=-\r\n",
                                        "3:2:" + end_body(0, request_complete)}));
}

}  // namespace
