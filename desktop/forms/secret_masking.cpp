#include "desktop/forms/secret_masking.hpp"

#include <re2/re2.h>

#include <array>
#include <memory>

namespace korvane::secret_redact {

namespace {

constexpr std::string_view mask = "***REDACTED***";
constexpr std::string_view private_key_mask = "***PRIVATE KEY REDACTED***";

// A PEM block from its BEGIN marker through the nearest END marker; the two labels need not
// agree ("RSA", "EC", "OPENSSH", "ENCRYPTED", "PGP ... BLOCK" or none).
constexpr char const* private_key_pattern = "(-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----(?s:.*?)"
                                            "-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----)";

// The token forms, applied one after the other; each captures the whole token. The Anthropic form
// comes first because its keys also begin with the OpenAI-style prefix.
constexpr std::array<char const*, 7> token_patterns{
    "(sk-ant-[A-Za-z0-9_-]{20,})", "(sk-[A-Za-z0-9_-]{32,})",
    "(AKIA[0-9A-Z]{16})",          "((?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36,})",
    "(glpat-[A-Za-z0-9_-]{20,})",  "(xox[bpars]-[A-Za-z0-9-]{10,})",
    "(AIza[A-Za-z0-9_-]{35})",
};

struct Patterns {
    std::unique_ptr<RE2> private_key;
    std::array<std::unique_ptr<RE2>, token_patterns.size()> tokens;
};

Patterns const& patterns() {
    static Patterns const compiled = [] {
        RE2::Options options;
        options.set_log_errors(false);
        Patterns out;
        out.private_key = std::make_unique<RE2>(private_key_pattern, options);
        for (std::size_t i = 0; i < token_patterns.size(); ++i)
            out.tokens[i] = std::make_unique<RE2>(token_patterns[i], options);
        return out;
    }();
    return compiled;
}

// `text` with every match of `pattern` replaced by what `replace` appends for its first group.
template <class Replace>
std::string replace_all(std::string_view text, RE2 const& pattern, Replace replace) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    std::array<re2::StringPiece, 2> groups;
    while (at < text.size() && pattern.Match(text, at, text.size(), RE2::UNANCHORED, groups.data(), 2)) {
        std::size_t const start = static_cast<std::size_t>(groups[0].data() - text.data());
        out.append(text.substr(at, start - at));
        replace(std::string_view(groups[1].data(), groups[1].size()), out);
        std::size_t const end = start + groups[0].size();
        // Every form matches at least one character, so this never stalls.
        at = end > start ? end : start + 1;
    }
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

} // namespace

std::string mask_value(std::string_view value) {
    std::string out;
    if (value.size() >= 12) {
        out.append(value.substr(0, 4)).append(mask).append(value.substr(value.size() - 4));
    } else {
        out.append("<").append(mask).append(">");
    }
    return out;
}

void mask_match(std::string_view token, std::string& out) {
    out.append(mask_value(token));
}

std::string redact_secrets(std::string_view text) {
    if (text.empty()) return {};
    Patterns const& compiled = patterns();
    std::string out = replace_all(text, *compiled.private_key,
                                  [](std::string_view, std::string& sink) { sink.append(private_key_mask); });
    for (std::unique_ptr<RE2> const& pattern : compiled.tokens) out = replace_all(out, *pattern, mask_match);
    return out;
}

} // namespace korvane::secret_redact
