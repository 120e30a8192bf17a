// The thumbnail reply's decoders and its encoder on POSIX: libjpeg-turbo (its TurboJPEG API, with
// the decode at a DCT scale), libpng, giflib and libwebp, each linked in statically. Every
// decoder gives rows to the area filter of the text layer; a transparent pixel is put over white.
#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/platform.h"

namespace {

struct tj_closer {
    void operator()(void* h) const noexcept {
        tjDestroy(h);
    }
};
using tj_handle = std::unique_ptr<void, tj_closer>;

// A corrupt or truncated JPEG ends the decode (the warnings of libjpeg), and so does one of very
// many scans (a progressive file can make its decoder go over the coefficients again and again).
constexpr int jpeg_decode_flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

std::optional<rgb_picture> decode_jpeg(std::string_view bytes, picture_size box) {
    tj_handle tj(tjInitDecompress());
    if (!tj) return std::nullopt;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto size = static_cast<unsigned long>(bytes.size());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), data, size, &width, &height, &subsampling, &colorspace) != 0)
        return std::nullopt;
    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK || width <= 0 || height <= 0)
        return std::nullopt;
    const picture_size full{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    const picture_size scaled = jpeg_scaled(full, jpeg_scale_denominator(full, box));
    rgb_picture decoded;
    decoded.width = scaled.width;
    decoded.height = scaled.height;
    decoded.pixels.resize(std::size_t{scaled.width} * scaled.height * 3);
    if (tjDecompress2(tj.get(), data, size, decoded.pixels.data(), static_cast<int>(scaled.width),
                      0, static_cast<int>(scaled.height), TJPF_RGB, jpeg_decode_flags) != 0)
        return std::nullopt;
    return reduce(decoded, box.width, box.height);
}

// Interlaced PNGs come in seven passes over the whole picture, so they are decoded whole, four
// bytes a pixel, and so are a GIF's frame's colour indexes, a byte a pixel (its rows may come
// interlaced, and its size is its own, apart from the screen's that the bounds were checked on):
// up to this many pixels (some 100 and 25 MiB), a bound of their own below the others.
constexpr std::uint64_t most_whole_picture_pixels = 25'000'000;

// The bytes a decoder reads from, and how far it has read.
struct memory_source {
    std::string_view bytes;
    std::size_t at = 0;
};

void png_read(png_structp png, png_bytep to, png_size_t n) {
    auto* s = static_cast<memory_source*>(png_get_io_ptr(png));
    if (n > s->bytes.size() - s->at) png_error(png, "truncated");
    std::memcpy(to, s->bytes.data() + s->at, n);
    s->at += n;
}

void png_quiet(png_structp, png_const_charp) {}

// Between setjmp and the libpng calls that may jump back there, nothing with a destructor is made:
// the buffers are the caller's.
bool decode_png_rows(png_structp png, png_infop info, area_reducer*& reducer,
                     std::vector<std::uint8_t>& rgba, std::vector<std::uint8_t>& rgb,
                     picture_size box) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info),
                      height = png_get_image_height(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != std::size_t{width} * 4) return false;
    if (passes > 1 && std::uint64_t{width} * height > most_whole_picture_pixels) return false;
    rgba.resize(std::size_t{width} * 4 * (passes > 1 ? height : 1));
    rgb.resize(std::size_t{width} * 3);
    reducer = new area_reducer(width, height, box.width, box.height);
    if (passes > 1) {
        for (int p = 0; p < passes; ++p)
            for (png_uint_32 y = 0; y < height; ++y)
                png_read_row(png, rgba.data() + std::size_t{y} * width * 4, nullptr);
        for (png_uint_32 y = 0; y < height; ++y) {
            rgba_over_white(rgba.data() + std::size_t{y} * width * 4, rgb.data(), width);
            reducer->add_row(rgb.data());
        }
    } else {
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, rgba.data(), nullptr);
            rgba_over_white(rgba.data(), rgb.data(), width);
            reducer->add_row(rgb.data());
        }
    }
    return true;
}

