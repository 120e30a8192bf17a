// The settings: the program folder and the settings file beside the program (found, read in its
// encoding, read again when it changes), and the settings a request's environment holds, parsed
// once into what they mean.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "request/request.h"
#include "text/ascii.h"
#include "text/decimal.h"
#include "text/json.h"
#include "text/name_match.h"
#include "text/sjis.h"

namespace {

// Position of the last separator (backslash or slash) that is not a second byte, or npos.
std::size_t last_separator(const std::string& path) {
    std::size_t last = std::string::npos;
    sjis_scan scan;
    for (std::size_t i = 0; i < path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        if (!scan.second(c) && (c == '\\' || c == '/')) last = i;
    }
    return last;
}

void cut_at_zero(std::string& text) {
    std::size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
}

// A list setting: cut at ";" (below 0x40, so never a second byte), each item trimmed of blanks,
// empty items dropped; none where the setting is absent.
std::vector<std::string> list_setting(const environment& env, const char* name) {
    std::vector<std::string> items;
    const std::optional<std::string> text = env_get(env, name);
    if (!text) return items;
    std::size_t start = 0;
    while (start <= text->size()) {
        std::size_t end = text->find(';', start);
        if (end == std::string::npos) end = text->size();
        std::string item = text->substr(start, end - start);
        trim_blanks(item);
        if (!item.empty()) items.push_back(std::move(item));
        start = end + 1;
    }
    return items;
}

// The most a count setting takes: any larger value is one no tree reaches, and a text of digits
// that overflows 64 bits reads as the top (parse_decimal), which this refuses with the rest.
constexpr std::uint64_t largest_setting = std::numeric_limits<std::int64_t>::max();

// A setting of digits alone from least to most; where it is set to anything else, a problem line
// naming it, and none (the caller's default then stands).
std::optional<std::uint64_t> number_setting(const environment& env, const char* name,
                                            std::uint64_t least, std::uint64_t most,
                                            const std::string& otherwise,
                                            std::vector<std::string>& problems) {
    const std::optional<std::string> text = env_get(env, name);
    if (!text) return std::nullopt;
    const std::optional<std::uint64_t> value = parse_decimal(*text);
    if (value && *value >= least && *value <= most) return value;
    problems.push_back(std::string(name) + "=" + json_string(*text) + " is not a number from " +
                       std::to_string(least) + " to " + std::to_string(most) + "; " + otherwise);
    return std::nullopt;
}

}  // namespace

settings read_settings(const environment& env, std::vector<std::string>& problems) {
    settings site;
    site.file_path = env_get(env, "FILE_PATH");
    site.file_url = env_get(env, "FILE_URL");
    site.root_name = env_get(env, "ROOT_NAME");
    site.background = env_get(env, "BACKGROUND");
    site.bgcolor = env_get(env, "BGCOLOR");
    site.current_directory = env_get(env, "CURRENT_DIRECTORY");
    site.script_name = env_get(env, "SCRIPT_NAME");
    site.text_charset = env_get(env, "TEXT_CHARSET");
    const auto flag = [&](const char* name) { return env_get(env, name) == "1"; };
    const auto bound = [&](const char* name, std::uint64_t fallback) {
        return number_setting(env, name, 1, largest_setting,
                              "the default " + std::to_string(fallback) + " is used", problems)
            .value_or(fallback);
    };
    site.sort_links = flag("SORT_LINKS");
    site.search = flag("SEARCH");
    site.json_listing = flag("JSON_LISTING");
    site.zip_download = flag("ZIP_DOWNLOAD");
    site.search_max_visited = bound("SEARCH_MAX_VISITED", default_search_max_visited);
    site.search_max_results = bound("SEARCH_MAX_RESULTS", default_search_max_results);
    site.zip_names_cp932 = env_get(env, "ZIP_NAMES") == "932";
    site.zip_max_entries = bound("ZIP_MAX_ENTRIES", default_zip_max_entries);
    site.zip_max_bytes = bound("ZIP_MAX_BYTES", default_zip_max_bytes);
    for (const std::string& pattern : list_setting(env, "HIDE"))
        site.hide.push_back(wildcard_units(pattern));
    site.notes = list_setting(env, "NOTES");
    site.notes_max_bytes =
        std::min(bound("NOTES_MAX_BYTES", default_notes_max_bytes), most_notes_max_bytes);
    site.icon_max_age = number_setting(env, "ICON_MAX_AGE", 0, longest_icon_max_age,
                                       "icons are sent without it", problems);
    site.thumbnails = flag("THUMBNAILS");
    site.thumb_size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(bound("THUMB_SIZE", default_thumb_size), largest_thumb_size));
    site.thumb_max_age =
        number_setting(env, "THUMB_MAX_AGE", 0, longest_icon_max_age,
                       "the default " + std::to_string(default_thumb_max_age) + " is used",
                       problems)
            .value_or(default_thumb_max_age);
    site.thumb_max_pixels = bound("THUMB_MAX_PIXELS", default_thumb_max_pixels);
    site.thumb_max_bytes = bound("THUMB_MAX_BYTES", default_thumb_max_bytes);
    site.thumb_cache = env_get(env, "THUMB_CACHE");
    site.thumb_cache_max_bytes = bound("THUMB_CACHE_MAX_BYTES", default_thumb_cache_max_bytes);
    return site;
}

