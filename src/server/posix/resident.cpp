// Resident mode on POSIX, where it starts: the listening socket found (listener.h), the settings
// of the pool read, and the holding process begun (holder.h). One process holds the FastCGI
// connections and takes each request in as it arrives, from every peer at once; a request that has
// arrived is answered by a free worker (worker.h), which writes the reply to the connection
// itself. Started with a listening socket as standard input, the process answers the requests
// itself, one after another, once each has arrived.
#include <unistd.h>
#if __has_include(<malloc.h>)
#include <malloc.h>  // mallopt, where the C library has it (glibc)
#endif

#include <cstdio>

#include "platform/platform.h"
#include "server/posix/holder.h"
#include "server/posix/listener.h"
#include "server/posix/stop.h"
#include "server/server.h"
#include "text/decimal.h"

namespace {

// Blocks up to this size come from the heap in a resident process (see serve_resident).
constexpr int resident_heap_block = 32 << 20;

int setting_number(const environment& env, const char* name, int fallback, int low, int high) {
    const std::optional<std::string> text = env_get(env, name);
    if (!text) return fallback;
    const std::optional<std::uint64_t> value = parse_decimal(*text);
    if (!value || *value < static_cast<std::uint64_t>(low) ||
        *value > static_cast<std::uint64_t>(high)) {
        std::fprintf(stderr, "folderview: %s=%s is not a number from %d to %d; %d is used\n", name,
                     text->c_str(), low, high, fallback);
        return fallback;
    }
    return static_cast<int>(*value);
}

}  // namespace

std::optional<int> serve_resident(out_stream& stream, const request_handler& handler) {
    using namespace posix;
    const environment process_env = process_environment();
    std::string error;
    const listener found = find_listener(process_env, error);
    if (found.kind == listener_kind::none) return std::nullopt;
    if (found.kind == listener_kind::failed) {
        std::fprintf(stderr, "folderview: %s\n", error.c_str());
        return 2;
    }
    keep_enable(process_env);
    catch_stop_signals();
#ifdef M_MMAP_THRESHOLD
    // A request's large buffers (a folder's listing, a reply's records) would each be mapped
    // and unmapped again, a page fault for every page of every request; kept in the heap, the
    // next request takes them back. The resident set stays what the largest request needed.
    ::mallopt(M_MMAP_THRESHOLD, resident_heap_block);
    ::mallopt(M_TRIM_THRESHOLD, 2 * resident_heap_block);
#endif
    const int silence_ms =
        1000 * setting_number(process_env, "FOLDERVIEW_TIMEOUT", default_silence_seconds, 1, 3600);
    holder pool{
        .listener = found.fd, .stream = stream, .handler = handler, .silence_ms = silence_ms};
    // Reply files go where the process's temporary files go.
    pool.spool_folder = env_get(process_env, "TMPDIR").value_or("");
    if (pool.spool_folder.empty()) pool.spool_folder = "/tmp";
    pool.room.folder = pool.spool_folder.c_str();
    if (found.kind == listener_kind::pool) {
        const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
        const int fallback =
            processors < 1
                ? 1
                : (processors > most_workers ? most_workers : static_cast<int>(processors));
        pool.workers.resize(static_cast<std::size_t>(
            setting_number(process_env, "FOLDERVIEW_WORKERS", fallback, 1, most_workers)));
    }
    return hold_connections(pool);
}
