// The program's name order and the text rules of a head, shared by both platforms' listings.
#include "platform/listing_shared.h"

#include <algorithm>

#include "text/ascii.h"
#include "text/text_rules.h"

namespace {

// Eight bytes of a name from at, as one number that orders as the bytes do; a name that ends
// before them is filled with zero bytes, which no name holds.
std::uint64_t key_at(const std::string& name, std::size_t at) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i)
        key = key << 8 | (at + i < name.size() ? static_cast<unsigned char>(name[at + i]) : 0);
    return key;
}

struct keyed {
    std::uint64_t key;
    std::uint32_t index;
};

// Sorts names by their bytes from depth on, ties by place, where all share the bytes before it:
// by eight bytes at a time as one number, so that most comparisons are of two numbers side by side
// in one array, and again eight bytes further on only within a run of equal numbers (names that
// start alike, as "IMG_0001.JPG", "IMG_0002.JPG", ... do).
void sort_from(const std::vector<std::string>& names, keyed* begin, keyed* end, std::size_t depth) {
    for (keyed* k = begin; k != end; ++k) k->key = key_at(names[k->index], depth);
    std::sort(begin, end, [](const keyed& a, const keyed& b) {
        return a.key != b.key ? a.key < b.key : a.index < b.index;
    });
    for (keyed* run = begin; run != end;) {
        keyed* run_end = run + 1;
        while (run_end != end && run_end->key == run->key) ++run_end;
        // Where all end within these eight bytes they are equal, and stay in the order of places.
        if (run_end - run > 1 && std::any_of(run, run_end, [&](const keyed& k) {
                return names[k.index].size() > depth + 8;
            }))
            sort_from(names, run, run_end, depth + 8);
        run = run_end;
    }
}

void sort_by_bytes(const std::vector<std::string>& names, std::vector<std::uint32_t>& order) {
    std::vector<keyed> keys(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) keys[i].index = static_cast<std::uint32_t>(i);
    sort_from(names, keys.data(), keys.data() + keys.size(), 0);
    for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].index;
}

}  // namespace

// Byte order first where ties go by bytes, which compares fast; only where that is not the
// program's order already (a capital letter, which byte order puts before all small ones) are the
// names sorted again, stably, with their folded forms made once.
std::vector<std::uint32_t> name_order(const std::vector<std::string>& names, name_ties ties) {
    std::vector<std::uint32_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    if (ties == name_ties::in_byte_order) sort_by_bytes(names, order);
    bool in_order = true;
    for (std::size_t i = 1; i < order.size() && in_order; ++i)
        in_order = compare_names(names[order[i - 1]], names[order[i]]) <= 0;
    if (in_order) return order;
    std::vector<std::string> folded(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) folded[i] = ascii_lower(names[i]);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return folded[a] < folded[b]; });
    return order;
}

void head_from(char* raw, std::size_t got, bool at_end, text_head& head) {
    const bool ends_within = ends_at_marker(raw, got);
    // The rules read the bytes in place: what is kept never runs ahead of what is read.
    struct {
        bool ended = false;
        const char* buffer;
        std::size_t at, filled;
    } reader{.buffer = raw, .at = 0, .filled = got};
    std::size_t kept = 0;
    for (int c; (c = text_rules_get(reader, [](auto&) { return false; })) >= 0;)
        raw[kept++] = static_cast<char>(c);
    head.text.assign(raw, kept);
    head.whole = at_end || ends_within;
}
