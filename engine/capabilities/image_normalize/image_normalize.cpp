#include "engine/capabilities/image_normalize/image_normalize.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <webp/decode.h>

namespace nimbrell::image_normalize {
namespace {

// Limits for a full decode, on top of the pixel cap: either side, and the bytes of the decoded
// pixels (a 16-bit image needs twice the room while it is converted).
constexpr std::uint32_t max_decoded_side = 20'000;
constexpr std::uint64_t max_decode_bytes = 314'572'800;
// JPEG qualities tried in turn once PNG does not fit.
constexpr std::array<int, 4> jpeg_qualities{85, 70, 55, 40};
// Lobes of the Lanczos window.
constexpr double lanczos_lobes = 3.0;

enum class Format : std::uint8_t { Png, Jpeg, Gif, Webp };

struct Header {
    Format format = Format::Png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t decoded_bytes = 0; // room the decoded pixels take
};

// Decoded or resampled pixels, 8-bit RGBA, rows packed. The decoders allocate with their own
// allocators, so the buffer carries its release function (resampled pixels use malloc and free).
class Rgba {
public:
    Rgba() = default;
    Rgba(std::uint32_t width, std::uint32_t height, std::uint8_t* pixels, void (*release)(void*))
        : width_(width), height_(height), pixels_(pixels, release) {}

    [[nodiscard]] std::uint32_t width() const { return width_; }
    [[nodiscard]] std::uint32_t height() const { return height_; }
    [[nodiscard]] std::uint8_t const* data() const { return pixels_.get(); }
    [[nodiscard]] std::uint8_t* data() { return pixels_.get(); }
    [[nodiscard]] explicit operator bool() const { return pixels_ != nullptr; }

private:
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::unique_ptr<std::uint8_t, void (*)(void*)> pixels_{nullptr, std::free};
};

std::uint8_t const* as_bytes(std::string_view bytes) {
    return reinterpret_cast<std::uint8_t const*>(bytes.data());
}

// The format by its signature; the content decides, never a file name.
std::optional<Format> detect_format(std::string_view bytes) {
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return Format::Png;
    if (bytes.starts_with("\xFF\xD8\xFF")) return Format::Jpeg;
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return Format::Gif;
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return Format::Webp;
    return std::nullopt;
}

// Width, height and decoded size from the header alone; nothing is decoded here.
std::optional<Header> read_header(std::string_view bytes) {
    auto const format = detect_format(bytes);
    if (!format) return std::nullopt;
    Header header{.format = *format};
    if (*format == Format::Webp) {
        int width = 0;
        int height = 0;
        if (WebPGetInfo(as_bytes(bytes), bytes.size(), &width, &height) == 0 || width <= 0 || height <= 0)
            return std::nullopt;
        header.width = static_cast<std::uint32_t>(width);
        header.height = static_cast<std::uint32_t>(height);
        header.decoded_bytes = std::uint64_t{header.width} * header.height * 4;
        return header;
    }
    // stb takes the length as an int.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    int const length = static_cast<int>(bytes.size());
    int width = 0;
    int height = 0;
    int channels = 0;
    if (stbi_info_from_memory(as_bytes(bytes), length, &width, &height, &channels) == 0 || width <= 0 || height <= 0 ||
        channels <= 0)
        return std::nullopt;
    header.width = static_cast<std::uint32_t>(width);
    header.height = static_cast<std::uint32_t>(height);
    std::uint64_t const sample_bytes = stbi_is_16_bit_from_memory(as_bytes(bytes), length) != 0 ? 2 : 1;
    std::uint64_t const pixel_bytes = std::max<std::uint64_t>(4, static_cast<std::uint64_t>(channels) * sample_bytes);
    header.decoded_bytes = std::uint64_t{header.width} * header.height * pixel_bytes;
    return header;
}

// The whole image as 8-bit RGBA (a GIF's first frame), or nothing when the decoder fails.
Rgba decode(std::string_view bytes, Header const& header) {
    int width = 0;
    int height = 0;
    std::uint8_t* pixels = nullptr;
    void (*release)(void*) = nullptr;
    if (header.format == Format::Webp) {
        pixels = WebPDecodeRGBA(as_bytes(bytes), bytes.size(), &width, &height);
        release = WebPFree;
    } else {
        int channels = 0;
        pixels = stbi_load_from_memory(as_bytes(bytes), static_cast<int>(bytes.size()), &width, &height, &channels, 4);
        release = stbi_image_free;
    }
    if (pixels == nullptr) return {};
    Rgba image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), pixels, release);
    // The header promised these dimensions and the limits were checked against them.
    if (width <= 0 || height <= 0 || image.width() != header.width || image.height() != header.height) return {};
    return image;
}

