/*
 * Two plain first-occurrence searches over raw argument text: where "true" first appears, and
 * whether the quoted "replace_all" key starts before it.
 */
#include "engine/capabilities/tools/edit/replace_all_inference.hpp"

namespace nimbrell::repair {

std::optional<std::size_t> first_true_position(std::string_view raw) {
    std::size_t const at = raw.find("true");
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

bool replace_all_key_before(std::optional<std::size_t> first_true, std::string_view raw) {
    if (!first_true) return false;
    std::size_t const key = raw.find("\"replace_all\"");
    return key != std::string_view::npos && key < *first_true;
}

} // namespace nimbrell::repair