std::optional<rgb_picture> decode_png(std::string_view bytes, const picture_header& header,
                                      picture_size box) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet, png_quiet);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    struct closer {
        png_structp* png;
        png_infop* info;
        ~closer() {
            png_destroy_read_struct(png, info, nullptr);
        }
    } close{&png, &info};
    if (!info) return std::nullopt;
    // The header was checked against the pixel bound already; libpng holds to the same size.
    png_set_user_limits(png, header.width, header.height);
    memory_source source{bytes};
    png_set_read_fn(png, &source, png_read);
    area_reducer* reducer = nullptr;
    std::vector<std::uint8_t> rgba, rgb;
    const bool done = decode_png_rows(png, info, reducer, rgba, rgb, box);
    std::unique_ptr<area_reducer> owned(reducer);
    if (!done || !owned) return std::nullopt;
    return owned->finish();
}

struct gif_closer {
    void operator()(GifFileType* g) const noexcept {
        int error = 0;
        DGifCloseFile(g, &error);
    }
};

int gif_read(GifFileType* gif, GifByteType* to, int n) {
    auto* s = static_cast<memory_source*>(gif->UserData);
    const std::size_t take =
        std::min<std::size_t>(static_cast<std::size_t>(n), s->bytes.size() - s->at);
    std::memcpy(to, s->bytes.data() + s->at, take);
    s->at += take;
    return static_cast<int>(take);
}

// The first frame of a GIF over white, within its logical screen. The frame's colour indexes are
// held whole, a byte a pixel (its rows may come interlaced).
// Reads a GIF up to its first frame's descriptor, with the transparent colour of the graphic
// control block before it (-1 where none); false where there is no frame or the file is broken.
bool to_first_frame(GifFileType* gif, int& transparent) {
    GifRecordType record;
    do {
        if (DGifGetRecordType(gif, &record) == GIF_ERROR) return false;
        if (record != EXTENSION_RECORD_TYPE) continue;
        int code = 0;
        GifByteType* ext = nullptr;
        if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return false;
        if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
            GraphicsControlBlock gcb;
            if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK)
                transparent = gcb.TransparentColor;
        }
        while (ext)
            if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return false;
    } while (record != IMAGE_DESC_RECORD_TYPE && record != TERMINATE_RECORD_TYPE);
    return record == IMAGE_DESC_RECORD_TYPE && DGifGetImageDesc(gif) != GIF_ERROR;
}

std::optional<rgb_picture> decode_gif(std::string_view bytes, picture_size box) {
    memory_source source{bytes};
    int error = 0;
    std::unique_ptr<GifFileType, gif_closer> gif(DGifOpen(&source, gif_read, &error));
    int transparent = -1;
    if (!gif || !to_first_frame(gif.get(), transparent)) return std::nullopt;
    const GifImageDesc& d = gif->Image;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    const auto screen_w = static_cast<std::uint32_t>(gif->SWidth),
               screen_h = static_cast<std::uint32_t>(gif->SHeight);
    if (!map || d.Width <= 0 || d.Height <= 0 || screen_w == 0 || screen_h == 0)
        return std::nullopt;
    const auto fw = static_cast<std::uint32_t>(d.Width), fh = static_cast<std::uint32_t>(d.Height);
    if (std::uint64_t{fw} * fh > most_whole_picture_pixels) return std::nullopt;
    std::vector<GifPixelType> indexes(std::size_t{fw} * fh);
    const auto line = [&](std::uint32_t y) {
        return DGifGetLine(gif.get(), indexes.data() + std::size_t{y} * fw, d.Width) != GIF_ERROR;
    };
    if (d.Interlace) {
        static constexpr std::uint32_t starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
        for (int p = 0; p < 4; ++p)
            for (std::uint32_t y = starts[p]; y < fh; y += steps[p])
                if (!line(y)) return std::nullopt;
    } else {
        for (std::uint32_t y = 0; y < fh; ++y)
            if (!line(y)) return std::nullopt;
    }
    area_reducer reducer(screen_w, screen_h, box.width, box.height);
    std::vector<std::uint8_t> rgb(std::size_t{screen_w} * 3);
    const auto left = static_cast<std::uint32_t>(std::max(0, d.Left)),
               top = static_cast<std::uint32_t>(std::max(0, d.Top));
    for (std::uint32_t y = 0; y < screen_h; ++y) {
        std::fill(rgb.begin(), rgb.end(), 0xFF);
        if (y >= top && y - top < fh)
            for (std::uint32_t x = left; x < screen_w && x - left < fw; ++x) {
                const int i = indexes[std::size_t{y - top} * fw + (x - left)];
                if (i == transparent || i >= map->ColorCount) continue;
                rgb[3 * x] = map->Colors[i].Red;
                rgb[3 * x + 1] = map->Colors[i].Green;
                rgb[3 * x + 2] = map->Colors[i].Blue;
            }
        reducer.add_row(rgb.data());
    }
    return reducer.finish();
}

