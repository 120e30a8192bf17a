// The thumbnail reply's decoders and encoder on Windows: none yet, so every thumbnail is the
// picture kind's icon there.
#include "platform/platform.h"

std::optional<rgb_picture> decode_reduced(std::string_view, const picture_header&, picture_size) {
    return std::nullopt;
}

std::optional<std::string> encode_jpeg(const rgb_picture&, int) {
    return std::nullopt;
}
