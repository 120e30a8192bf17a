// FastCGI 1.0 records and the state of one connection; pure functions over bytes.
#include "fastcgi/protocol.h"

#include <cstring>

#include "text/text_rules.h"

namespace fastcgi {

namespace {

// Records are padded to this, as the FastCGI protocol recommends for the peer's alignment.
constexpr std::size_t record_alignment = 8;
// A name-value length of this or more is written in four bytes, its top bit set.
constexpr std::size_t short_length_limit = 128;

unsigned byte_at(const std::string& bytes, std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
}

// A length as the pairs carry it; false past the end.
bool read_length(const std::string& content, std::size_t& at, std::size_t& length) {
    if (at >= content.size()) return false;
    if ((byte_at(content, at) & 0x80) == 0) {
        length = byte_at(content, at++);
        return true;
    }
    if (content.size() - at < 4) return false;
    length = ((byte_at(content, at) & 0x7F) << 24) | (byte_at(content, at + 1) << 16) |
             (byte_at(content, at + 2) << 8) | byte_at(content, at + 3);
    at += 4;
    return true;
}

void append_length(std::string& to, std::size_t length) {
    if (length < short_length_limit) {
        to.push_back(static_cast<char>(length));
        return;
    }
    to.push_back(static_cast<char>(((length >> 24) & 0x7F) | 0x80));
    to.push_back(static_cast<char>((length >> 16) & 0xFF));
    to.push_back(static_cast<char>((length >> 8) & 0xFF));
    to.push_back(static_cast<char>(length & 0xFF));
}

// The values a web server may ask for before it sends requests.
void answer_get_values(connection& c, const std::string& content) {
    pairs asked;
    if (!read_pairs(content, asked)) {
        c.broken = true;
        return;
    }
    std::string answer;
    for (const auto& [name, value] : asked) {
        // One request at a time: a server that asks opens one connection per process.
        if (name == "FCGI_MAX_CONNS" || name == "FCGI_MAX_REQS")
            append_pair(answer, name, "1");
        else if (name == "FCGI_MPXS_CONNS")
            append_pair(answer, name, "0");
    }
    if (answer.size() > max_content) answer.clear();  // only from a peer that asked a name often
    append_record(c.replies, get_values_result, 0, answer.data(), answer.size());
}

void take_begin(connection& c, const record& r) {
    if (r.content.size() < begin_body_size || r.request_id == 0) {
        c.broken = true;
        return;
    }
    const begin_request_body body = read_begin_body(r.content);
    request_state& q = c.request;
    // A second begin of the request in progress is no new request: an end for it now would be
    // the first of two ends of one request.
    if (r.request_id == q.id) return;
    if (q.id != 0) {
        append_end_request(c.replies, r.request_id, {0, cant_mpx_conn});
    } else if (body.role != role_responder) {
        append_end_request(c.replies, r.request_id, {0, unknown_role});
    } else {
        q.id = r.request_id;
        q.keep_conn = (body.flags & flag_keep_conn) != 0;
    }
}

void take_input(connection& c, const record& r) {
    request_state& q = c.request;
    if (q.input_ended) return;
    if (r.content.empty()) {
        q.input_ended = true;
        return;
    }
    if (q.input_unwanted) return;
    if (q.input.size() - q.input_at + r.content.size() > max_waiting_input) {
        c.broken = true;
        return;
    }
    if (q.input_at == q.input.size()) {
        q.input.clear();
        q.input_at = 0;
    }
    q.input += r.content;
}

void take(connection& c, const record& r) {
    if (r.request_id == 0) {
        if (r.type == get_values) {
            answer_get_values(c, r.content);
        } else {
            const char body[8] = {static_cast<char>(r.type)};
            append_record(c.replies, unknown_type, 0, body, sizeof body);
        }
        return;
    }
    if (r.type == begin_request) {
        take_begin(c, r);
        return;
    }
    // Records of a request that is not the current one belong to one that has ended.
    request_state& q = c.request;
    if (r.request_id != q.id) return;
    switch (r.type) {
        case abort_request:
            q.aborted = true;
            break;
        case params:
            if (q.params_ended) break;
            if (r.content.empty()) {
                q.params_ended = true;
            } else if (q.params.size() + r.content.size() > max_params_bytes) {
                c.broken = true;
            } else {
                q.params += r.content;
            }
            break;
        case stdin_stream:
            take_input(c, r);
            break;
        default:
            break;  // the responder role reads no data stream; the rest are ours to send
    }
}

}  // namespace

record_header read_header(const std::string& bytes, std::size_t at) {
    record_header h;
    h.version = static_cast<std::uint8_t>(byte_at(bytes, at));
    h.type = static_cast<std::uint8_t>(byte_at(bytes, at + 1));
    h.request_id =
        static_cast<std::uint16_t>((byte_at(bytes, at + 2) << 8) | byte_at(bytes, at + 3));
    h.content_length =
        static_cast<std::uint16_t>((byte_at(bytes, at + 4) << 8) | byte_at(bytes, at + 5));
    h.padding_length = static_cast<std::uint8_t>(byte_at(bytes, at + 6));
    h.reserved = static_cast<std::uint8_t>(byte_at(bytes, at + 7));
    return h;
}

void append_header(std::string& to, const record_header& h) {
    const char bytes[header_size] = {
        static_cast<char>(h.version),
        static_cast<char>(h.type),
        static_cast<char>(h.request_id >> 8),
        static_cast<char>(h.request_id & 0xFF),
        static_cast<char>(h.content_length >> 8),
        static_cast<char>(h.content_length & 0xFF),
        static_cast<char>(h.padding_length),
        static_cast<char>(h.reserved),
    };
    to.append(bytes, header_size);
}

begin_request_body read_begin_body(const std::string& content) {
    return {static_cast<std::uint16_t>((byte_at(content, 0) << 8) | byte_at(content, 1)),
            static_cast<std::uint8_t>(byte_at(content, 2))};
}

take_result take_record(const std::string& bytes, std::size_t& at, record& taken) {
    if (bytes.size() - at < header_size) return take_result::incomplete;
    const record_header h = read_header(bytes, at);
    if (h.version != version_1) return take_result::malformed;
    if (bytes.size() - at < header_size + h.content_length + h.padding_length)
        return take_result::incomplete;
    taken.type = h.type;
    taken.request_id = h.request_id;
    taken.content.assign(bytes, at + header_size, h.content_length);
    at += header_size + h.content_length + h.padding_length;
    return take_result::record;
}

void append_record(std::string& to, std::uint8_t type, std::uint16_t request_id, const char* data,
                   std::size_t length) {
    const std::size_t padding = (record_alignment - length % record_alignment) % record_alignment;
    record_header h;
    h.type = type;
    h.request_id = request_id;
    h.content_length = static_cast<std::uint16_t>(length);
    h.padding_length = static_cast<std::uint8_t>(padding);
    append_header(to, h);
    to.append(data, length);
    to.append(padding, '\0');
}

void append_stream(std::string& to, std::uint8_t type, std::uint16_t request_id, const char* data,
                   std::size_t length) {
    // Pieces of a multiple of 8 bytes need no padding.
    constexpr std::size_t piece = max_content - max_content % record_alignment;
    while (length > 0) {
        const std::size_t take = length < piece ? length : piece;
        append_record(to, type, request_id, data, take);
        data += take;
        length -= take;
    }
}

void append_end_request(std::string& to, std::uint16_t request_id, const end_request_body& end) {
    const char body[8] = {
        static_cast<char>(end.app_status >> 24),
        static_cast<char>((end.app_status >> 16) & 0xFF),
        static_cast<char>((end.app_status >> 8) & 0xFF),
        static_cast<char>(end.app_status & 0xFF),
        static_cast<char>(end.protocol_status),
    };
    append_record(to, end_request, request_id, body, sizeof body);
}

bool read_pairs(const std::string& content, pairs& result) {
    std::size_t at = 0;
    while (at < content.size()) {
        std::size_t name_length, value_length;
        if (!read_length(content, at, name_length) || !read_length(content, at, value_length))
            return false;
        if (name_length > content.size() - at || value_length > content.size() - at - name_length)
            return false;
        result.emplace_back(content.substr(at, name_length),
                            content.substr(at + name_length, value_length));
        at += name_length + value_length;
    }
    return true;
}

void append_pair(std::string& to, const std::string& name, const std::string& value) {
    append_length(to, name.size());
    append_length(to, value.size());
    to += name;
    to += value;
}

void take_records(connection& c) {
    record r;
    while (!c.broken) {
        const std::size_t before = c.received_at;
        const take_result result = take_record(c.received, c.received_at, r);
        if (result == take_result::malformed) c.broken = true;
        if (result != take_result::record) break;
        // A peer that has sent all of one request may send the next before the answer: it
        // waits until the current one is finished, and no longer than its bytes are few.
        const request_state& q = c.request;
        if (r.type == begin_request && r.request_id != 0 && q.id != 0 &&
            (q.aborted || (q.params_ended && q.input_ended))) {
            c.received_at = before;
            if (c.received.size() - before > max_waiting_input) c.broken = true;
            break;
        }
        take(c, r);
    }
    // Taken bytes are dropped once they are half of what is kept, so that the buffer holds at
    // most one read and one record.
    if (c.received_at > c.received.size() / 2) {
        c.received.erase(0, c.received_at);
        c.received_at = 0;
    }
}

bool request_ready(const connection& c) {
    return c.request.id != 0 && c.request.params_ended;
}

namespace {

bool input_has_line_end(const request_state& q) {
    const char* held = q.input.data() + q.input_at;
    const std::size_t length = q.input.size() - q.input_at;
    return std::memchr(held, '\n', length) || ends_at_marker(held, length);
}

}  // namespace

bool request_arrived(const connection& c) {
    const request_state& q = c.request;
    if (!request_ready(c) || q.input_ended) return request_ready(c);
    // A reply reads its input no further than the first line feed, and the text rules end it at
    // their marker.
    return input_has_line_end(q);
}

bool input_line_too_long(const connection& c) {
    const request_state& q = c.request;
    // Half the bound, so that what one read adds cannot pass the bound first.
    return request_ready(c) && !q.input_ended && !q.input_unwanted &&
           q.input.size() - q.input_at >= max_waiting_input / 2 && !input_has_line_end(q);
}

void finish_request(connection& c) {
    c.request = request_state{};
}

}  // namespace fastcgi