// A WebP decoded by libwebp's own scaling to twice the box (or its own size, where smaller), then
// reduced by the area filter. Animated WebPs are refused: their frames need the demuxer.
std::optional<rgb_picture> decode_webp(std::string_view bytes, picture_size box) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return std::nullopt;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    if (WebPGetFeatures(data, bytes.size(), &config.input) != VP8_STATUS_OK ||
        config.input.has_animation)
        return std::nullopt;
    const picture_size full{static_cast<std::uint32_t>(config.input.width),
                            static_cast<std::uint32_t>(config.input.height)};
    picture_size scaled = full;
    if (std::uint64_t{box.width} * 2 < full.width && std::uint64_t{box.height} * 2 < full.height) {
        scaled = {box.width * 2, box.height * 2};
        config.options.use_scaling = 1;
        config.options.scaled_width = static_cast<int>(scaled.width);
        config.options.scaled_height = static_cast<int>(scaled.height);
    }
    // Premultiplied: a pixel over white is its colour plus what its alpha leaves of white.
    config.output.colorspace = MODE_rgbA;
    struct freer {
        WebPDecBuffer* b;
        ~freer() {
            WebPFreeDecBuffer(b);
        }
    } free_output{&config.output};
    if (WebPDecode(data, bytes.size(), &config) != VP8_STATUS_OK) return std::nullopt;
    const WebPRGBABuffer& out = config.output.u.RGBA;
    area_reducer reducer(scaled.width, scaled.height, box.width, box.height);
    std::vector<std::uint8_t> rgb(std::size_t{scaled.width} * 3);
    for (std::uint32_t y = 0; y < scaled.height; ++y) {
        const std::uint8_t* row = out.rgba + std::size_t{y} * static_cast<std::size_t>(out.stride);
        for (std::uint32_t x = 0; x < scaled.width; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[3 * x + c] =
                    static_cast<std::uint8_t>(std::min(255, row[4 * x + c] + 255 - row[4 * x + 3]));
        reducer.add_row(rgb.data());
    }
    return reducer.finish();
}

}  // namespace

std::optional<rgb_picture> decode_reduced(std::string_view bytes, const picture_header& header,
                                          picture_size box) {
    switch (header.format) {
        case picture_format::jpeg:
            return decode_jpeg(bytes, box);
        case picture_format::png:
            return decode_png(bytes, header, box);
        case picture_format::gif:
            return decode_gif(bytes, box);
        case picture_format::webp:
            return decode_webp(bytes, box);
    }
    return std::nullopt;
}

std::optional<std::string> encode_jpeg(const rgb_picture& picture, int quality) {
    tj_handle tj(tjInitCompress());
    if (!tj || picture.width == 0 || picture.height == 0) return std::nullopt;
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // Full colour resolution: at a thumbnail's size, halved colour blurs every coloured edge.
    if (tjCompress2(tj.get(), picture.pixels.data(), static_cast<int>(picture.width), 0,
                    static_cast<int>(picture.height), TJPF_RGB, &jpeg, &size, TJSAMP_444, quality,
                    0) != 0) {
        tjFree(jpeg);
        return std::nullopt;
    }
    std::string bytes(reinterpret_cast<const char*>(jpeg), size);
    tjFree(jpeg);
    return bytes;
}
