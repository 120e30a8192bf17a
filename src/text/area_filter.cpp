// The area filter and the EXIF orientations of the thumbnail reply.
#include "text/area_filter.h"

#include <algorithm>
#include <cmath>
#include <utility>

area_reducer::area_reducer(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t out_width,
                           std::uint32_t out_height)
    : in_width_(in_width), in_height_(in_height) {
    out_.width = std::max<std::uint32_t>(1, std::min(out_width, in_width));
    out_.height = std::max<std::uint32_t>(1, std::min(out_height, in_height));
    out_.pixels.assign(std::size_t{out_.width} * out_.height * 3, 0);
    const double scale_x = static_cast<double>(in_width) / out_.width;
    scale_y_ = static_cast<double>(in_height) / out_.height;
    area_ = static_cast<float>(scale_x * scale_y_);
    column_to_.resize(in_width);
    column_weight_.resize(in_width);
    for (std::uint32_t i = 0; i < in_width; ++i) {
        const std::uint32_t to =
            std::min(out_.width - 1, static_cast<std::uint32_t>(std::floor(i / scale_x)));
        const double boundary = (to + 1) * scale_x;
        column_to_[i] = to;
        column_weight_[i] =
            static_cast<float>(to + 1 == out_.width ? 1.0 : std::clamp(boundary - i, 0.0, 1.0));
    }
    // One more pixel than the output: a column's second share may fall there, and is dropped.
    row_.assign((std::size_t{out_.width} + 1) * 3, 0.0f);
    for (std::vector<float>& sums : sums_) sums.assign(std::size_t{out_.width} * 3, 0.0f);
}

void area_reducer::add_row(const std::uint8_t* rgb) {
    if (rows_in_ >= in_height_) return;
    const std::uint32_t r = rows_in_++;
    std::fill(row_.begin(), row_.end(), 0.0f);
    float* row = row_.data();
    for (std::uint32_t i = 0; i < in_width_; ++i) {
        const float w = column_weight_[i], rest = 1.0f - w;
        float* to = row + std::size_t{column_to_[i]} * 3;
        const std::uint8_t* p = rgb + std::size_t{i} * 3;
        to[0] += w * p[0];
        to[1] += w * p[1];
        to[2] += w * p[2];
        to[3] += rest * p[0];
        to[4] += rest * p[1];
        to[5] += rest * p[2];
    }
    const std::uint32_t to =
        std::min(out_.height - 1, static_cast<std::uint32_t>(std::floor(r / scale_y_)));
    while (emitted_ < to) emit(emitted_);
    const double boundary = (to + 1) * scale_y_;
    const float w =
        static_cast<float>(to + 1 == out_.height ? 1.0 : std::clamp(boundary - r, 0.0, 1.0));
    const std::size_t n = std::size_t{out_.width} * 3;
    for (std::size_t k = 0; k < n; ++k) {
        sums_[0][k] += w * row_[k];
        sums_[1][k] += (1.0f - w) * row_[k];
    }
}

void area_reducer::emit(std::uint32_t row) {
    std::uint8_t* out = out_.pixels.data() + std::size_t{row} * out_.width * 3;
    const std::size_t n = std::size_t{out_.width} * 3;
    for (std::size_t k = 0; k < n; ++k)
        out[k] = static_cast<std::uint8_t>(std::clamp(sums_[0][k] / area_ + 0.5f, 0.0f, 255.0f));
    std::swap(sums_[0], sums_[1]);
    std::fill(sums_[1].begin(), sums_[1].end(), 0.0f);
    ++emitted_;
}

rgb_picture area_reducer::finish() {
    while (emitted_ < out_.height) emit(emitted_);
    return std::move(out_);
}

void rgba_over_white(const std::uint8_t* rgba, std::uint8_t* rgb, std::uint32_t width) {
    for (std::uint32_t i = 0; i < width; ++i) {
        const unsigned a = rgba[4 * i + 3];
        for (int c = 0; c < 3; ++c)
            rgb[3 * i + c] =
                static_cast<std::uint8_t>((rgba[4 * i + c] * a + 255 * (255 - a) + 127) / 255);
    }
}

rgb_picture reduce(const rgb_picture& in, std::uint32_t out_width, std::uint32_t out_height) {
    area_reducer reducer(in.width, in.height, out_width, out_height);
    for (std::uint32_t y = 0; y < in.height; ++y)
        reducer.add_row(in.pixels.data() + std::size_t{y} * in.width * 3);
    return reducer.finish();
}

rgb_picture oriented(rgb_picture in, int orientation) {
    if (orientation < 2 || orientation > 8) return in;
    const std::uint32_t w = in.width, h = in.height;
    const bool swaps = orientation >= 5;
    rgb_picture out;
    out.width = swaps ? h : w;
    out.height = swaps ? w : h;
    out.pixels.resize(in.pixels.size());
    for (std::uint32_t y = 0; y < out.height; ++y)
        for (std::uint32_t x = 0; x < out.width; ++x) {
            // The input pixel that each output pixel shows, as EXIF defines the orientations.
            std::uint32_t sx = x, sy = y;
            switch (orientation) {
                case 2:
                    sx = w - 1 - x;
                    break;
                case 3:
                    sx = w - 1 - x;
                    sy = h - 1 - y;
                    break;
                case 4:
                    sy = h - 1 - y;
                    break;
                case 5:
                    sx = y;
                    sy = x;
                    break;
                case 6:
                    sx = y;
                    sy = h - 1 - x;
                    break;
                case 7:
                    sx = w - 1 - y;
                    sy = h - 1 - x;
                    break;
                case 8:
                    sx = w - 1 - y;
                    sy = x;
                    break;
            }
            const std::uint8_t* p = in.pixels.data() + (std::size_t{sy} * w + sx) * 3;
            std::uint8_t* q = out.pixels.data() + (std::size_t{y} * out.width + x) * 3;
            q[0] = p[0];
            q[1] = p[1];
            q[2] = p[2];
        }
    return out;
}
