// How long a resident process stays with one peer: the arrival of a request, the taking of a reply,
// and the last replies after the process is told to stop. The same rule on every platform.
#pragma once

#include <cstdint>

namespace fastcgi {

// A reply may take this long whatever its size, so that a page reaches a client on a slow or
// busy line whole.
constexpr long long reply_grace_ms = 10 * 1000;
// Beyond the grace, a reply must be taken at this many bytes a second on average since it began,
// or it is cut off: a reader this slow gets a 1 MB page in about a quarter of an hour, and a peer
// that reads a byte now and then cannot hold a worker for longer than the bytes it takes allow.
// (Web servers that buffer replies, nginx and lighttpd by default, take them at once whatever
// their clients do; Apache's mod_proxy_fcgi passes its client's pace on.)
constexpr std::uint64_t least_reply_rate = 1024;
// Once the process is told to stop, a reply in progress has this long to end.
constexpr long long stop_grace_ms = 3 * 1000;

// A reply as it is taken: when it began, how many bytes the peer has taken so far.
struct reply_pace {
    long long began_ms = 0;
    std::uint64_t taken = 0;
};

// The moment (on the same clock as began_ms) by which the peer must have taken more.
inline long long reply_deadline(const reply_pace& pace) {
    return pace.began_ms + reply_grace_ms +
           static_cast<long long>(pace.taken * 1000 / least_reply_rate);
}

}  // namespace fastcgi
