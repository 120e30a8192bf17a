// What a resident reply's peer has not taken yet: kept in memory up to a bound and beyond it in an
// unlinked temporary file, so that the process that wrote the reply goes on at once; the room all
// such files take together is bounded for the pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fastcgi/pace.h"

namespace posix {

// What a reply's peer has not taken is kept in memory up to this much: a page of 10,000 files
// fits, and the process that holds connections holds at most this much of each reply it sends.
constexpr std::size_t most_spooled_reply = 8 << 20;
// The rest goes to temporary files, all of the pool's together at most this much: what nginx
// allows one reply in its fastcgi_temp by default, here for every reply at once. A reply that
// finds no room left is carried on by a child where the pool has room for one, else cut off.
constexpr std::uint64_t most_spooled_file_bytes = std::uint64_t{1} << 30;
// How much of a file is read back into memory at a time, as the peer takes it.
constexpr std::size_t spool_file_step = 256 * 1024;
// Once a peer has not taken all at once, the bytes go to it in sends of at most this much: the
// kernel counts what waits unread in a Unix socket's queue a whole send at a time, and the pace
// is measured on what has left the queue (fastcgi/pace.h), two seconds of the least pace here.
constexpr std::size_t paced_send_step = 16 * 1024;

// The room that spooled files take, counted per process (a worker, or the holding process) in
// memory shared by the pool, so that a process that ends gives its count back with it.
struct file_room {
    std::atomic<std::uint64_t>* counts = nullptr;  // one per process of the pool
    std::size_t processes = 0;
    std::size_t self = 0;       // this process's count
    const char* folder = "/tmp";  // where the files are made
};

// The bytes of a reply not yet taken by its peer, and its pace.
struct spool {
    std::string bytes;
    std::size_t at = 0;
    fastcgi::reply_pace pace;
    // The reply's end beyond most_spooled_reply: an unlinked file, written at its end and read
    // from file_read on, counted in room (none where nothing counts it).
    int file = -1;
    std::uint64_t file_size = 0, file_read = 0;
    file_room* room = nullptr;
    bool behind = false;  // the peer has not taken all at once: sends of paced_send_step
};

// Bytes still to send, in memory and in the file.
std::uint64_t spool_left(const spool& out);
// Keeps the bytes after the others: in memory while the memory part is below its bound and no
// file has begun, else in the file (made at the first such write, where the room allows). False
// where there is no room or the file fails: nothing is kept.
bool spool_keep(spool& out, const char* data, std::size_t length);
// Sends what the peer takes now, the file's bytes once memory's are gone; false where the
// connection has failed.
bool send_spooled(int fd, spool& out);
// Closes the file, its room given back.
void spool_drop_file(spool& out);

}  // namespace posix
