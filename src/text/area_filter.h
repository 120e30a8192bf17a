// The one reduction of the thumbnail reply, the same on every platform: each output pixel the
// mean of the input pixels it covers (an area filter, with the partial pixels at its edges
// weighed by how much of them it covers), and the EXIF orientations.
#pragma once

#include <cstdint>
#include <vector>

// Eight-bit RGB, rows top to bottom, three bytes a pixel, no padding.
struct rgb_picture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

// Takes a picture's rows one at a time, top to bottom, and reduces them as they come: it holds
// the output and two output rows' sums, never the input, so that a decoder that gives rows
// needs no buffer of the whole picture. The output is at most the input on each side (a smaller
// input keeps its size).
class area_reducer {
  public:
    area_reducer(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t out_width,
                 std::uint32_t out_height);
    // One row of in_width RGB pixels; rows past in_height are ignored.
    void add_row(const std::uint8_t* rgb);
    // The reduced picture once every row has come; rows that did not come count as black.
    rgb_picture finish();

  private:
    void emit(std::uint32_t row);
    std::uint32_t in_width_, in_height_, rows_in_ = 0;
    double scale_y_;
    // For each input column: the first output column it adds to, and its weight there (the
    // rest of the column's weight goes to the next).
    std::vector<std::uint32_t> column_to_;
    std::vector<float> column_weight_;
    std::vector<float> sums_[2];  // the output rows at emitted_ and emitted_ + 1
    std::vector<float> row_;      // one input row reduced across
    std::uint32_t emitted_ = 0;
    float area_;
    rgb_picture out_;
};

// A row of RGBA pixels (alpha not premultiplied) put over white, as RGB: the one rule for every
// decoder that gives transparency.
void rgba_over_white(const std::uint8_t* rgba, std::uint8_t* rgb, std::uint32_t width);

// The picture reduced to that size in one call.
rgb_picture reduce(const rgb_picture& in, std::uint32_t out_width, std::uint32_t out_height);

// The picture as EXIF orientation (1 to 8) says it is shown; 1 and any other value as it is.
rgb_picture oriented(rgb_picture in, int orientation);
