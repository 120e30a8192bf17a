// The listening socket of resident mode on POSIX: inherited as standard input, from systemd, or
// opened at FOLDERVIEW_LISTEN, and what kind of run it makes.
#pragma once

#include <string>

#include "platform/platform.h"

namespace posix {

enum class listener_kind {
    none,     // a CGI run
    spawned,  // standard input: the web server starts as many processes as it wants
    pool,     // systemd's socket or FOLDERVIEW_LISTEN: the program starts its own workers
    failed,   // asked for, but not to be had: the error says why
};

struct listener {
    int fd = -1;
    listener_kind kind = listener_kind::none;
};

listener find_listener(const environment& process_env, std::string& error);

}  // namespace posix
