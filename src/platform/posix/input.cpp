// Standard input of the POSIX layer, read with the Windows text rules.
#include "platform/platform.h"
#include "platform/posix/internal.h"

bool read_stdin_line(std::string& line, std::int64_t max_bytes) {
    static posix::text_reader input{stdin};
    line.clear();
    if (max_bytes <= 0) return true;
    while (static_cast<std::int64_t>(line.size()) < max_bytes) {
        int c = input.get();
        if (c == EOF) break;
        line += static_cast<char>(c);
        if (c == '\n') break;
    }
    return !line.empty();
}
