#include "engine/kernel/agent/tag_cleanup.hpp"

#include "base/text/utf8.hpp"

#include <array>

namespace nimbrell::engine {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kMarker = "DSML";
constexpr std::string_view kParameter = "parameter";
constexpr std::string_view kClosingTag = "</parameter>";

// Bracketed forms come before the bare ones so that their brackets go with them.
constexpr std::array kPlaceholderPhrases = {
    "\u00B7"sv, // middle dot
    "(no reasoning detected)"sv,
    "(no reasoning recorded)"sv,
    "no reasoning detected"sv,
    "no reasoning recorded"sv,
};

// Removes every non-overlapping occurrence, left to right; returns whether there was one.
bool remove_all(std::string& text, std::string_view phrase) {
    auto at = text.find(phrase);
    if (at == std::string::npos) return false;
    std::string kept;
    kept.reserve(text.size());
    std::size_t from = 0;
    for (; at != std::string::npos; at = text.find(phrase, from)) {
        kept.append(text, from, at - from);
        from = at + phrase.size();
    }
    kept.append(text, from);
    text = std::move(kept);
    return true;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && korvane::text::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

} // namespace

std::string strip_leaked_parameter_tags(std::string_view text) {
    std::string out;
    bool changed = false;

    // Every search below moves forward only (markers, '>' and "parameter" are looked for at
    // growing positions), so each is remembered and reused: a long reasoning text full of
    // unmatched markers stays linear instead of rescanning its tail per marker.
    std::string const lower = korvane::text::ascii_lower(text);
    std::size_t next_gt = 0; // first '>' at or after the last position asked, or npos
    std::size_t gt_asked = std::string_view::npos;
    std::size_t next_param = 0; // first "parameter" (any case) at or after the last position asked
    std::size_t param_asked = std::string_view::npos;
    auto find_gt = [&](std::size_t from) {
        if (gt_asked == std::string_view::npos || (next_gt != std::string_view::npos && next_gt < from)) {
            next_gt = text.find('>', from);
            gt_asked = from;
        }
        return next_gt;
    };
    auto find_param = [&](std::size_t from) {
        if (param_asked == std::string_view::npos || (next_param != std::string_view::npos && next_param < from)) {
            next_param = std::string_view(lower).find(kParameter, from);
            param_asked = from;
        }
        return next_param;
    };

    std::size_t pos = 0;
    while (true) {
        std::size_t const g = text.find(kMarker, pos);
        if (g == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        // The tag opens at the last '<' of the unprocessed rest before the marker.
        std::size_t const lt = text.substr(pos, g - pos).rfind('<');
        std::size_t const gt = find_gt(g);
        if (lt != std::string_view::npos && gt != std::string_view::npos) {
            std::size_t const open = pos + lt;
            std::size_t const param = find_param(open);
            if (param != std::string_view::npos && param + kParameter.size() <= gt + 1) {
                out.append(text.substr(pos, open - pos));
                changed = true;
                pos = gt + 1;
                continue;
            }
        }
        out.append(text.substr(pos, g + kMarker.size() - pos));
        pos = g + kMarker.size();
    }

    for (std::string_view phrase : kPlaceholderPhrases) {
        if (remove_all(out, phrase)) changed = true;
    }

    if (!changed) return std::string(text);
    std::string_view rest = korvane::text::trim_start(out);
    // Removing an opening fragment can leave its closing partner at the front.
    if (starts_with_ascii_ci(rest, kClosingTag)) rest.remove_prefix(kClosingTag.size());
    return std::string(korvane::text::trim(rest));
}

} // namespace nimbrell::engine
