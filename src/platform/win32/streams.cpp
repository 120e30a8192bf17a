// Standard input and output of the Win32 layer: the C runtime's streams in text mode.
#include <fcntl.h>
#include <io.h>

#include <cstdlib>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace {

constexpr std::size_t out_buffer_size = 4096;

}  // namespace

// The runtime's streams start in text mode already; setting the modes and the buffer here, before
// the first byte, makes the reply bytes independent of how the web server created the handles.
void win32::prepare_streams() {
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    _setmode(_fileno(stdin), _O_TEXT);
    _setmode(_fileno(stdout), _O_TEXT);
    std::setvbuf(stdout, nullptr, _IOFBF, out_buffer_size);
}

using win32::prepare_streams;

void out(const std::string& text) {
    out(text.data(), text.size());
}

void out(const char* data, std::size_t length) {
    prepare_streams();
    if (length != 0) std::fwrite(data, 1, length, stdout);
}

void out_flush() {
    prepare_streams();
    std::fflush(stdout);
}

// No flush before the switch: the runtime translates line feeds when it hands the buffer to the
// handle, so bytes still buffered go out in binary mode, as the icon reply relies on.
void out_set_binary() {
    prepare_streams();
    _setmode(_fileno(stdout), _O_BINARY);
}

void exit_process(int status) {
    prepare_streams();
    std::fflush(stdout);
    std::exit(status);
}

bool read_stdin_line(std::string& line, std::int64_t max_bytes) {
    prepare_streams();
    line.clear();
    if (max_bytes <= 0) return true;
    // The runtime's text mode does the reading rules: CR LF arrives as LF, 0x1A as the end.
    while (static_cast<std::int64_t>(line.size()) < max_bytes) {
        const int c = std::getc(stdin);
        if (c == EOF) break;
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !line.empty();
}
