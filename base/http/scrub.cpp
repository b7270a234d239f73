#include "base/http/scrub.hpp"

namespace korvane::http {

std::string scrub(std::string text, std::string_view secret) {
    if (secret.size() < kShortestSecret) return text;
    std::size_t at = text.find(secret);
    if (at == std::string::npos) return text;
    // One pass that copies the text between the matches: a search restarted inside the mark could
    // match again for ever when the secret is part of it.
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    do {
        out.append(text, from, at - from);
        out += kScrubbedMark;
        from = at + secret.size();
        at = text.find(secret, from);
    } while (at != std::string::npos);
    out.append(text, from, std::string::npos);
    return out;
}

std::string scrub(std::string text, std::span<std::string const> secrets) {
    for (auto const& secret : secrets) text = scrub(std::move(text), secret);
    return text;
}

} // namespace korvane::http
