// The environment and the program path of the Win32 layer.
#include <cstdlib>
#include <ctime>

#include "platform/platform.h"
#include "platform/win32/internal.h"

std::optional<std::string> env_get(const std::string& name) {
    // The runtime matches names without regard to case, as Windows itself does.
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void env_set(const std::string& name, const std::string& value) {
    // _putenv keeps its own copy, and "NAME=" removes the entry.
    const std::string entry = name + "=" + value;
    _putenv(entry.c_str());
    // The runtime reads TZ only in _tzset; local_time calls it as well, this keeps the two in step
    // for anything else that asks the runtime for local time.
    if (_stricmp(name.c_str(), "TZ") == 0) _tzset();
}

std::string program_path(int argc, char** argv) {
    // Web servers on Windows start a CGI program by its full path, which is what the program needs.
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) return std::string();
    return std::string(argv[0]);
}