std::string program_folder(const std::string& program_path) {
    std::size_t cut = last_separator(program_path);
    return cut == std::string::npos ? std::string() : program_path.substr(0, cut);
}

std::optional<std::string> settings_file_path(const std::string& program_path) {
    std::size_t cut = last_separator(program_path);
    std::size_t name_start = cut == std::string::npos ? 0 : cut + 1;
    std::size_t dot = program_path.rfind('.');
    if (dot == std::string::npos || dot < name_start) return std::nullopt;
    return program_path.substr(0, dot) + ".env";
}

void apply_settings_line(environment& env, std::string line) {
    cut_at_zero(line);
    trim_blanks(line);
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return;
    env_set(env, line.substr(0, eq), line.substr(eq + 1));
}

namespace {

constexpr char utf8_bom[] = "\xEF\xBB\xBF";

// A settings file is read as UTF-8 where it begins with the UTF-8 byte-order mark, or where it
// holds bytes of 0x80 and more and all of it is well-formed UTF-8; else it is Shift-JIS, as the
// program has always read it. Shift-JIS text is almost never well-formed UTF-8: its lead bytes
// 0x81-0x9F and its half-width katakana 0xA1-0xDF are UTF-8 continuation bytes, which cannot
// begin a character, so a Japanese Shift-JIS file reads as before.
bool saved_as_utf8(const std::vector<std::string>& lines) {
    if (!lines.empty() && lines[0].starts_with(utf8_bom)) return true;
    bool beyond_ascii = false;
    for (const std::string& line : lines) {
        for (unsigned char c : line) beyond_ascii = beyond_ascii || c >= 0x80;
        if (!is_utf8(line)) return false;
    }
    return beyond_ascii;
}

}  // namespace

void to_program_text(std::vector<std::string>& lines) {
    if (!saved_as_utf8(lines)) return;
    if (lines[0].starts_with(utf8_bom)) lines[0].erase(0, sizeof utf8_bom - 1);
    for (std::string& line : lines) line = program_text_of_utf8(line);
}

void refresh_settings_file(settings_file& settings) {
    if (!settings.path) return;
    // Watched before its stamp is taken and it is read, so that a change meanwhile is news next
    // time.
    const file_news news = watch_file(*settings.path, settings.watch);
    // A settled stamp that the watch vouches for is not taken again.
    if (settings.read && settings.stamp && news == file_news::vouched) return;
    const std::optional<file_stamp> stamp = stamp_of(*settings.path);
    if (settings.read && stamp && stamp == settings.stamp && news != file_news::changed) return;
    settings.read = true;
    // A stamp taken while the file's times may not have moved on from the edit before it says
    // nothing of the next edit: the file is read again until its stamp has settled.
    settings.stamp = stamp && stamp->settled ? stamp : std::nullopt;
    settings.lines.clear();
    open_file f = open_text(*settings.path);
    settings.opened = f != nullptr;
    if (!f) return;
    std::string line;
    while (read_line(*f, line)) settings.lines.push_back(line);
    to_program_text(settings.lines);
}
