// The channel between the processes of the resident pool: one message at a time, with an explicit
// kind, a connection's whole state packed into it and the descriptors that go with it; sent whole
// and read whole, so that no field of the state is inferred or forgotten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fastcgi/pace.h"
#include "fastcgi/protocol.h"
#include "fastcgi/serve.h"

namespace posix {

// What a message is, and so which descriptors come with it and who may send it.
enum class message_kind : std::uint8_t {
    nudge,        // worker to holder: look at the claims again (a worker free of its own accord)
    request,      // holder to worker: a request that has arrived, with its connection
    answered,     // worker to holder: the request it was sent is answered; the connection back,
                  // with the end of its reply the peer has not taken (and that end's file)
    kept,         // worker to holder: the request it was sent is answered, and the worker keeps
                  // the connection parked (the end's file, if any, comes still)
    given_over,   // worker to holder: a connection the worker read itself, to be held there
    handed_back,  // child to holder, a datagram: a kept connection after a reply it carried on
};

// A connection's state as it passes between the processes of the pool, in the byte order of the
// machine they all run on.
struct handover {
    message_kind kind = message_kind::nudge;
    fastcgi::connection state{};
    long long deadline = 0;  // the request's input must have come by then
    fastcgi::after_request after = fastcgi::after_request::close;
    std::string unsent{};        // the end of the reply, which the peer has not taken yet
    fastcgi::reply_pace pace{};  // of the reply so far
    // The rest of the reply after unsent, in an unlinked file (spool.h), which travels with the
    // message; -1 for none.
    int file = -1;
    std::uint64_t file_size = 0, file_read = 0;
};

// The message's bytes: what the connection has received and its request's input go from where
// they have been taken (received_at, input_at), so that they unpack at 0.
std::string pack(const handover& message);
// False where the bytes are no whole message; file is 0 where one comes with it (its descriptor
// is the message's: sort_descriptors).
bool unpack(const std::string& bytes, handover& message);

// A worker takes its request at once, as it waits for nothing else; one that takes nothing for
// this long on its channel is taken for broken. A child's end waits as long for its peer.
constexpr int worker_io_seconds = 2;

// Descriptors at most in one message: the connection's, and a reply's file.
constexpr std::size_t most_message_descriptors = 2;

// The descriptors that came with a message.
struct received_descriptors {
    int fds[most_message_descriptors] = {-1, -1};
    std::size_t count = 0;
    void close_all();
};

// One message of a stream channel: its length, its bytes and its descriptors (the connection's,
// a reply's file). A signal does not cut a message in two. False where the channel has failed.
bool send_message(int channel, const std::string& bytes, int fd, int file = -1);
// False at the channel's end or a failure, with no descriptor kept.
bool receive_message(int channel, std::string& bytes, received_descriptors& got);
// One message of a datagram channel (the handed-back connections), of at most
// most_handback_message bytes; false where none waits or it is no whole message.
bool receive_datagram(int channel, std::string& bytes, received_descriptors& got);

// A connection that a child has carried a reply on for goes back to the holding process a whole
// message at a time from any of the pool's processes, as one datagram of send_message's form; a
// message larger than this is not sent, and the child closes the connection instead.
constexpr std::size_t most_handback_message = 128 * 1024;

// Which of a message's descriptors is the connection's (fd) and which the reply file's, as its
// unpacked state says (file >= 0: the last is the file's); false where they do not match it.
bool sort_descriptors(received_descriptors& got, handover& message, int& fd);

// unpack and sort_descriptors together; false where either fails, with every descriptor that
// came closed.
bool take_message(const std::string& bytes, received_descriptors& got, handover& message, int& fd);
// Closes the connection's and the file's descriptors of a message that is refused.
void refuse_message(handover& message, int& fd);

}  // namespace posix
