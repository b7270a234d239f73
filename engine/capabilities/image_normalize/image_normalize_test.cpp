#include "engine/capabilities/image_normalize/image_normalize.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <webp/encode.h>

namespace nimbrell::image_normalize {
namespace {

using namespace std::string_literals;

// Fixtures are made here with the same libraries' encoders, so every byte is a real image file.
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

using Shader = std::function<void(int x, int y, std::uint8_t* rgba)>;

Pixels paint(int width, int height, Shader const& shader) {
    Pixels image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) shader(x, y, &image.rgba[(std::size_t(y) * width + x) * 4]);
    return image;
}

// Smooth colour ramps: compress well, so the PNG of any scaled copy fits the byte target.
Pixels gradient(int width, int height) {
    return paint(width, height, [=](int x, int y, std::uint8_t* p) {
        p[0] = std::uint8_t(x * 255 / width);
        p[1] = std::uint8_t(y * 255 / height);
        p[2] = 128;
        p[3] = 255;
    });
}

// Every channel of every pixel one of `levels` values at random: nearly incompressible, so the
// encodings' sizes depend on the pixel count alone and stay far from the byte target's edges.
Pixels noise(int width, int height, int levels, std::uint32_t seed = 7) {
    std::mt19937 random(seed);
    return paint(width, height, [&](int, int, std::uint8_t* p) {
        for (int c = 0; c < 3; ++c) p[c] = std::uint8_t(random() % levels * (255 / (levels - 1)));
        p[3] = 255;
    });
}

void append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<char const*>(data), std::size_t(size));
}

std::string png(Pixels const& image) {
    std::string out;
    EXPECT_NE(stbi_write_png_to_func(append, &out, image.width, image.height, 4, image.rgba.data(), image.width * 4),
              0);
    return out;
}

std::string jpeg(Pixels const& image, int quality = 92) {
    std::string out;
    EXPECT_NE(stbi_write_jpg_to_func(append, &out, image.width, image.height, 4, image.rgba.data(), quality), 0);
    return out;
}

std::string webp(Pixels const& image) {
    std::uint8_t* encoded = nullptr;
    std::size_t const size =
        WebPEncodeLosslessRGBA(image.rgba.data(), image.width, image.height, image.width * 4, &encoded);
    std::string out(reinterpret_cast<char const*>(encoded), size);
    WebPFree(encoded);
    EXPECT_GT(size, 0u);
    return out;
}

// A GIF with a 128-grey palette whose single frame may be smaller than its logical screen. The
// LZW stream sends a clear code every 100 pixels, so codes stay 8 bits wide and no dictionary is
// needed: larger than a real encoder's output, but a valid file for any decoder.
std::string gif(int screen_width, int screen_height, int frame_width, int frame_height,
                std::function<std::uint8_t(int x, int y)> const& index) {
    std::string out = "GIF89a";
    auto u16 = [&](int v) {
        out.push_back(char(v & 0xFF));
        out.push_back(char((v >> 8) & 0xFF));
    };
    u16(screen_width);
    u16(screen_height);
    out.append("\xF6\x00\x00", 3); // global palette of 2^(6+1) entries, background 0, no aspect
    for (int i = 0; i < 128; ++i) out.append(3, char(i * 2));
    out.push_back(',');
    u16(0);
    u16(0);
    u16(frame_width);
    u16(frame_height);
    out.push_back('\0');
    out.push_back('\x07'); // LZW minimum code size: clear = 128, end = 129

    std::string codes;
    auto emit = [&](std::uint8_t code) { codes.push_back(char(code)); };
    int since_clear = 0;
    emit(128);
    for (int y = 0; y < frame_height; ++y)
        for (int x = 0; x < frame_width; ++x) {
            if (since_clear == 100) {
                emit(128);
                since_clear = 0;
            }
            emit(index(x, y) & 0x7F);
            ++since_clear;
        }
    emit(129);
    for (std::size_t at = 0; at < codes.size(); at += 255) {
        std::size_t const n = std::min<std::size_t>(255, codes.size() - at);
        out.push_back(char(n));
        out.append(codes, at, n);
    }
    out.push_back('\0');
    out.push_back(';');
    return out;
}

struct Decoded {
    std::string media_type; // by the output's own signature
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<std::uint8_t> rgba;
};

