/*
 * Case-insensitive header-name comparison and first-match lookup over an ordered Headers list.
 */
#include "base/http/headers.hpp"

#include <algorithm>

namespace korvane::http {

namespace {

// ASCII only; every other byte, including those above 0x7F, passes unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
    // Comparing sizes first means std::equal reads b only within its length.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string_view> find_header(Headers const& headers, std::string_view name) {
    for (auto const& header : headers) {
        // The view points into headers and stays valid only while that list is unchanged.
        if (header_name_equals(header.name, name)) return std::string_view(header.value);
    }
    return std::nullopt;
}

} // namespace korvane::http
