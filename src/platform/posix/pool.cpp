// The look-up threads of the POSIX layer: file facts gathered side by side.
//
// The program is otherwise single-threaded, and stays so in what it writes: these threads only
// ask the file system for facts (stat, attributes, the start of a shortcut) and put them in slots
// of their own; every name conversion, every decision and every byte of the reply stays with the
// one thread that writes the page, in order. A folder of many entries spends most of its time
// waiting on such look-ups, and they overlap well, with one another and with reading the folder.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>

#include "platform/posix/internal.h"
#include "text/decimal.h"

namespace {

using posix::most_threads;
// Below this many waiting items per thread, starting a thread costs more than it saves.
constexpr std::size_t items_per_new_thread = 512;
// A thread left waiting by an earlier listing costs only its wake-up, and repays it sooner; a
// process that lists a second large folder (a resident one, a search) is likely to list more, and
// starts the threads such folders want.
constexpr std::size_t items_per_waiting_thread = 128;
constexpr std::size_t slice = 64;
// The items make no deep calls; a small stack keeps the address space of a request small.
constexpr std::size_t stack_size = 64 * 1024;

// FOLDERVIEW_THREADS caps the threads that take part, the calling one included: 1 does every
// look-up on the calling thread, which gives the same bytes.
std::size_t thread_cap() {
    std::size_t cap = most_threads;
    // Asked once per process: the C library reads a file of the system for it each time.
    static const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (processors > 0) cap = std::min(cap, static_cast<std::size_t>(processors));
    if (const char* given = std::getenv("FOLDERVIEW_THREADS")) {
        const std::optional<std::uint64_t> n = parse_decimal(given);
        if (n && *n >= 1) cap = std::min<std::uint64_t>(cap, *n);
    }
    return std::max<std::size_t>(cap, 1);
}

// The process's look-up threads. A thread, once started, waits here between listings, so that a
// resident process starts its threads once rather than for every large folder. It keeps nothing
// of a listing: each job is one pool, which waits for the thread to leave it. Never destroyed,
// since threads may wait on it while the process exits.
struct thread_park {
    std::mutex mutex;
    std::condition_variable hired;
    std::deque<posix::lookup_pool*> jobs;  // a thread each, not yet taken
    std::size_t threads = 0, idle = 0;
    std::size_t listings = 0;  // pools that have asked for threads
};

thread_park& park() {
    static thread_park* const the_park = new thread_park;
    return *the_park;
}

}  // namespace

posix::lookup_pool::lookup_pool(std::function<void(std::size_t)> item) : item_(std::move(item)) {}

posix::lookup_pool::~lookup_pool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        stopping_ = true;
    }
    more_.notify_all();
    // Jobs no thread has taken yet are withdrawn; the threads that took one are waited for.
    std::size_t withdrawn;
    {
        thread_park& p = park();
        std::lock_guard<std::mutex> lock(p.mutex);
        withdrawn = std::erase(p.jobs, this);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    helpers_ -= withdrawn;
    helpers_gone_.wait(lock, [this] { return helpers_ == 0; });
}

void* posix::lookup_pool::wait_for_jobs(void*) {
    thread_park& p = park();
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        ++p.idle;
        p.hired.wait(lock, [&p] { return !p.jobs.empty(); });
        --p.idle;
        lookup_pool* pool = p.jobs.front();
        p.jobs.pop_front();
        lock.unlock();
        pool->work(true);
        {
            // Notified under the lock: once it is released, the pool may be gone.
            std::lock_guard<std::mutex> done(pool->mutex_);
            --pool->helpers_;
            pool->helpers_gone_.notify_all();
        }
        lock.lock();
    }
}

// Takes slices until none is left: a look-up thread waits for more while the items still arrive,
// the calling thread leaves as soon as none is waiting.
void posix::lookup_pool::work(bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (next_ < published_) {
            std::size_t begin = next_;
            std::size_t end = std::min(published_, begin + slice);
            next_ = end;
            lock.unlock();
            for (std::size_t i = begin; i < end; ++i) item_(i);
            lock.lock();
            done_ += end - begin;
            if (done_ == published_) all_done_.notify_all();
            continue;
        }
        if (finished_ || !wait) return;
        more_.wait(lock);
    }
}

void posix::lookup_pool::publish(std::size_t count) {
    std::size_t waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        published_ = count;
        waiting = published_ - next_;
    }
    more_.notify_all();
    if (waiting < items_per_waiting_thread) return;
    if (cap_ == 0) cap_ = thread_cap();
    thread_park& p = park();
    std::lock_guard<std::mutex> park_lock(p.mutex);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!asked_) p.listings += 1;
    asked_ = true;
    const std::size_t wanted = std::min(cap_ - 1, waiting / items_per_waiting_thread);
    const std::size_t worth_starting =
        p.listings > 1 ? wanted : std::min(cap_ - 1, waiting / items_per_new_thread);
    std::size_t hired_waiting = 0;
    while (helpers_ < wanted) {
        if (p.idle > p.jobs.size()) {
            p.jobs.push_back(this);
            ++hired_waiting;
        } else if (helpers_ < worth_starting && p.threads < most_threads - 1 && !start_failed_) {
            // A thread that cannot be started leaves its share to the others, down to this one.
            pthread_attr_t attr;
            const bool small_stack = ::pthread_attr_init(&attr) == 0;
            if (small_stack) ::pthread_attr_setstacksize(&attr, stack_size);
            // The thread starts with every signal blocked, so that a signal to the process
            // (a stop) reaches the thread that waits for requests and is seen at once.
            sigset_t all, before;
            ::sigfillset(&all);
            ::pthread_sigmask(SIG_SETMASK, &all, &before);
            pthread_t thread;
            const bool started = ::pthread_create(&thread, small_stack ? &attr : nullptr,
                                                  wait_for_jobs, nullptr) == 0;
            ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
            if (small_stack) ::pthread_attr_destroy(&attr);
            if (!started) {
                start_failed_ = true;
                break;
            }
            ::pthread_detach(thread);
            ++p.threads;
            p.jobs.push_back(this);
        } else {
            break;
        }
        ++helpers_;
    }
    // One call wakes them all where all are wanted, as they mostly are.
    if (hired_waiting == p.idle && hired_waiting > 1)
        p.hired.notify_all();
    else
        for (std::size_t i = 0; i < hired_waiting; ++i) p.hired.notify_one();
}

void posix::lookup_pool::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    more_.notify_all();
    work(false);
    std::unique_lock<std::mutex> lock(mutex_);
    all_done_.wait(lock, [this] { return done_ == published_; });
}
