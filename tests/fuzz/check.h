// How a fuzz target reports a property that failed: the property and the input, then an abort.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

[[noreturn]] inline void failed(const char* what, const std::string& input) {
    std::fprintf(stderr, "property failed: %s\ninput:", what);
    for (unsigned char c : input) std::fprintf(stderr, " %02X", c);
    std::fprintf(stderr, "\n");
    std::abort();
}

inline void check(bool ok, const char* what, const std::string& input) {
    if (!ok) failed(what, input);
}
