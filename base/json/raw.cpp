/*
 * Builds the RawJson kind once, on first use. Text is read by skipping one value and keeping
 * exactly the bytes it spanned, and a parsed value becomes its compact text.
 */
#include "base/json/raw.hpp"

#include "base/json/reader.hpp"
#include "base/json/text_kind.hpp"
#include "base/json/text_scanner.hpp"
#include "base/json/write.hpp"

namespace korvane::json {

KindOf<RawJson> const& raw_json_kind() {
    static KindOf<RawJson> const k = [] {
        auto kind = text_kind<RawJson>(
            [](TextScanner& s, RawJson& out) {
                (void)s.skip_whitespace();
                char const* const start = s.mark().at;
                if (!s.skip_value()) return false;
                out.text.assign(start, s.mark().at);
                return true;
            },
            [](Value const& value) -> std::expected<RawJson, std::string> { return RawJson{write_compact(value)}; });
        // The text kind is copied and only its two writers are replaced. The stored text goes out
        // unchanged, and a value is parsed from it, becoming null if parsing fails.
        auto k = std::make_shared<Kind>(*kind.kind);
        k->write_text = [](std::string& out, void const* v) { out += static_cast<RawJson const*>(v)->text; };
        k->write_value = [](void const* v) -> Value {
            auto parsed = parse(static_cast<RawJson const*>(v)->text);
            return parsed ? std::move(*parsed) : Value();
        };
        return KindOf<RawJson>{std::move(k)};
    }();
    return k;
}

} // namespace korvane::json
