// The shared disk cache of thumbnails: a folder outside the tree that every process of every
// build may read and write, so that many people opening one folder cost one decode a picture.
// An entry is written whole under a name of its own and renamed over its name; the folder is
// kept within its bytes by removing the oldest entries. A folder that cannot be used is no cache,
// with a problem line, never an error.
#include <algorithm>
#include <chrono>

#include "platform/platform.h"
#include "reply/reply.h"
#include "text/ascii.h"
#include "text/json.h"
#include "text/picture.h"
#include "text/sjis.h"

namespace {

// No thumbnail is larger: a 2,048-pixel one of quality 90 is some 1 MiB.
constexpr std::uint64_t largest_cached_thumbnail = 4 << 20;
// An over-full folder is brought down to this share of its bound, so that the next few entries do
// not each list it again.
constexpr std::uint64_t kept_percent = 90;
// A temporary file this old was left by a process that ended while writing it.
constexpr std::int64_t stale_temporary_seconds = 3600;
constexpr char temporary_suffix[] = ".tmp";

// Whether path is the folder or lies below it, compared as Windows compares names (without regard
// to ASCII case), separators of either kind alike.
bool inside(const std::string& path, const std::string& folder) {
    const std::string p = ascii_lower(to_url_path(path)), f = ascii_lower(to_url_path(folder));
    const std::string root = f.ends_with("/") ? f.substr(0, f.size() - 1) : f;
    return p == root || p.starts_with(root + "/");
}

}  // namespace

std::optional<std::string> thumbnail_cache_folder(const request_context& rq) {
    const settings& site = rq.site;
    if (!site.thumb_cache || site.thumb_cache->empty()) return std::nullopt;
    if (site.file_path && inside(*site.thumb_cache, *site.file_path)) {
        report(rq, "THUMB_CACHE " + json_string(*site.thumb_cache) +
                       " lies inside FILE_PATH, where FILE_URL would serve it: no cache");
        return std::nullopt;
    }
    return without_end_separators(*site.thumb_cache);
}

std::optional<std::string> cached_thumbnail(const std::string& folder, const std::string& name) {
    open_file f = open_binary(folder + "\\" + name);
    if (!f) return std::nullopt;
    const std::uint64_t size = file_size(*f);
    if (size == 0 || size > largest_cached_thumbnail) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    bytes.resize(read_bytes(*f, bytes.data(), bytes.size()));
    // Renamed in whole, an entry is never short; one that is was not written by this program.
    if (bytes.size() != size || !bytes.starts_with("\xFF\xD8")) return std::nullopt;
    return bytes;
}

namespace {

// Removes the oldest entries while the folder holds more than its bound, and temporary files
// that their writers left behind.
void trim_cache(const std::string& folder, std::uint64_t max_bytes, std::int64_t now) {
    std::optional<std::vector<listed_entry>> entries = list_folder(folder);
    if (!entries) return;
    std::uint64_t total = 0;
    std::vector<const listed_entry*> kept;
    for (const listed_entry& e : *entries) {
        if (e.kind != entry_kind::file) continue;
        if (e.name.ends_with(temporary_suffix) && e.has_time &&
            now - e.write_time > stale_temporary_seconds)
            remove_file(folder + "\\" + e.name);
        if (!is_thumbnail_cache_name(e.name)) continue;
        total += e.size;
        kept.push_back(&e);
    }
    if (total <= max_bytes) return;
    std::sort(kept.begin(), kept.end(), [](const listed_entry* a, const listed_entry* b) {
        return a->write_time < b->write_time;
    });
    const std::uint64_t goal = max_bytes / 100 * kept_percent;
    for (const listed_entry* e : kept) {
        if (total <= goal) break;
        if (remove_file(folder + "\\" + e->name)) total -= std::min(total, e->size);
    }
}

}  // namespace

void keep_thumbnail(const request_context& rq, const std::string& folder, const std::string& name,
                    const std::string& jpeg, std::int64_t now) {
    // The process number and the moment: a name no other writer takes.
    const auto moment = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string temporary = folder + "\\" + name + "." + std::to_string(process_number()) +
                                  "-" + std::to_string(moment) + temporary_suffix;
    if (!write_new_file(temporary, jpeg)) {
        const std::string problem = open_problem(folder, true);
        report(rq, "THUMB_CACHE " + json_string(folder) + " cannot be written: " +
                       (problem.empty() ? "a file could not be written whole there (a full disk?)"
                                        : problem) +
                       "; the thumbnail goes uncached");
        return;
    }
    if (!replace_file(temporary, folder + "\\" + name)) {
        remove_file(temporary);
        return;
    }
    trim_cache(folder, rq.site.thumb_cache_max_bytes, now);
}
