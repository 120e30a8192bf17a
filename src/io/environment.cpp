// A request's environment record: look-ups without regard to ASCII case, as Windows matches names.
#include <algorithm>

#include "io/request_io.h"
#include "text/ascii.h"

std::optional<std::string> env_get(const environment& env, const std::string& name) {
    for (const auto& [entry_name, value] : env.entries)
        if (equal_ignoring_case(entry_name, name)) return value;
    return std::nullopt;
}

// A new entry goes last, where the C library's setenv puts it.
void env_set(environment& env, const std::string& name, const std::string& value) {
    std::erase_if(env.entries,
                  [&](const auto& entry) { return equal_ignoring_case(entry.first, name); });
    if (!value.empty()) env.entries.emplace_back(name, value);
}
