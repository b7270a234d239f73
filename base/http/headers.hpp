// HTTP header fields as an ordered list of name and value, the form both requests and responses
// use. Order and duplicates are kept as sent or received; names compare case-insensitively, as
// HTTP defines them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::http {

// One header field.
struct Header {
    std::string name;
    std::string value;
    friend bool operator==(Header const&, Header const&) = default;
};

// Header fields in their order.
using Headers = std::vector<Header>;

// Whether two header names are the same field (ASCII case-insensitive).
[[nodiscard]] bool header_name_equals(std::string_view a, std::string_view b);

// The value of the first field named `name`.
[[nodiscard]] std::optional<std::string_view> find_header(Headers const& headers, std::string_view name);

} // namespace korvane::http
