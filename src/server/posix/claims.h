// Who has each worker of the resident pool, seen alike by the holding process and the workers: a
// board in memory they share, made before the workers are forked; each move of a worker's state
// and the holding process's word that it waits for one, in one place.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace posix {

// A worker for each processor, as a web server runs its own; more than this gains nothing for a
// program that reads folders, and each holds its buffers.
constexpr int most_workers = 16;

// A worker's state. A free worker (idle, parked) waits on its channel, on the connection it has
// parked and, where it has none, on the listening socket; the holding process claims a free
// worker before it sends it a request, and a worker claims itself before it reads its parked
// connection or accepts, each with a compare-and-swap (claim), so that exactly one of them takes
// the worker. Only the moves below are made:
enum class worker_claim : int {
    // Not running. The holding process sets it where it starts a worker (to idle, before the
    // fork) or finds one gone (from any state).
    absent,
    // Free, with no connection: the worker sets it once it is done with a connection (closed or
    // given over); the holding process moves it to assigned, the worker to answering_own where
    // it accepts.
    idle,
    // Free, waiting on a connection between its requests: the worker sets it once it parks one;
    // the holding process moves it to assigned, the worker to answering_own where the peer
    // sends, or back to idle where the parked connection closes.
    parked,
    // Answering a connection it read itself (its parked one or one it accepted): only the worker
    // leaves it, to idle or parked.
    answering_own,
    // Claimed by the holding process, which sends or has sent it a request: only the worker
    // leaves it, to idle or parked once the reply is done, before it says so on its channel.
    assigned,
};

struct claims {
    // The holding process has requests that no worker was free for (the waiting protocol below).
    std::atomic<int> holder_waiting{0};
    std::atomic<worker_claim> worker[most_workers];
    // The bytes of reply files (spool.h's file_room) of each worker, and of the holding process
    // last.
    std::atomic<std::uint64_t> spooled[most_workers + 1];
    // Children that carry replies on, the pool's together and each worker's (detach.h).
    std::atomic<int> detached{0};
    std::atomic<int> detached_of[most_workers];
};
static_assert(std::atomic<worker_claim>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// The board, every worker absent; none where the memory cannot be had.
inline claims* shared_claims() {
    void* at =
        ::mmap(nullptr, sizeof(claims), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return nullptr;
    claims* board = new (at) claims;
    for (std::atomic<worker_claim>& w : board->worker) w.store(worker_claim::absent);
    for (std::atomic<std::uint64_t>& bytes : board->spooled) bytes.store(0);
    for (std::atomic<int>& count : board->detached_of) count.store(0);
    return board;
}

// Moves the worker from one state to another where it is still in the first; false where another
// process has moved it meanwhile.
inline bool claim(std::atomic<worker_claim>& slot, worker_claim from, worker_claim to) {
    return slot.compare_exchange_strong(from, to);
}

// The waiting protocol, whose order guards against a lost wake-up. The holding process that finds
// no free worker says that it waits (holder_waits) and only then looks at the claims again; a
// worker that becomes free of its own accord first stores its free state (free_of_own_accord) and
// only then reads whether the holding process waits, and if so nudges it on its channel. Both are
// sequentially consistent, so that either the holding process's second look finds the worker
// free, or the worker sees the word and wakes it: never neither.
inline void holder_waits(claims& board) {
    board.holder_waiting.store(1);
}
inline void holder_waits_no_more(claims& board) {
    board.holder_waiting.store(0);
}
inline bool holder_is_waiting(const claims& board) {
    return board.holder_waiting.load() != 0;
}
// Stores the worker's free state; true where the holding process waits, and must be nudged.
inline bool free_of_own_accord(claims& board, std::size_t self, worker_claim free) {
    board.worker[self].store(free);
    return holder_is_waiting(board);
}

}  // namespace posix
