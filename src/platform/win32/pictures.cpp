// The thumbnail reply's decoders and encoder on Windows: the Windows Imaging Component, which
// every Windows since Vista holds, so that the program needs nothing beside it. A JPEG is decoded
// at a DCT scale where its decoder offers IWICBitmapSourceTransform; every picture is read in
// bands of rows as 32-bit BGRA, put over white and handed to the text layer's area filter, the
// same reduction as on POSIX.
#include <wincodec.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace {

// MinGW-w64's wincodec.h leaves out the interface through which a decoder scales as it decodes;
// its layout and identifier are those of the Windows SDK.
MIDL_INTERFACE("3B16811B-6A43-4ec9-B713-3D5A0C13B940")
source_transform : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CopyPixels(
        const WICRect* rect, UINT width, UINT height, WICPixelFormatGUID* format,
        WICBitmapTransformOptions transform, UINT stride, UINT size, BYTE* buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetClosestSize(UINT * width, UINT * height) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetClosestPixelFormat(WICPixelFormatGUID * format) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoesSupportTransform(WICBitmapTransformOptions transform,
                                                           BOOL * supported) = 0;
};
const IID source_transform_id = {
    0x3B16811B, 0x6A43, 0x4ec9, {0xB7, 0x13, 0x3D, 0x5A, 0x0C, 0x13, 0xB9, 0x40}};

// A COM pointer that releases itself.
template <typename T>
struct com {
    T* p = nullptr;
    com() = default;
    com(const com&) = delete;
    com& operator=(const com&) = delete;
    ~com() {
        if (p) p->Release();
    }
    T** put() {
        return &p;
    }
    T* operator->() const {
        return p;
    }
    explicit operator bool() const {
        return p != nullptr;
    }
};

// COM for the calling thread, for as long as the call lasts.
struct com_scope {
    bool ok;
    com_scope() : ok(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~com_scope() {
        if (ok) CoUninitialize();
    }
};

bool make_factory(com<IWICImagingFactory>& factory) {
    return SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IWICImagingFactory,
                                      reinterpret_cast<void**>(factory.put())));
}

// Rows are copied this many at a time: few calls, and a band of a 10,000-pixel-wide picture is
// some 2.5 MiB.
constexpr UINT band_rows = 64;

// Gives every row of a BGRA source, put over white as RGB, to the reducer.
bool reduce_rows(IWICBitmapSource* source, UINT width, UINT height, area_reducer& reducer) {
    const UINT stride = width * 4;
    std::vector<std::uint8_t> band(std::size_t{stride} * band_rows);
    std::vector<std::uint8_t> rgb(std::size_t{width} * 3);
    for (UINT y = 0; y < height; y += band_rows) {
        const UINT rows = std::min(band_rows, height - y);
        const WICRect rect{0, static_cast<INT>(y), static_cast<INT>(width), static_cast<INT>(rows)};
        if (FAILED(source->CopyPixels(&rect, stride, stride * rows, band.data()))) return false;
        for (UINT r = 0; r < rows; ++r) {
            std::uint8_t* row = band.data() + std::size_t{r} * stride;
            for (UINT x = 0; x < width; ++x) std::swap(row[4 * x], row[4 * x + 2]);
            rgba_over_white(row, rgb.data(), width);
            reducer.add_row(rgb.data());
        }
    }
    return true;
}

// A JPEG frame decoded at its DCT scale through the transform, whole at that scale (as the
// POSIX decoder does); false where the decoder offers no scale.
bool reduce_scaled_jpeg(IWICBitmapFrameDecode* frame, picture_size full, picture_size box,
                        std::optional<rgb_picture>& result) {
    com<source_transform> transform;
    if (FAILED(
            frame->QueryInterface(source_transform_id, reinterpret_cast<void**>(transform.put()))))
        return false;
    const picture_size scaled = jpeg_scaled(full, jpeg_scale_denominator(full, box));
    UINT w = scaled.width, h = scaled.height;
    if (FAILED(transform->GetClosestSize(&w, &h)) || w < box.width || h < box.height ||
        w > full.width || h > full.height)
        return false;
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    if (FAILED(transform->GetClosestPixelFormat(&format)) ||
        !IsEqualGUID(format, GUID_WICPixelFormat24bppBGR))
        return false;
    rgb_picture decoded{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    if (FAILED(transform->CopyPixels(nullptr, w, h, &format, WICBitmapTransformRotate0, w * 3,
                                     w * h * 3, decoded.pixels.data())))
        return false;
    for (std::size_t i = 0; i < decoded.pixels.size(); i += 3)
        std::swap(decoded.pixels[i], decoded.pixels[i + 2]);
    result = reduce(decoded, box.width, box.height);
    return true;
}

}  // namespace

