/*
 * Decides vision support by name alone: the name is lowercased and everything up to its last '/'
 * is dropped. The rest is accepted when it contains any marker anywhere or starts with any listed
 * prefix.
 */
#include "engine/capabilities/provider/model_vision.hpp"

#include <string>

#include "base/text/utf8.hpp"

namespace nimbrell::provider {

namespace text = korvane::text;

namespace {

bool model_vision_contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

} // namespace

bool model_supports_vision(std::string_view model) {
    std::string name = text::ascii_lower(model);
    // The prefixes then apply to the model part: "vendor/x-vl" is tested as "x-vl".
    if (std::size_t const slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    for (std::string_view marker : {"vision", "-vl", "vl-", "ocr", "-4v", "-4.1v", "llava", "qvq"}) {
        if (model_vision_contains(name, marker)) return true;
    }
    for (std::string_view prefix : {"gpt-4o", "gemini", "claude-3", "claude-4", "claude-5", "claude-6", "claude-7",
                                    "claude-sonnet", "claude-opus", "claude-haiku", "pixtral"}) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

} // namespace nimbrell::provider
