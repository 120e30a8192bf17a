// Unit tests of the resident pool's channel: a message packed and unpacked gives back every field
// of the connection's state, and messages go whole over a stream and a datagram channel with
// their descriptors.
#include "server/posix/channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using namespace posix;

// A message whose every field is set to something other than its default, and the text fields
// to bytes a careless framing would cut (a zero byte, a length's worth of bytes).
handover every_field_set(message_kind kind) {
    handover m;
    m.kind = kind;
    // Named by a structured binding, as pack names them: a field added to either record without
    // being set here does not compile.
    auto& [received, received_at, request, broken, replies] = m.state;
    auto& [id, keep_conn, params, params_ended, input, input_at, input_ended, input_unwanted,
           aborted] = request;
    received = std::string("taken\0rest", 10);
    received_at = 6;
    broken = true;
    replies = "owed records";
    id = 0xBEEF;
    keep_conn = true;
    params = std::string("\x0b\x02SCRIPT_NAMEab", 15);
    params_ended = true;
    input = "read|unread";
    input_at = 5;
    input_ended = true;
    input_unwanted = true;
    aborted = true;
    m.deadline = 1234567890123;
    m.after = fastcgi::after_request::drain;
    m.unsent = std::string(70000, 'x');
    m.pace = {.began_ms = 987654321, .taken = 5555};
    m.file = 7;
    m.file_size = 1ull << 33;
    m.file_read = 12345;
    return m;
}

// Every field as it must come out: what was taken before received_at and input_at is not sent,
// so they unpack at 0; the file's descriptor is the message's, 0 until it is sorted out.
void expect_every_field(const handover& sent, const handover& got) {
    const auto& [s_received, s_received_at, s_request, s_broken, s_replies] = sent.state;
    const auto& [g_received, g_received_at, g_request, g_broken, g_replies] = got.state;
    EXPECT_EQ(g_received, s_received.substr(s_received_at));
    EXPECT_EQ(g_received_at, 0u);
    EXPECT_EQ(g_broken, s_broken);
    EXPECT_EQ(g_replies, s_replies);
    const auto& [s_id, s_keep_conn, s_params, s_params_ended, s_input, s_input_at, s_input_ended,
                 s_input_unwanted, s_aborted] = s_request;
    const auto& [g_id, g_keep_conn, g_params, g_params_ended, g_input, g_input_at, g_input_ended,
                 g_input_unwanted, g_aborted] = g_request;
    EXPECT_EQ(g_id, s_id);
    EXPECT_EQ(g_keep_conn, s_keep_conn);
    EXPECT_EQ(g_params, s_params);
    EXPECT_EQ(g_params_ended, s_params_ended);
    EXPECT_EQ(g_input, s_input.substr(s_input_at));
    EXPECT_EQ(g_input_at, 0u);
    EXPECT_EQ(g_input_ended, s_input_ended);
    EXPECT_EQ(g_input_unwanted, s_input_unwanted);
    EXPECT_EQ(g_aborted, s_aborted);
    EXPECT_EQ(got.kind, sent.kind);
    EXPECT_EQ(got.deadline, sent.deadline);
    EXPECT_EQ(got.after, sent.after);
    EXPECT_EQ(got.unsent, sent.unsent);
    EXPECT_EQ(got.pace.began_ms, sent.pace.began_ms);
    EXPECT_EQ(got.pace.taken, sent.pace.taken);
    EXPECT_EQ(got.file >= 0, sent.file >= 0);
    EXPECT_EQ(got.file_size, sent.file_size);
    EXPECT_EQ(got.file_read, sent.file_read);
}

constexpr message_kind every_kind[] = {message_kind::nudge,      message_kind::request,
                                       message_kind::answered,   message_kind::kept,
                                       message_kind::given_over, message_kind::handed_back};

TEST(ChannelTest, EveryFieldOfEveryKindComesBack) {
    for (const message_kind kind : every_kind) {
        SCOPED_TRACE(static_cast<int>(kind));
        const handover sent = every_field_set(kind);
        handover got;
        ASSERT_TRUE(unpack(pack(sent), got));
        expect_every_field(sent, got);
    }
}

TEST(ChannelTest, TheDefaultsComeBackAsDefaults) {
    handover got = every_field_set(message_kind::answered);
    ASSERT_TRUE(unpack(pack(handover{}), got));
    expect_every_field(handover{}, got);
    EXPECT_EQ(got.file, -1);
}

TEST(ChannelTest, NoPartOfAMessageAndNothingBeyondItIsTaken) {
    const std::string bytes = pack(every_field_set(message_kind::request));
    handover got;
    for (const std::size_t cut :
         {std::size_t{0}, std::size_t{1}, std::size_t{20}, bytes.size() / 2, bytes.size() - 1})
        EXPECT_FALSE(unpack(bytes.substr(0, cut), got)) << cut;
    EXPECT_FALSE(unpack(bytes + "x", got));
    std::string unknown = bytes;
    unknown[0] = static_cast<char>(static_cast<int>(message_kind::handed_back) + 1);
    EXPECT_FALSE(unpack(unknown, got));
}

// The descriptor's identity on the other side: a connection and a file come as the message says.
ino_t inode_of(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return st.st_ino;
}

TEST(ChannelTest, AMessageGoesWholeWithItsDescriptors) {
    struct {
        int type;
        bool with_file;
    } const cases[] = {{SOCK_STREAM, false}, {SOCK_STREAM, true}, {SOCK_SEQPACKET, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        int ends[2], connection[2];
        ASSERT_EQ(::socketpair(AF_UNIX, c.type, 0, ends), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, connection), 0);
        handover sent = every_field_set(message_kind::given_over);
        sent.unsent.resize(1000);  // within a datagram's bound
        const int file = c.with_file ? ::dup(connection[1]) : -1;
        sent.file = file;
        ASSERT_TRUE(send_message(ends[0], pack(sent), connection[0], file));
        std::string bytes;
        received_descriptors got;
        ASSERT_TRUE(c.type == SOCK_STREAM ? receive_message(ends[1], bytes, got)
                                          : receive_datagram(ends[1], bytes, got));
        handover message;
        int fd = -1;
        ASSERT_TRUE(take_message(bytes, got, message, fd));
        expect_every_field(sent, message);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(inode_of(fd), inode_of(connection[0]));
        EXPECT_EQ(message.file >= 0, c.with_file);
        if (c.with_file) {
            EXPECT_EQ(inode_of(message.file), inode_of(connection[1]));
        }
        refuse_message(message, fd);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(message.file, -1);
        for (const int d : {ends[0], ends[1], connection[0], connection[1], file})
            if (d >= 0) ::close(d);
    }
}

}  // namespace
