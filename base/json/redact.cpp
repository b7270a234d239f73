#include "base/json/redact.hpp"

#include <array>

namespace korvane::json {

std::string without_string_values(std::string_view message) {
    // A found string is always written right after one of these prefixes (base/json/messages.hpp)
    // as a debug literal in which '"' and '\' are escaped, so its end is the first unescaped quote.
    static constexpr std::array<std::string_view, 2> prefixes{"invalid type: string \"", "invalid value: string \""};
    std::string out;
    out.reserve(message.size());
    std::size_t i = 0;
    while (i < message.size()) {
        std::string_view const rest = message.substr(i);
        std::string_view prefix;
        for (auto const p : prefixes)
            if (rest.starts_with(p)) prefix = p;
        if (prefix.empty()) {
            out += message[i++];
            continue;
        }
        out.append(prefix.substr(0, prefix.size() - 2)); // up to "string", without ' "'
        std::size_t j = i + prefix.size();
        while (j < message.size() && message[j] != '"') j += message[j] == '\\' ? 2 : 1;
        i = j + 1; // past the closing quote (or the end of a cut-off literal)
    }
    return out;
}

ReadError without_string_values(ReadError error) {
    error.message = without_string_values(error.message);
    return error;
}

} // namespace korvane::json
