// What a resident process hands back of its heap: the memory a large request took, once it is
// free again, so that a worker keeps no more than its idle size, its keep and a few MiB.
#include <cstddef>
#include <cstdint>

#include "platform/posix/internal.h"

#if __has_include(<malloc.h>)
#include <malloc.h>  // mallinfo2, malloc_trim, where the C library has them (glibc)
#endif

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))

namespace {

// A worker holds on to no more freed heap than this for long: a download's walk or a large page
// takes tens of MiB for a moment, which the heap, kept large for the next request's sake
// (server/posix/worker.cpp), would otherwise hold for the life of the worker, in each worker of
// the pool.
constexpr std::size_t most_idle_heap = 2 * 1024 * 1024;
// A trim at most this often while requests follow one another: a run of large pages takes the
// same memory again for each, and a trim after each of them made each fault it in again (a sixth
// of a 10,000-file page's time); within a second a trim hands back what the last of them left,
// and a worker idle for a quarter of a second trims at once.
constexpr std::int64_t least_trim_interval_ms = 1000;

// One per process, as the heap is.
struct heap_record {
    std::int64_t trimmed_at_ms = 0;
    bool used_since_trim = false;  // a request has ended since the last idle trim
};
heap_record the_heap;

void trim_heap() {
    ::malloc_trim(0);
    the_heap.trimmed_at_ms = posix::monotonic_ms();
}

}  // namespace

namespace posix {

// The freed chunks that a trim hands back stay free chunks of the heap, so that the free bytes
// stay above the bound once a large request has been: the interval keeps that to a trim a second.
void hand_back_heap() {
    the_heap.used_since_trim = true;
    if (posix::monotonic_ms() - the_heap.trimmed_at_ms >= least_trim_interval_ms &&
        ::mallinfo2().fordblks > most_idle_heap)
        trim_heap();
}

void hand_back_heap_when_idle() {
    // Also after a request trimmed at its end: what its reply's unsent end held (the spool of a
    // slow peer's reply) is freed only after that.
    if (!the_heap.used_since_trim) return;
    the_heap.used_since_trim = false;
    trim_heap();
}

}  // namespace posix

#else

// Elsewhere the C library's heap is left as it is.
void posix::hand_back_heap() {}
void posix::hand_back_heap_when_idle() {}

#endif
