#include "base/json/tagged.hpp"

#include "base/json/buffered.hpp"
#include "base/json/messages.hpp"
#include "base/json/reader.hpp"
#include "base/json/record_write.hpp"
#include "base/json/text_scanner.hpp"
#include "base/json/unit_enum.hpp"
#include "base/json/write.hpp"

#include <expected>
#include <string_view>

namespace korvane::json {

namespace {

// The alternative a tag value names. `nested`: the enum is read inside a value buffered for an
// enclosing enum, where a position counts too.
std::expected<std::size_t, std::string> tag_index(TaggedInfo const& t, Value const& tag, bool nested) {
    if (tag.is_string()) return variant_index(tag.get_ref<std::string const&>(), t.spellings);
    if (nested && (tag.is_number_unsigned() || (tag.is_number_integer() && tag.get<std::int64_t>() >= 0))) {
        auto const n = tag.get<std::uint64_t>();
        if (n < t.spellings.size()) return static_cast<std::size_t>(n);
        return std::unexpected(
            invalid_value(found_unsigned(n), "variant index 0 <= i < " + std::to_string(t.spellings.size())));
    }
    return std::unexpected(invalid_type(found_value(tag), "variant identifier"));
}

std::expected<void, std::string> read_tagged_value(TaggedInfo const& t, Value const& v, void* out) {
    bool const nested = reading_buffered();
    if (v.is_object()) {
        auto const tag = v.find(t.tag_key);
        if (tag == v.end()) return std::unexpected(missing_field(t.tag_key));
        auto index = tag_index(t, *tag, nested);
        if (!index) return std::unexpected(std::move(index.error()));
        void* slot = t.access.emplace(out, *index);
        BufferedRead buffered;
        // The tag is no field of the variant, so it is skipped like any unknown key.
        auto r = read_value_into(*t.records[*index], v, slot);
        if (!r) return std::unexpected(std::move(r.error().message));
        return {};
    }
    if (v.is_array()) {
        if (v.empty()) return std::unexpected(missing_field(t.tag_key));
        auto index = tag_index(t, v[0], nested);
        if (!index) return std::unexpected(std::move(index.error()));
        Value rest = Value::array();
        for (std::size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
        void* slot = t.access.emplace(out, *index);
        BufferedRead buffered;
        auto r = read_value_into(*t.records[*index], rest, slot);
        if (!r) return std::unexpected(std::move(r.error().message));
        return {};
    }
    return std::unexpected(invalid_type(found_value(v), t.expecting));
}

// Reads the value whole, then as a buffered value.
bool read_tagged_buffered_text(TaggedInfo const& t, TextScanner& s, void* out) {
    Value v;
    if (!read_text_at(*any_kind().kind, s, &v)) return false;
    if (!v.is_object() && !v.is_array()) return s.fail(invalid_type(found_value(v), t.expecting));
    if (auto r = read_tagged_value(t, v, out); !r) return s.fail_unplaced(std::move(r.error()));
    return true;
}

enum class Pass : std::uint8_t {
    Done,
    TagFailed,   // the tag failed, where it stands: that is the error
    Failed,      // a later part failed: the buffered reading decides
    NotTagFirst, // the first key is another: the buffered reading reads it
};

// The one-pass reading of an object whose first key is the tag.
Pass read_tag_first(TaggedInfo const& t, TextScanner& s, void* out) {
    if (!s.enter()) return Pass::TagFailed;
    s.eat(); // '{'
    bool first = true;
    bool has = false;
    std::string_view key;
    bool tag_ok = s.next_key(first, has, key);
    if (tag_ok && (!has || key != t.tag_key)) {
        s.leave();
        return Pass::NotTagFirst;
    }
    std::expected<std::size_t, std::string> index = std::unexpected(std::string());
    if (tag_ok) tag_ok = s.parse_colon();
    if (tag_ok && s.skip_whitespace() != '"') tag_ok = s.invalid_type_here("variant identifier");
    if (tag_ok) {
        s.eat();
        std::string_view name;
        tag_ok = s.parse_string(name);
        if (tag_ok) {
            index = variant_index(name, t.spellings);
            if (!index) tag_ok = s.fail(std::move(index.error())); // just after the closing quote
        }
    }
    if (!tag_ok) {
        s.leave();
        return Pass::TagFailed;
    }
    void* slot = t.access.emplace(out, *index);
    bool const ok = read_record_members_text(t.records[*index]->record(), s, slot, false, t.tag_key);
    s.leave();
    return finish_object_text(s, ok) ? Pass::Done : Pass::Failed;
}

bool read_tagged_text(TaggedInfo const& t, TextScanner& s, void* out) {
    if (s.skip_whitespace() != '{') return read_tagged_buffered_text(t, s, out);
    auto const start = s.mark();
    Pass const pass = read_tag_first(t, s, out);
    if (pass == Pass::Done) return true;
    if (pass == Pass::TagFailed) return false;
    // The variant's fields are read from the buffered value, whose rules differ a little from
    // those of text; a failure of the one pass is settled by reading it that way.
    ReadError const first_error = s.error();
    s.rewind(start);
    if (!read_tagged_buffered_text(t, s, out)) return false;
    if (pass == Pass::Failed && first_error.message.starts_with("duplicate field")) {
        // The buffered value kept only the last of a repeated key; the repetition still fails.
        s.error() = {first_error.message, 0, 0};
        return false;
    }
    return true;
}

void write_tagged_text(TaggedInfo const& t, void const* v, std::string& out) {
    std::size_t const index = t.access.index_of(v);
    out.push_back('{');
    append_json(out, std::string_view(t.tag_key));
    out.push_back(':');
    append_json(out, t.spellings[index]);
    bool first = false;
    write_record_members(t.records[index]->record(), t.access.get(v, index), out, first);
    out.push_back('}');
}

Value write_tagged_value(TaggedInfo const& t, void const* v) {
    std::size_t const index = t.access.index_of(v);
    Value out = Value::object();
    out[t.tag_key] = std::string(t.spellings[index]);
    add_record_members(t.records[index]->record(), t.access.get(v, index), out);
    return out;
}

std::expected<void, std::string> read_untagged_value(UntaggedInfo const& u, Value const& v, void* out) {
    BufferedRead buffered;
    for (std::size_t i = 0; i < u.alternatives.size(); ++i) {
        void* slot = u.access.emplace(out, i);
        if (read_value_into(*u.alternatives[i], v, slot)) return {};
    }
    return std::unexpected(u.no_match);
}

} // namespace

namespace detail {

std::shared_ptr<Kind const> make_tagged_kind(std::shared_ptr<TaggedInfo const> info) {
    auto k = std::make_shared<Kind>();
    k->shape = Shape::Custom;
    k->expecting = info->expecting;
    k->custom = [info](Value const& v, void* out) { return read_tagged_value(*info, v, out); };
    k->custom_text = [info](TextScanner& s, void* out) { return read_tagged_text(*info, s, out); };
    k->write_text = [info](std::string& out, void const* v) { write_tagged_text(*info, v, out); };
    k->write_value = [info](void const* v) { return write_tagged_value(*info, v); };
    return k;
}

std::shared_ptr<Kind const> make_untagged_kind(std::shared_ptr<UntaggedInfo const> info) {
    auto k = std::make_shared<Kind>();
    k->shape = Shape::Custom;
    k->custom = [info](Value const& v, void* out) { return read_untagged_value(*info, v, out); };
    k->custom_text = [info](TextScanner& s, void* out) {
        Value v;
        if (!read_text_at(*any_kind().kind, s, &v)) return false;
        if (auto r = read_untagged_value(*info, v, out); !r) return s.fail_unplaced(std::move(r.error()));
        return true;
    };
    k->write_text = [info](std::string& out, void const* v) {
        std::size_t const index = info->access.index_of(v);
        write_kind_text(*info->alternatives[index], info->access.get(v, index), out);
    };
    k->write_value = [info](void const* v) {
        std::size_t const index = info->access.index_of(v);
        return write_kind_value(*info->alternatives[index], info->access.get(v, index));
    };
    return k;
}

} // namespace detail

} // namespace korvane::json