Decoded decode(NormalizedImage const& image) {
    Decoded out;
    if (image.bytes.starts_with("\x89PNG")) out.media_type = "image/png";
    if (image.bytes.starts_with("\xFF\xD8\xFF")) out.media_type = "image/jpeg";
    auto const* data = reinterpret_cast<stbi_uc const*>(image.bytes.data());
    std::uint8_t* pixels =
        stbi_load_from_memory(data, int(image.bytes.size()), &out.width, &out.height, &out.channels, 4);
    EXPECT_NE(pixels, nullptr);
    if (pixels) out.rgba.assign(pixels, pixels + std::size_t(out.width) * out.height * 4);
    stbi_image_free(pixels);
    return out;
}

TEST(NormalizeImage, LeavesSmallImagesAlone) {
    // At most 512 KiB and at most 1568 pixels a side: sent as it is, whatever the format.
    Pixels const small = gradient(1000, 800);
    Pixels const edge = gradient(1568, 1568);
    struct Case {
        std::string name;
        std::string bytes;
    };
    Case const cases[] = {
        {"png", png(small)},   {"jpeg", jpeg(small)},
        {"webp", webp(small)}, {"gif", gif(700, 500, 700, 500, [](int x, int) { return std::uint8_t(x % 128); })},
        {"edge", png(edge)},
    };
    for (auto const& c : cases) {
        ASSERT_LE(c.bytes.size(), byte_target) << c.name;
        EXPECT_EQ(normalize_image(c.bytes), std::nullopt) << c.name;
    }
}

TEST(NormalizeImage, ScalesLargeImagesToTheEdgeTargetKeepingTheAspectRatio) {
    struct Case {
        std::string name;
        std::string bytes;
        int width;
        int height;
    };
    Case const cases[] = {
        {"png 3000x2000", png(gradient(3000, 2000)), 1568, 1045},
        {"jpeg tall", jpeg(gradient(1000, 5000)), 314, 1568},
        {"webp", webp(gradient(2000, 1500)), 1568, 1176},
        {"gif", gif(2000, 1000, 2000, 1000, [](int x, int) { return std::uint8_t(x / 16); }), 1568, 784},
        {"one pixel high", png(gradient(3000, 1)), 1568, 1},
    };
    for (auto const& c : cases) {
        auto const result = normalize_image(c.bytes);
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->media_type, "image/png") << c.name;
        EXPECT_LE(result->bytes.size(), byte_target) << c.name;
        Decoded const out = decode(*result);
        EXPECT_EQ(out.media_type, "image/png") << c.name;
        EXPECT_EQ(out.width, c.width) << c.name;
        EXPECT_EQ(out.height, c.height) << c.name;
    }
}

TEST(NormalizeImage, LanczosDownscaleKeepsFlatColourAndRamps) {
    // The weights of every output pixel sum to one: a flat image stays exactly flat (ringing only
    // shows at edges), and a ramp stays a ramp of the same span.
    Pixels const flat = paint(3100, 1700, [](int, int, std::uint8_t* p) {
        p[0] = 200;
        p[1] = 100;
        p[2] = 50;
        p[3] = 255;
    });
    auto const scaled_flat = normalize_image(png(flat));
    ASSERT_TRUE(scaled_flat);
    Decoded const a = decode(*scaled_flat);
    ASSERT_EQ(a.width, 1568);
    ASSERT_EQ(a.height, 860);
    for (std::size_t i = 0; i < a.rgba.size(); i += 4)
        ASSERT_EQ((std::vector<int>{a.rgba[i], a.rgba[i + 1], a.rgba[i + 2], a.rgba[i + 3]}),
                  (std::vector<int>{200, 100, 50, 255}))
            << "pixel " << i / 4;

    Pixels const ramp = paint(4000, 100, [](int x, int, std::uint8_t* p) {
        p[0] = p[1] = p[2] = std::uint8_t(x * 256 / 4000);
        p[3] = 255;
    });
    auto const scaled_ramp = normalize_image(png(ramp));
    ASSERT_TRUE(scaled_ramp);
    Decoded const b = decode(*scaled_ramp);
    ASSERT_EQ(b.width, 1568);
    ASSERT_EQ(b.height, 39);
    int previous = -1;
    for (int x = 0; x < b.width; ++x) {
        int const value = b.rgba[(std::size_t(20) * b.width + x) * 4];
        EXPECT_GE(value, previous - 1) << "x " << x;
        previous = std::max(previous, value);
    }
    EXPECT_LE(b.rgba[(std::size_t(20) * b.width) * 4], 2);
    EXPECT_GE(b.rgba[(std::size_t(21) * b.width - 1) * 4], 253);
}

