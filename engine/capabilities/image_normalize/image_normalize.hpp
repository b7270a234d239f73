// Image normalization for models that can see images. An image file that is large in bytes or in
// pixels is decoded, scaled down to at most 1568 pixels on its longer side and re-encoded to fit
// within 512 KiB, first as PNG, then as JPEG at falling qualities. Small images are left alone
// (never decoded), and the header is checked before any decoding so that a hostile file cannot
// make the reader allocate more than the pixel cap and decoding limits allow. A pure function of
// the bytes: no file access, no state, safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrell::image_normalize {

// A re-encoded image: its media type ("image/png" or "image/jpeg") and its encoded bytes.
struct NormalizedImage {
    std::string media_type;
    std::string bytes;
    friend bool operator==(NormalizedImage const&, NormalizedImage const&) = default;
};

// An encoding at or below this many bytes is accepted; an input above it is re-encoded.
inline constexpr std::size_t byte_target = 524'288;
// The longest side an image keeps; a longer one is scaled down to fit this square.
inline constexpr std::uint32_t edge_target = 1568;
// Images with more pixels than this (width × height) are never decoded.
inline constexpr std::uint64_t pixel_cap = 50'000'000;

// The image to send in place of `bytes` (PNG, JPEG, GIF or WebP, detected from the content), or
// none when the file needs no change, cannot be decoded or cannot be made smaller; the caller then
// sends the file's own bytes. Never fails.
[[nodiscard]] std::optional<NormalizedImage> normalize_image(std::string_view bytes);

} // namespace nimbrell::image_normalize
