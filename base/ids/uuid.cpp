#include "base/ids/uuid.hpp"

#include <uuid/uuid.h>

namespace korvane::ids {

std::string new_uuid_v4() {
    uuid_t bytes;
    // uuid_generate_random sets the version and variant bits itself.
    uuid_generate_random(bytes);
    char text[37];
    uuid_unparse_lower(bytes, text);
    return std::string(text, 36);
}

bool is_uuid_v4(std::string_view text) noexcept {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    char const variant = text[19];
    return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

} // namespace korvane::ids