TEST(NormalizeImage, PhotographsWhosePngIsTooLargeBecomeJpeg) {
    // A 4000 × 3000 photograph-like JPEG of several MB: its scaled PNG does not fit, the first
    // JPEG quality that does is sent.
    std::mt19937 random(1);
    Pixels const photo = paint(4000, 3000, [&](int x, int y, std::uint8_t* p) {
        p[0] = std::uint8_t(x * 255 / 4000);
        p[1] = std::uint8_t(y * 255 / 3000);
        p[2] = std::uint8_t(random() % 64);
        p[3] = 255;
    });
    std::string const input = jpeg(photo);
    ASSERT_GT(input.size(), std::size_t{1'000'000});
    auto const result = normalize_image(input);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->media_type, "image/jpeg");
    EXPECT_LE(result->bytes.size(), byte_target);
    Decoded const out = decode(*result);
    EXPECT_EQ(out.media_type, "image/jpeg");
    EXPECT_EQ(out.width, 1568);
    EXPECT_EQ(out.height, 1176);
}

TEST(NormalizeImage, LargeFilesWithinTheEdgeAreReencodedAtTheirSize) {
    // 812 KB of lossless WebP, 1200 × 900: PNG is far larger, JPEG fits at a lower quality.
    std::string const input = webp(noise(1200, 900, 4));
    ASSERT_GT(input.size(), byte_target);
    auto const result = normalize_image(input);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->media_type, "image/jpeg");
    EXPECT_LE(result->bytes.size(), byte_target);
    Decoded const out = decode(*result);
    EXPECT_EQ(out.width, 1200);
    EXPECT_EQ(out.height, 900);
}

TEST(NormalizeImage, WhenNothingFitsTheSmallestEncodingIsSentOnlyIfSmallerThanTheFile) {
    // Black-and-white noise: every encoding exceeds 512 KiB. As a 1.5 MB PNG, half transparent,
    // the smallest JPEG is smaller and is sent, without its alpha channel.
    Pixels transparent = noise(1200, 900, 2);
    for (int y = 0; y < transparent.height; ++y)
        for (int x = 0; x < transparent.width / 2; ++x)
            transparent.rgba[(std::size_t(y) * transparent.width + x) * 4 + 3] = 0;
    std::string const large = png(transparent);
    auto const smaller = normalize_image(large);
    ASSERT_TRUE(smaller);
    EXPECT_EQ(smaller->media_type, "image/jpeg");
    EXPECT_GT(smaller->bytes.size(), byte_target);
    EXPECT_LT(smaller->bytes.size(), large.size());
    Decoded const out = decode(*smaller);
    EXPECT_EQ(out.channels, 3);
    EXPECT_EQ(out.width, 1200);
    EXPECT_EQ(out.height, 900);

    // As a 551 KB lossless WebP no encoding beats the file itself: it is sent unchanged.
    std::string const compact = webp(noise(1400, 1050, 2));
    ASSERT_GT(compact.size(), byte_target);
    EXPECT_EQ(normalize_image(compact), std::nullopt);
}

TEST(NormalizeImage, RefusesToDecodeImagesBeyondThePixelCapOrTheSideLimit) {
    // A GIF's logical screen sets the decoded size; a one-pixel frame keeps the file tiny, so these
    // would decode (into 240 MB for the first) if the header checks were missing.
    auto const dot = [](int, int) { return std::uint8_t(5); };
    ASSERT_TRUE(normalize_image(gif(2000, 1000, 1, 1, dot))) << "the fixture itself must decode";
    EXPECT_EQ(normalize_image(gif(10000, 6000, 1, 1, dot)), std::nullopt); // 60 million pixels
    EXPECT_EQ(normalize_image(gif(20001, 10, 1, 1, dot)), std::nullopt);   // wider than 20,000
    EXPECT_EQ(normalize_image(gif(10, 20001, 1, 1, dot)), std::nullopt);   // taller than 20,000
}

TEST(NormalizeImage, BytesThatAreNoDecodableImageGiveNothing) {
    std::string const whole = png(gradient(3000, 2000));
    std::string const photo = jpeg(gradient(3000, 2000));
    std::string big_text(700'000, 'x');
    std::string const cases[] = {
        "",
        "hello, world",
        big_text,
        std::string("\x89PNG\r\n\x1a\n", 8),                         // a signature and no header
        whole.substr(0, whole.size() / 2),                           // header promises what the data lacks
        photo.substr(0, 600),                                        // JPEG cut inside its first scan
        "RIFF\x10\x00\x00\x00WEBPVP8 "s + std::string(1000, '\x01'), // WebP with a broken header
        "BM" + std::string(1'000'000, '\0'),                         // BMP: not a format sent to models
    };
    for (auto const& bytes : cases) EXPECT_EQ(normalize_image(bytes), std::nullopt) << bytes.size() << " bytes";
}

} // namespace
} // namespace nimbrell::image_normalize