std::optional<rgb_picture> decode_reduced(std::string_view bytes, const picture_header& header,
                                          picture_size box) {
    com_scope scope;
    com<IWICImagingFactory> factory;
    com<IWICStream> stream;
    com<IWICBitmapDecoder> decoder;
    com<IWICBitmapFrameDecode> frame;
    if (!scope.ok || !make_factory(factory) || FAILED(factory->CreateStream(stream.put())) ||
        FAILED(
            stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                         static_cast<DWORD>(bytes.size()))) ||
        FAILED(factory->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnDemand,
                                                decoder.put())) ||
        FAILED(decoder->GetFrame(0, frame.put())))
        return std::nullopt;
    UINT width = 0, height = 0;
    if (FAILED(frame->GetSize(&width, &height)) || width == 0 || height == 0 ||
        std::uint64_t{width} * height > std::uint64_t{header.width} * header.height)
        return std::nullopt;
    WICPixelFormatGUID own;
    if (FAILED(frame->GetPixelFormat(&own)) || IsEqualGUID(own, GUID_WICPixelFormat32bppCMYK))
        return std::nullopt;
    std::optional<rgb_picture> result;
    if (header.format == picture_format::jpeg &&
        reduce_scaled_jpeg(frame.p, {width, height}, box, result))
        return result;
    com<IWICFormatConverter> converter;
    if (FAILED(factory->CreateFormatConverter(converter.put())) ||
        FAILED(converter->Initialize(frame.p, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                     nullptr, 0.0, WICBitmapPaletteTypeCustom)))
        return std::nullopt;
    area_reducer reducer(width, height, box.width, box.height);
    if (!reduce_rows(converter.p, width, height, reducer)) return std::nullopt;
    return reducer.finish();
}

std::optional<std::string> encode_jpeg(const rgb_picture& picture, int quality) {
    if (picture.width == 0 || picture.height == 0) return std::nullopt;
    com_scope scope;
    com<IWICImagingFactory> factory;
    com<IStream> stream;
    com<IWICBitmapEncoder> encoder;
    com<IWICBitmapFrameEncode> frame;
    com<IPropertyBag2> options;
    if (!scope.ok || !make_factory(factory) ||
        FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.put())) ||
        FAILED(factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.put())) ||
        FAILED(encoder->Initialize(stream.p, WICBitmapEncoderNoCache)) ||
        FAILED(encoder->CreateNewFrame(frame.put(), options.put())))
        return std::nullopt;
    // The quality as the POSIX encoder takes it, and full colour resolution where the encoder
    // takes that option (Windows 8 and later); an option it does not know is left as it is.
    PROPBAG2 names[2] = {};
    names[0].pstrName = const_cast<LPOLESTR>(L"ImageQuality");
    names[1].pstrName = const_cast<LPOLESTR>(L"JpegYCrCbSubsampling");
    VARIANT values[2];
    VariantInit(&values[0]);
    VariantInit(&values[1]);
    values[0].vt = VT_R4;
    values[0].fltVal = static_cast<float>(quality) / 100.0f;
    values[1].vt = VT_UI1;
    values[1].bVal = WICJpegYCrCbSubsampling444;
    if (options) {
        options->Write(1, &names[0], &values[0]);
        options->Write(1, &names[1], &values[1]);
    }
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    if (FAILED(frame->Initialize(options.p)) ||
        FAILED(frame->SetSize(picture.width, picture.height)) ||
        FAILED(frame->SetPixelFormat(&format)) || !IsEqualGUID(format, GUID_WICPixelFormat24bppBGR))
        return std::nullopt;
    std::vector<std::uint8_t> bgr(picture.pixels);
    for (std::size_t i = 0; i < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
    const UINT stride = picture.width * 3;
    if (FAILED(frame->WritePixels(picture.height, stride, stride * picture.height, bgr.data())) ||
        FAILED(frame->Commit()) || FAILED(encoder->Commit()))
        return std::nullopt;
    HGLOBAL memory = nullptr;
    STATSTG stat;
    if (FAILED(GetHGlobalFromStream(stream.p, &memory)) ||
        FAILED(stream->Stat(&stat, STATFLAG_NONAME)))
        return std::nullopt;
    const void* data = GlobalLock(memory);
    if (!data) return std::nullopt;
    std::string jpeg(static_cast<const char*>(data),
                     static_cast<std::size_t>(stat.cbSize.QuadPart));
    GlobalUnlock(memory);
    return jpeg;
}
