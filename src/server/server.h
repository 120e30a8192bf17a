// The resident server, one interface for both platforms (posix/ and win32/ below hold each side):
// what the entry point calls before it takes the process for a CGI run.
#pragma once

#include <optional>

#include "io/request_io.h"

// Where the program was started resident (server/posix/listener.h says how on POSIX; on Windows,
// IIS's pipe as standard input, or FOLDERVIEW_LISTEN), answers FastCGI requests through handler
// until it is told to stop, and gives the exit status; none for a CGI run. On POSIX a request's
// problem lines go to the web server as the request's FastCGI stderr, which nginx, Apache and
// lighttpd write to their error logs; on Windows nowhere, since IIS answers a request that has any
// with an error reply under its default stderrMode.
std::optional<int> serve_resident(out_stream& stream, const request_handler& handler);
