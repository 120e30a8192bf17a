// The look-up threads of the POSIX layer: file facts gathered side by side.
//
// The program is otherwise single-threaded, and stays so in what it writes: these threads only
// ask the file system for facts (stat, attributes, the start of a shortcut) and put them in slots
// of their own; every name conversion, every decision and every byte of the reply stays with the
// one thread that writes the page, in order. A folder of many entries spends most of its time
// waiting on such look-ups, and they overlap well.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "platform/posix/internal.h"

namespace {

constexpr std::size_t most_threads = 8;
// Below this many items per thread, starting a thread costs more than it saves.
constexpr std::size_t items_per_thread = 512;
constexpr std::size_t slice = 64;
// The items make no deep calls; a small stack keeps the address space of a request small.
constexpr std::size_t stack_size = 64 * 1024;

// FOLDERVIEW_THREADS caps the threads that take part, the calling one included: 1 does every
// look-up on the calling thread, which gives the same bytes.
std::size_t thread_cap() {
    std::size_t cap = most_threads;
    long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (processors > 0) cap = std::min(cap, static_cast<std::size_t>(processors));
    if (const char* given = std::getenv("FOLDERVIEW_THREADS")) {
        long n = std::strtol(given, nullptr, 10);
        if (n >= 1) cap = std::min(cap, static_cast<std::size_t>(n));
    }
    return std::max<std::size_t>(cap, 1);
}

struct shared_work {
    const std::function<void(std::size_t)>* item;
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};

    void run() {
        while (!stop.load(std::memory_order_relaxed)) {
            std::size_t begin = next.fetch_add(slice, std::memory_order_relaxed);
            if (begin >= count) return;
            std::size_t end = std::min(count, begin + slice);
            for (std::size_t i = begin; i < end; ++i) (*item)(i);
        }
    }
};

void* worker(void* work) {
    static_cast<shared_work*>(work)->run();
    return nullptr;
}

// Joins the started threads however the caller leaves, a throw included.
struct started_threads {
    shared_work& work;
    pthread_t ids[most_threads] = {};
    std::size_t count = 0;

    ~started_threads() {
        for (std::size_t i = 0; i < count; ++i) ::pthread_join(ids[i], nullptr);
    }
};

}  // namespace

void posix::run_overlapped(std::size_t count, const std::function<void(std::size_t)>& item,
                           const std::function<void()>& alongside) {
    shared_work work;
    work.item = &item;
    work.count = count;
    std::size_t helpers = std::min(thread_cap() - 1, count / items_per_thread);
    started_threads threads{work};
    if (helpers > 0) {
        pthread_attr_t attr;
        bool small_stack = ::pthread_attr_init(&attr) == 0;
        if (small_stack) ::pthread_attr_setstacksize(&attr, stack_size);
        for (std::size_t i = 0; i < helpers; ++i) {
            if (::pthread_create(&threads.ids[threads.count], small_stack ? &attr : nullptr, worker,
                                 &work) != 0)
                break;
            ++threads.count;
        }
        if (small_stack) ::pthread_attr_destroy(&attr);
    }
    try {
        alongside();
    } catch (...) {
        work.stop = true;
        throw;
    }
    work.run();
}
