// The channel between the processes of the resident pool: messages packed and unpacked field by
// named field, sent with their descriptors and read whole.
#include "server/posix/channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix/internal.h"

namespace posix {

namespace {

// Turns a handover into a flat string and back, and moves such strings between processes with up
// to two descriptors beside them. A sender calls pack, then send_message, which puts a four-byte
// length first. A receiver calls receive_message on a stream or receive_datagram on a datagram
// channel, then take_message, which unpacks the bytes and decides which descriptor is which. No
// field carries a tag, so pack and unpack must name the same fields in the same order. Until
// sort_descriptors succeeds, the received_descriptors own what came and a failure closes it;
// afterwards the caller's fd and message.file do.
void put_bytes(std::string& to, const void* data, std::size_t length) {
    to.append(static_cast<const char*>(data), length);
}
// Copies the value's bytes as they lie in memory, so T must be trivially copyable and hold no
// pointer that the other process would follow.
template <typename T>
void put(std::string& to, const T& value) {
    put_bytes(to, &value, sizeof value);
}
// Writes a 32-bit length, then the text from the given offset on: 10 bytes with from = 4 go as the
// length 6 and the last 6 bytes.
void put_text(std::string& to, const std::string& text, std::size_t from = 0) {
    const std::uint32_t length = static_cast<std::uint32_t>(text.size() - from);
    put(to, length);
    to.append(text, from, length);
}
// The offset moves only after a successful copy and so never passes the end; that is why size() -
// at cannot wrap below zero here or in get_text.
bool get_bytes(const std::string& from, std::size_t& at, void* data, std::size_t length) {
    if (from.size() - at < length) return false;
    std::memcpy(data, from.data() + at, length);
    at += length;
    return true;
}
template <typename T>
bool get(const std::string& from, std::size_t& at, T& value) {
    return get_bytes(from, at, &value, sizeof value);
}
// Read as a byte and then compared, since copying a value other than 0 or 1 straight into a bool
// would be undefined.
bool get_flag(const std::string& from, std::size_t& at, bool& value) {
    std::uint8_t byte;
    if (!get(from, at, byte)) return false;
    value = byte != 0;
    return true;
}
bool get_text(const std::string& from, std::size_t& at, std::string& text) {
    std::uint32_t length;
    // The length is checked against what is left before the text is assigned, so a length too
    // large fails without an allocation of that size.
    if (!get(from, at, length) || from.size() - at < length) return false;
    text.assign(from, at, length);
    at += length;
    return true;
}

// A descriptor that comes over the channel is closed on exec at once where the system can
// (Linux); elsewhere no exec follows in a worker, so the flag is set just after.
#ifdef MSG_CMSG_CLOEXEC
constexpr int received_cloexec = MSG_CMSG_CLOEXEC;
#else
// Zero adds nothing to the recvmsg flags and tells take_descriptors to set the flag itself with
// fcntl.
constexpr int received_cloexec = 0;
#endif

void take_descriptors(msghdr& m, received_descriptors& got) {
    for (cmsghdr* part = CMSG_FIRSTHDR(&m); part; part = CMSG_NXTHDR(&m, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
        // The header's length counts the header too: with that taken off, 8 bytes of data and a
        // 4-byte int give 2 descriptors.
        const std::size_t n = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < n; ++i) {
            int fd;
            // Copied out rather than read through an int pointer, as the data of a control message
            // need not be aligned for int.
            std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
            if (received_cloexec == 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            // A descriptor is open in this process as soon as recvmsg returns, so one beyond the
            // array has to be closed here or it would leak.
            if (got.count < most_message_descriptors)
                got.fds[got.count++] = fd;
            else
                ::close(fd);
        }
    }
}

// One receive of up to length bytes into data with the descriptors that come with them, which are
// kept in got; gives what recvmsg gives, and its flags in flags_out.
ssize_t receive_with_descriptors(int channel, void* data, std::size_t length, int flags,
                                 received_descriptors& got, int& flags_out) {
    iovec part{data, length};
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    // Aligned for cmsghdr because the CMSG macros read headers straight out of this buffer.
    alignas(cmsghdr) char control[CMSG_SPACE(most_message_descriptors * sizeof(int))];
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n =
        posix::retry_interrupted([&] { return ::recvmsg(channel, &m, flags | received_cloexec); });
    if (n > 0) take_descriptors(m, got);
    flags_out = m.msg_flags;
    return n;
}

// After n bytes have gone, the parts of the message that are left.
void skip_sent(msghdr& m, std::size_t n) {
    // A part sent exactly to its end is dropped too, as is an empty one. With parts of 4 and 10
    // bytes and n = 6, the first goes, n becomes 2, and the second starts 2 bytes further on with
    // 8 left.
    while (m.msg_iovlen > 0 && n >= m.msg_iov[0].iov_len) {
        n -= m.msg_iov[0].iov_len;
        ++m.msg_iov;
        --m.msg_iovlen;
    }
    if (m.msg_iovlen > 0) {
        m.msg_iov[0].iov_base = static_cast<char*>(m.msg_iov[0].iov_base) + n;
        m.msg_iov[0].iov_len -= n;
    }
}

}  // namespace

// Every field of the request's state and of its connection is named here by a structured
// binding, which does not compile once either record has a field more or less: a new field is
// carried, or left out on purpose, where it is added (and tests/unit/channel_test.cpp compares
// each after a round trip).
std::string pack(const handover& message) {
    const auto& [received, received_at, request, broken, replies] = message.state;
    const auto& [id, keep_conn, params, params_ended, input, input_at, input_ended, input_unwanted,
                 aborted] = request;
    std::string out;
    put(out, message.kind);
    // The last flag says only that a reply file goes along; its descriptor number would mean
    // nothing in another process.
    for (const bool flag :
         {keep_conn, params_ended, input_ended, input_unwanted, aborted, broken, message.file >= 0})
        put(out, static_cast<std::uint8_t>(flag));
    put(out, static_cast<std::uint8_t>(message.after));
    put(out, id);
    put(out, message.deadline);
    put_text(out, received, received_at);
    put_text(out, params);
    put_text(out, input, input_at);
    put_text(out, replies);
    put_text(out, message.unsent);
    put(out, message.pace);
    put(out, message.file_size);
    put(out, message.file_read);
    return out;
}

bool unpack(const std::string& bytes, handover& message) {
    auto& [received, received_at, request, broken, replies] = message.state;
    auto& [id, keep_conn, params, params_ended, input, input_at, input_ended, input_unwanted,
           aborted] = request;
    std::size_t at = 0;
    bool with_file = false;
    std::uint8_t after = 0;
    // Reads in pack's order and stops at the first field that does not fit. Bytes left over at the
    // end refuse the message as well, and so does a kind or after beyond its last enumerator. On
    // failure the message may be partly filled.
    if (!get(bytes, at, message.kind) || !get_flag(bytes, at, keep_conn) ||
        !get_flag(bytes, at, params_ended) || !get_flag(bytes, at, input_ended) ||
        !get_flag(bytes, at, input_unwanted) || !get_flag(bytes, at, aborted) ||
        !get_flag(bytes, at, broken) || !get_flag(bytes, at, with_file) || !get(bytes, at, after) ||
        !get(bytes, at, id) || !get(bytes, at, message.deadline) ||
        !get_text(bytes, at, received) || !get_text(bytes, at, params) ||
        !get_text(bytes, at, input) || !get_text(bytes, at, replies) ||
        !get_text(bytes, at, message.unsent) || !get(bytes, at, message.pace) ||
        !get(bytes, at, message.file_size) || !get(bytes, at, message.file_read) ||
        at != bytes.size() || message.kind > message_kind::handed_back ||
        after > static_cast<std::uint8_t>(fastcgi::after_request::close))
        return false;
    message.after = static_cast<fastcgi::after_request>(after);
    // The 0 is a mark that a file is expected, not a descriptor to use or close; sort_descriptors
    // puts the real one in its place.
    message.file = with_file ? 0 : -1;
    received_at = 0;
    input_at = 0;
    return true;
}

// With count back at 0, a second call closes nothing.
void received_descriptors::close_all() {
    for (std::size_t i = 0; i < count; ++i) ::close(fds[i]);
    count = 0;
}

bool send_message(int channel, const std::string& bytes, int fd, int file) {
    const std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
    iovec parts[2] = {{const_cast<std::uint32_t*>(&length), sizeof length},
                      {const_cast<char*>(bytes.data()), bytes.size()}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = 2;
    int fds[most_message_descriptors];
    std::size_t count = 0;
    // The connection goes before the file, and negative ones are left out; sort_descriptors relies
    // on this order.
    for (const int d : {fd, file})
        if (d >= 0) fds[count++] = d;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    if (count > 0) {
        m.msg_control = control;
        // The buffer's length includes the padding after the data (CMSG_SPACE), while the header's
        // own length below does not (CMSG_LEN).
        m.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&m);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
    }
    std::size_t total = sizeof length + bytes.size(), sent = 0;
    while (sent < total) {
        // MSG_NOSIGNAL makes a peer that has gone show as a failed send instead of a SIGPIPE that
        // could end the process.
        const ssize_t n =
            posix::retry_interrupted([&] { return ::sendmsg(channel, &m, MSG_NOSIGNAL); });
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
        // The descriptors went with the first bytes; the rest follow without them.
        m.msg_control = nullptr;
        // Left in place, the control data would send the descriptors again with each further part.
        m.msg_controllen = 0;
        skip_sent(m, static_cast<std::size_t>(n));
    }
    return true;
}

bool receive_message(int channel, std::string& bytes, received_descriptors& got) {
    got = received_descriptors{};
    std::uint32_t length = 0;
    int flags = 0;
    // The descriptors travel with the message's first bytes, so they are collected with the
    // length; the body below needs only a plain recv.
    const ssize_t n =
        receive_with_descriptors(channel, &length, sizeof length, MSG_WAITALL, got, flags);
    if (n != static_cast<ssize_t>(sizeof length)) {
        got.close_all();
        return false;
    }
    bytes.resize(length);
    std::size_t taken = 0;
    // MSG_WAITALL may still return early, after a signal for instance, so the loop counts what has
    // come. A length of 0 skips it and gives an empty message.
    while (taken < length) {
        const ssize_t r = posix::retry_interrupted(
            [&] { return ::recv(channel, bytes.data() + taken, length - taken, MSG_WAITALL); });
        if (r <= 0) {
            got.close_all();
            return false;
        }
        taken += static_cast<std::size_t>(r);
    }
    return true;
}

bool receive_datagram(int channel, std::string& bytes, received_descriptors& got) {
    got = received_descriptors{};
    std::string datagram(most_handback_message, '\0');
    int flags = 0;
    const ssize_t n = receive_with_descriptors(channel, datagram.data(), datagram.size(),
                                               MSG_DONTWAIT, got, flags);
    if (n <= 0) {
        got.close_all();
        return false;
    }
    std::uint32_t length = 0;
    if (static_cast<std::size_t>(n) >= sizeof length)
        std::memcpy(&length, datagram.data(), sizeof length);
    // A datagram larger than the buffer arrives cut and flagged MSG_TRUNC. One shorter than the
    // prefix leaves length at 0 while n - 4 wraps to a huge number, so it is refused too; one of
    // 10 bytes must state 6.
    if ((flags & MSG_TRUNC) || length != static_cast<std::size_t>(n) - sizeof length) {
        got.close_all();
        return false;
    }
    bytes = datagram.substr(sizeof length, length);
    return true;
}

bool sort_descriptors(received_descriptors& got, handover& message, int& fd) {
    const std::size_t files = message.file >= 0 ? 1 : 0;
    // The first test keeps the subtraction from wrapping. With a file expected, 1 or 2 descriptors
    // pass; without one, 0 or 1.
    if (got.count < files || got.count - files > 1) return false;
    fd = got.count > files ? got.fds[0] : -1;
    // With a file expected, two descriptors give fds[0] as the connection and fds[1] as the file;
    // a single one is the file, and fd is -1.
    message.file = files ? got.fds[got.count - 1] : -1;
    // Ownership has passed to fd and message.file, so a later close_all on got must find nothing
    // to close.
    got.count = 0;
    return true;
}

bool take_message(const std::string& bytes, received_descriptors& got, handover& message, int& fd) {
    fd = -1;
    if (unpack(bytes, message) && sort_descriptors(got, message, fd)) return true;
    got.close_all();
    // Clears the 0 that unpack may have left, which refuse_message would otherwise close as
    // descriptor 0.
    message.file = -1;
    return false;
}

// Each one closed is set to -1 in the caller's variables, so calling this again does not close a
// number that has since been reused.
void refuse_message(handover& message, int& fd) {
    for (int* d : {&fd, &message.file})
        if (*d >= 0) {
            ::close(*d);
            *d = -1;
        }
}

}  // namespace posix
