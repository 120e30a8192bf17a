// The area filter: exact means of whole and partial pixels, a picture given row by row the same
// as in one call, and the eight EXIF orientations.
#include "text/area_filter.h"

#include <gtest/gtest.h>

namespace {

rgb_picture grey(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> values) {
    rgb_picture p{w, h, {}};
    for (std::uint8_t v : values) p.pixels.insert(p.pixels.end(), {v, v, v});
    return p;
}

std::vector<std::uint8_t> greys(const rgb_picture& p) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < p.pixels.size(); i += 3) out.push_back(p.pixels[i]);
    return out;
}

TEST(AreaFilter, MeansOfTheCoveredPixels) {
    const struct {
        const char* label;
        rgb_picture in;
        std::uint32_t w, h;
        std::vector<std::uint8_t> out;
    } cases[] = {
        {"2x2 to one", grey(2, 2, {0, 100, 200, 100}), 1, 1, {100}},
        {"4x1 to 2x1", grey(4, 1, {0, 10, 100, 200}), 2, 1, {5, 150}},
        // Three to two: each output covers one and a half input pixels.
        {"3x1 to 2x1", grey(3, 1, {0, 90, 180}), 2, 1, {30, 150}},
        {"1x3 to 1x2", grey(1, 3, {0, 90, 180}), 1, 2, {30, 150}},
        {"same size", grey(2, 1, {7, 9}), 2, 1, {7, 9}},
        {"larger asked: kept", grey(2, 1, {7, 9}), 5, 5, {7, 9}},
        {"all white stays white",
         grey(5, 3, std::vector<std::uint8_t>(15, 255)),
         2,
         2,
         {255, 255, 255, 255}},
    };
    for (const auto& c : cases) {
        const rgb_picture out = reduce(c.in, c.w, c.h);
        EXPECT_EQ(greys(out), c.out) << c.label;
    }
}

TEST(AreaFilter, ChannelsKeptApartAndRowsMissingAreBlack) {
    rgb_picture in{2, 1, {255, 0, 0, 0, 0, 255}};
    EXPECT_EQ(reduce(in, 1, 1).pixels, (std::vector<std::uint8_t>{128, 0, 128}));
    area_reducer r(1, 2, 1, 2);
    const std::uint8_t white[3] = {255, 255, 255};
    r.add_row(white);
    EXPECT_EQ(r.finish().pixels, (std::vector<std::uint8_t>{255, 255, 255, 0, 0, 0}));
}

TEST(AreaFilter, Orientations) {
    // 3 x 2:  1 2 3 / 4 5 6
    const rgb_picture in = grey(3, 2, {1, 2, 3, 4, 5, 6});
    const struct {
        int orientation;
        std::uint32_t w, h;
        std::vector<std::uint8_t> out;
    } cases[] = {
        {1, 3, 2, {1, 2, 3, 4, 5, 6}}, {2, 3, 2, {3, 2, 1, 6, 5, 4}}, {3, 3, 2, {6, 5, 4, 3, 2, 1}},
        {4, 3, 2, {4, 5, 6, 1, 2, 3}}, {5, 2, 3, {1, 4, 2, 5, 3, 6}}, {6, 2, 3, {4, 1, 5, 2, 6, 3}},
        {7, 2, 3, {6, 3, 5, 2, 4, 1}}, {8, 2, 3, {3, 6, 2, 5, 1, 4}}, {0, 3, 2, {1, 2, 3, 4, 5, 6}},
        {9, 3, 2, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        const rgb_picture out = oriented(in, c.orientation);
        EXPECT_EQ(out.width, c.w) << c.orientation;
        EXPECT_EQ(out.height, c.h) << c.orientation;
        EXPECT_EQ(greys(out), c.out) << c.orientation;
    }
}

}  // namespace
