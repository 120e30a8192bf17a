// Fuzz target: the settings-file loader; every line NAME=VALUE ends up in the environment as the
// last such line says, names matched without regard to case.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "check.h"
#include "platform/platform.h"
#include "request/request.h"
#include "text/ascii.h"
#include "text/sjis.h"

namespace {

std::string lower(const std::string& s) {
    return ascii_lower(s);
}

// The lines of a file read with the Windows text rules: CR LF as LF, 0x1A ends the text.
std::vector<std::string> text_lines(const std::string& data) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < data.size(); ++i) {
        char c = data[i];
        if (c == 0x1A) break;
        if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
        line += c;
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// A plain array, which outlives every destructor that runs at exit.
char settings_name[] = "/tmp/folderview-fuzz-settings-XXXXXX";

std::string settings_path() {
    static bool made = [] {
        int fd = ::mkstemp(settings_name);
        if (fd < 0) std::abort();
        ::close(fd);
        std::atexit([] { ::unlink(settings_name); });
        return true;
    }();
    (void)made;
    return settings_name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string path = settings_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);

    // What the environment must hold afterwards: name (lower case) -> last name and value.
    std::map<std::string, std::pair<std::string, std::string>> expected;
    // A file saved as UTF-8 is read in the program's text first, line by line.
    std::vector<std::string> lines = text_lines(input);
    to_program_text(lines);
    for (std::string line : lines) {
        line.resize(std::min(line.size(), line.find('\0')));
        trim_blanks(line);
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        expected[lower(line.substr(0, eq))] = {line.substr(0, eq), line.substr(eq + 1)};
    }

    settings_file file;
    file.path = path;
    refresh_settings_file(file);
    check(file.opened, "the settings file did not open", input);
    environment env;
    for (const std::string& line : file.lines) apply_settings_line(env, line);
    for (const auto& [key, entry] : expected) {
        const auto& [name, value] = entry;
        const std::optional<std::string> got = env_get(env, name);
        if (value.empty()) {
            check(!got, "a line NAME= left its entry in place", input);
            continue;
        }
        check(got && *got == value, "a settings line is not in the environment as written", input);
        int matching = 0;
        for (const auto& [entry_name, entry_value] : env.entries) {
            if (lower(entry_name) == key) {
                ++matching;
                check(entry_name == name, "the entry does not carry the name as the line wrote it",
                      input);
            }
        }
        check(matching == 1, "more than one entry of a name in different cases", input);
    }
    return 0;
}