double lanczos3(double x) {
    if (x == 0.0) return 1.0;
    if (std::abs(x) >= lanczos_lobes) return 0.0;
    double const px = std::numbers::pi * x;
    return lanczos_lobes * std::sin(px) * std::sin(px / lanczos_lobes) / (px * px);
}

// The source samples and normalised weights behind each destination sample of one axis. The
// window widens with the reduction factor so that downscaling averages instead of aliasing.
struct AxisWeights {
    std::vector<std::uint32_t> first; // first source sample per destination sample
    std::vector<std::uint32_t> count; // number of source samples per destination sample
    std::vector<std::size_t> offset;  // where its weights start in `weights`
    std::vector<float> weights;
    std::uint32_t max_count = 0;
};

AxisWeights axis_weights(std::uint32_t source, std::uint32_t target) {
    AxisWeights axis;
    axis.first.resize(target);
    axis.count.resize(target);
    axis.offset.resize(target);
    double const ratio = static_cast<double>(source) / target;
    double const filter_scale = std::max(ratio, 1.0);
    double const support = lanczos_lobes * filter_scale;
    std::vector<double> row;
    for (std::uint32_t i = 0; i < target; ++i) {
        double const center = (i + 0.5) * ratio;
        auto const left = static_cast<std::uint32_t>(std::max(0.0, std::floor(center - support)));
        auto const right = static_cast<std::uint32_t>(std::min<double>(source, std::ceil(center + support)));
        row.clear();
        double sum = 0.0;
        for (std::uint32_t j = left; j < right; ++j) {
            double const w = lanczos3((j + 0.5 - center) / filter_scale);
            row.push_back(w);
            sum += w;
        }
        axis.first[i] = left;
        axis.count[i] = right - left;
        axis.offset[i] = axis.weights.size();
        for (double const w : row) axis.weights.push_back(static_cast<float>(sum != 0.0 ? w / sum : 0.0));
        axis.max_count = std::max(axis.max_count, right - left);
    }
    return axis;
}

std::uint8_t to_byte(float value) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

// Separable Lanczos3 resampling: each source row is resampled horizontally once, into a ring of
// as many rows as one vertical window spans, so memory stays a few rows instead of a second image.
Rgba resample(Rgba const& source, std::uint32_t width, std::uint32_t height) {
    AxisWeights const horizontal = axis_weights(source.width(), width);
    AxisWeights const vertical = axis_weights(source.height(), height);
    std::size_t const row_floats = std::size_t{width} * 4;
    std::uint32_t const ring_rows = std::max<std::uint32_t>(vertical.max_count, 1);
    std::vector<float> ring(row_floats * ring_rows);
    Rgba out(width, height, static_cast<std::uint8_t*>(std::malloc(std::size_t{width} * height * 4)), std::free);
    if (!out) return {};
    std::vector<float> sums(row_floats);
    std::uint32_t next_row = 0; // the next source row to resample horizontally

    auto resample_row = [&](std::uint32_t y) {
        std::uint8_t const* in = source.data() + std::size_t{y} * source.width() * 4;
        float* dst = ring.data() + std::size_t{y % ring_rows} * row_floats;
        for (std::uint32_t x = 0; x < width; ++x) {
            float const* w = horizontal.weights.data() + horizontal.offset[x];
            std::uint8_t const* px = in + std::size_t{horizontal.first[x]} * 4;
            float r = 0, g = 0, b = 0, a = 0;
            for (std::uint32_t k = 0; k < horizontal.count[x]; ++k, px += 4) {
                r += w[k] * px[0];
                g += w[k] * px[1];
                b += w[k] * px[2];
                a += w[k] * px[3];
            }
            dst[x * 4 + 0] = r;
            dst[x * 4 + 1] = g;
            dst[x * 4 + 2] = b;
            dst[x * 4 + 3] = a;
        }
    };

    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint32_t const first = vertical.first[y];
        std::uint32_t const end = first + vertical.count[y];
        // Windows only move forward, so rows below `first` are never needed again.
        for (next_row = std::max(next_row, first); next_row < end; ++next_row) resample_row(next_row);
        std::fill(sums.begin(), sums.end(), 0.0f);
        float const* w = vertical.weights.data() + vertical.offset[y];
        for (std::uint32_t k = 0; k < vertical.count[y]; ++k) {
            float const* row = ring.data() + std::size_t{(first + k) % ring_rows} * row_floats;
            for (std::size_t i = 0; i < row_floats; ++i) sums[i] += w[k] * row[i];
        }
        std::uint8_t* dst = out.data() + std::size_t{y} * row_floats;
        for (std::size_t i = 0; i < row_floats; ++i) dst[i] = to_byte(sums[i]);
    }
    return out;
}

