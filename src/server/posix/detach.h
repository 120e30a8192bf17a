// Long replies (downloads) that leave a resident worker: a child of the worker carries the reply
// on alone, so that the worker goes back to answering pages at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "io/request_io.h"

namespace posix {

// Replies carried on at once by children, for each worker of the pool; the bound is the pool's
// (eight times its workers: 128 with the most), so that any worker may carry them while another
// answers pages. Each child holds its own copy of what the reply writes to (the output stream's
// quarter MiB and the records, about a MiB of pages once copy-on-write has copied them) and reads
// the same disks as the others: that is far more downloads than a folder browser sees at once,
// and keeps what they hold together near a hundred MiB. Beyond it a download is refused with
// 503 and Retry-After (fastcgi::busy_reply): answered in the worker, it would hold the worker for
// its length, and the pages behind it would wait.
constexpr std::size_t most_detached_per_worker = 8;
// A worker's children that carry replies on, and whether it has passed the stop on to them.
struct detached_replies {
    std::vector<pid_t> children{};
    bool stop_passed = false;
    // The pool's count of such children and this worker's share of it, in memory the pool
    // shares (the holding process takes a worker's share back where the worker ends), and the
    // pool's bound; none: no bound but the fork's.
    std::atomic<int>* pool = nullptr;
    std::atomic<int>* mine = nullptr;
    int most = 0;
};

// Forks a child that carries the reply on, and returns in the child: there, since it must never
// touch the worker's channel nor accept on its listening socket, both are closed and true given.
// In the worker, which goes back to answering pages, reply_carried_elsewhere (io/request_io.h) is
// thrown. False, and nothing done, where the pool has its most children already or the fork
// fails.
bool fork_to_carry_reply_on(detached_replies& carried, int channel, int listener);

// Takes back the children that have ended, so that none is left a zombie; with stopping, tells
// the others once to stop as well (they cut their replies short after the stop grace).
void reap_detached(detached_replies& carried, bool stopping);

// The worker's end: its children are told to stop and are waited for, at most left_ms, then
// killed.
void end_detached(detached_replies& carried, long long left_ms);

// The child's end, after the end of its reply: the connection is closed for writing, what the
// peer still sends is read and dropped until it closes (a web server closes a connection whose
// last request has ended, or one it kept for reuse as soon as it sees the close), at most for
// left_ms, so that the reply's end is never lost to a reset; then the child exits.
[[noreturn]] void end_detached_child(int fd, long long left_ms);

}  // namespace posix
