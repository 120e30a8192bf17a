// The environment of the POSIX layer: entries matched by name without regard to ASCII case.
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/internal.h"

extern char** environ;

bool posix::same_name(const char* entry, std::size_t entry_name_length, const std::string& name) {
    if (entry_name_length != name.size()) return false;
    for (std::size_t i = 0; i < entry_name_length; ++i) {
        unsigned char a = static_cast<unsigned char>(entry[i]);
        unsigned char b = static_cast<unsigned char>(name[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

namespace {

using posix::same_name;

// The exact names of all entries that match name without regard to case.
std::vector<std::string> matching_names(const std::string& name) {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        std::size_t length = static_cast<std::size_t>(eq - *e);
        if (same_name(*e, length, name)) names.emplace_back(*e, length);
    }
    return names;
}

}  // namespace

std::optional<std::string> env_get(const std::string& name) {
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq && same_name(*e, static_cast<std::size_t>(eq - *e), name))
            return std::string(eq + 1);
    }
    return std::nullopt;
}

void env_set(const std::string& name, const std::string& value) {
    for (const std::string& existing : matching_names(name)) ::unsetenv(existing.c_str());
    if (!value.empty()) ::setenv(name.c_str(), value.c_str(), 1);
}
