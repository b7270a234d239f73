// libFuzzer target for image normalization. The bytes of an image file come from whatever the
// model asks to read, so any input must end in nothing or in an image that decodes, fits the
// edge target and is within the byte target or smaller than the input; never a crash, and never
// an allocation beyond the pixel cap and decoding limits.
#include "engine/capabilities/image_normalize/image_normalize.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <stb/stb_image.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    namespace image = nimbrell::image_normalize;
    std::string_view const in(reinterpret_cast<char const*>(data), size);
    auto const out = image::normalize_image(in);
    if (!out) return 0;
    bool const png = out->media_type == "image/png" && out->bytes.starts_with("\x89PNG");
    bool const jpeg = out->media_type == "image/jpeg" && out->bytes.starts_with("\xFF\xD8\xFF");
    if (!png && !jpeg) std::abort();
    if (out->bytes.size() > image::byte_target && out->bytes.size() >= size) std::abort();
    int width = 0;
    int height = 0;
    int channels = 0;
    auto const* bytes = reinterpret_cast<stbi_uc const*>(out->bytes.data());
    if (stbi_info_from_memory(bytes, static_cast<int>(out->bytes.size()), &width, &height, &channels) == 0)
        std::abort();
    if (width <= 0 || height <= 0 || width > static_cast<int>(image::edge_target) ||
        height > static_cast<int>(image::edge_target))
        std::abort();
    return 0;
}
