// FastCGI 1.0 for the responder role: records read from bytes and written, name-value pairs, and
// the state of one connection as its records arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fastcgi {

constexpr std::uint8_t version_1 = 1;

enum record_type : std::uint8_t {
    begin_request = 1,
    abort_request = 2,
    end_request = 3,
    params = 4,
    stdin_stream = 5,
    stdout_stream = 6,
    stderr_stream = 7,
    data_stream = 8,
    get_values = 9,
    get_values_result = 10,
    unknown_type = 11,
};

constexpr std::uint16_t role_responder = 1;
constexpr std::uint8_t flag_keep_conn = 1;

enum protocol_status : std::uint8_t {
    request_complete = 0,
    cant_mpx_conn = 1,
    overloaded = 2,
    unknown_role = 3,
};

constexpr std::size_t header_size = 8;
// The content length is a 16-bit field.
constexpr std::size_t max_content = 65535;
// A request's parameters are the web server's variables, a few kilobytes; more than this is no
// web server's request, and is refused before it can take the process's memory.
constexpr std::size_t max_params_bytes = 1 << 20;
// Input that arrives before the reply asks for it waits here; a peer that sends more than this
// ahead of the reply is refused, so that waiting input never grows without bound.
constexpr std::size_t max_waiting_input = 1 << 20;

using pairs = std::vector<std::pair<std::string, std::string>>;

// A record's header, its eight bytes by name.
struct record_header {
    std::uint8_t version = version_1;
    std::uint8_t type = 0;
    std::uint16_t request_id = 0;
    std::uint16_t content_length = 0;
    std::uint8_t padding_length = 0;
    std::uint8_t reserved = 0;
};
// The header that begins at bytes[at], which holds header_size bytes from there.
record_header read_header(const std::string& bytes, std::size_t at);
void append_header(std::string& to, const record_header& header);

// The body of a begin record, its first three of eight bytes by name.
struct begin_request_body {
    std::uint16_t role = 0;
    std::uint8_t flags = 0;
};
constexpr std::size_t begin_body_size = 8;
begin_request_body read_begin_body(const std::string& content);

// The body of an end record.
struct end_request_body {
    std::uint32_t app_status = 0;
    std::uint8_t protocol_status = request_complete;
};

struct record {
    std::uint8_t type = 0;
    std::uint16_t request_id = 0;
    std::string content;
};

enum class take_result { record, incomplete, malformed };
// Takes the record that begins at bytes[at], advancing at past it and its padding; incomplete
// leaves at where it was. Malformed: a version other than 1.
take_result take_record(const std::string& bytes, std::size_t& at, record& taken);

// One record (length at most max_content), padded to a multiple of 8 bytes.
void append_record(std::string& to, std::uint8_t type, std::uint16_t request_id, const char* data,
                   std::size_t length);
// A stream's bytes as records of at most max_content bytes each; nothing for no bytes (the
// empty record that ends a stream is append_record with length 0).
void append_stream(std::string& to, std::uint8_t type, std::uint16_t request_id, const char* data,
                   std::size_t length);
void append_end_request(std::string& to, std::uint16_t request_id, const end_request_body& end);

// Name-value pairs as the params and get-values records carry them; false where a length runs
// past the end.
bool read_pairs(const std::string& content, pairs& result);
void append_pair(std::string& to, const std::string& name, const std::string& value);

// The request being received or answered on a connection; a new one is a value-initialized one.
struct request_state {
    std::uint16_t id = 0;  // 0 for none
    bool keep_conn = false;
    std::string params;
    bool params_ended = false;
    std::string input;  // the request's stdin stream, not yet read by the reply
    std::size_t input_at = 0;
    bool input_ended = false;
    bool input_unwanted = false;  // the reply has read its input: what comes is dropped
    bool aborted = false;
};

// One connection: requests are taken one at a time (no multiplexing), so at most one is being
// received or answered.
struct connection {
    std::string received;  // bytes read and not yet taken from received_at on
    std::size_t received_at = 0;
    request_state request;
    bool broken = false;  // the peer broke the protocol: the connection is closed
    std::string replies;  // records to send before anything else: answers to the peer
};

// Takes every whole record that has been received: a request's begin, params and stdin, its
// abort, and the management records, which are answered in replies; a request that cannot be
// taken is ended in replies too. The begin of a next request waits while the current one is
// being answered.
void take_records(connection& c);
// The current request's parameters have all arrived.
bool request_ready(const connection& c);
// The current request has arrived as far as its reply will read it: its parameters, and its
// input to its end, or to a line feed or 0x1A.
bool request_arrived(const connection& c);
// The current request's input, not yet read by its reply, holds half of max_waiting_input with
// no line feed or 0x1A and has not ended: a line longer than any form of the program posts.
bool input_line_too_long(const connection& c);
// Forgets the current request, so that the connection takes the next.
void finish_request(connection& c);

}  // namespace fastcgi
