// How long a resident process stays with one peer: the arrival of a request, the taking of a reply,
// and the last replies after the process is told to stop. The same rule on every platform.
#pragma once

#include <cstdint>

namespace fastcgi {

// A reply may take this long whatever its size, so that a page reaches a client on a slow or
// busy line whole.
constexpr long long reply_grace_ms = 10 * 1000;
// Beyond the grace, a reply must be taken at this many bytes a second on average since it began,
// or it is cut off: 64 kbit/s, an ISDN line, so that no reply is held longer than its size
// allows at that pace (a 1 MB page about two minutes, a 16 MB page about 34 minutes), and a peer
// that reads a byte now and then is let go within seconds of the grace. A slower client still
// gets its reply where its web server takes replies at once (nginx and lighttpd by default);
// Apache's mod_proxy_fcgi passes its client's pace on.
constexpr std::uint64_t least_reply_rate = 8 * 1024;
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