// The largest size within edge_target × edge_target with the image's aspect ratio, each side at
// least one pixel.
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height) {
    double const ratio = std::min(static_cast<double>(edge_target) / width, static_cast<double>(edge_target) / height);
    auto const fit = [ratio](std::uint32_t side) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(side * ratio)));
    };
    return {std::min(fit(width), edge_target), std::min(fit(height), edge_target)};
}

// Collects an encoder's output; the encoders are C code, so no exception may pass through them.
struct EncodedSink {
    std::vector<char> bytes;
    bool failed = false;

    static void append(void* context, void* data, int size) {
        auto* sink = static_cast<EncodedSink*>(context);
        if (sink->failed || size < 0) return;
        try {
            auto const* begin = static_cast<char const*>(data);
            sink->bytes.insert(sink->bytes.end(), begin, begin + size);
        } catch (...) {
            sink->failed = true;
        }
    }
};

// PNG of the RGBA pixels. stb's encoder picks the best of the five row filters for each row.
std::optional<std::vector<char>> encode_png(Rgba const& image) {
    EncodedSink sink;
    int const ok =
        stbi_write_png_to_func(&EncodedSink::append, &sink, static_cast<int>(image.width()),
                               static_cast<int>(image.height()), 4, image.data(), static_cast<int>(image.width() * 4));
    if (ok == 0 || sink.failed) return std::nullopt;
    return std::move(sink.bytes);
}

std::optional<std::vector<char>> encode_jpeg(std::span<std::uint8_t const> rgb, std::uint32_t width,
                                             std::uint32_t height, int quality) {
    EncodedSink sink;
    int const ok = stbi_write_jpg_to_func(&EncodedSink::append, &sink, static_cast<int>(width),
                                          static_cast<int>(height), 3, rgb.data(), quality);
    if (ok == 0 || sink.failed) return std::nullopt;
    return std::move(sink.bytes);
}

constexpr std::string_view png_type = "image/png";
constexpr std::string_view jpeg_type = "image/jpeg";

// An encoding with its media type. Kept as a vector until it is chosen: only the result is copied
// into the string it is handed out in.
struct Encoded {
    std::string_view media_type;
    std::vector<char> bytes;
};

NormalizedImage result(std::string_view media_type, std::vector<char> const& bytes) {
    return NormalizedImage{std::string(media_type), std::string(bytes.begin(), bytes.end())};
}

std::optional<NormalizedImage> normalize(std::string_view bytes) {
    auto const header = read_header(bytes);
    if (!header) return std::nullopt;
    if (bytes.size() <= byte_target && header->width <= edge_target && header->height <= edge_target)
        return std::nullopt;
    if (std::uint64_t{header->width} * header->height > pixel_cap) return std::nullopt;
    if (header->width > max_decoded_side || header->height > max_decoded_side ||
        header->decoded_bytes > max_decode_bytes)
        return std::nullopt;

    Rgba image = decode(bytes, *header);
    if (!image) return std::nullopt;
    if (image.width() > edge_target || image.height() > edge_target) {
        auto const [width, height] = fitted_size(image.width(), image.height());
        image = resample(image, width, height);
        if (!image) return std::nullopt;
    }

    // The smallest encoding so far, sent only if none fits and it beats the file itself.
    std::optional<Encoded> best;
    if (auto png = encode_png(image)) {
        if (png->size() <= byte_target) return result(png_type, *png);
        best = Encoded{png_type, std::move(*png)};
    }

    // JPEG has no alpha: the channel is dropped, not composited.
    std::uint32_t const width = image.width();
    std::uint32_t const height = image.height();
    std::size_t const pixels = std::size_t{width} * height;
    std::vector<std::uint8_t> rgb(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) std::memcpy(&rgb[i * 3], image.data() + i * 4, 3);
    image = Rgba();
    for (int const quality : jpeg_qualities) {
        auto jpeg = encode_jpeg(rgb, width, height, quality);
        if (!jpeg) continue;
        if (jpeg->size() <= byte_target) return result(jpeg_type, *jpeg);
        if (!best || jpeg->size() < best->bytes.size()) best = Encoded{jpeg_type, std::move(*jpeg)};
    }
    if (best && best->bytes.size() < bytes.size()) return result(best->media_type, best->bytes);
    return std::nullopt;
}

} // namespace

std::optional<NormalizedImage> normalize_image(std::string_view bytes) {
    try {
        return normalize(bytes);
    } catch (...) {
        // Only allocation can throw here; an image too large to handle is sent as it is.
        return std::nullopt;
    }
}

} // namespace nimbrell::image_normalize
