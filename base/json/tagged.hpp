// Enumerations whose variants carry data, held as std::variant:
//
// Internally tagged (`tagged_kind`): a variant is one JSON object whose tag key holds the
// variant's spelling, followed by the variant's own fields at the same level. Each alternative is a
// record described with `Record<V>::variant("Enum::Variant", {...})`. Writing puts the tag first,
// then the variant's fields as its record writes them. Reading:
// - an object: the tag may stand anywhere ("missing field `<tag>`", "duplicate field `<tag>`",
//   "unknown variant `<text>`, expected ..."); a tag that is not a string fails with "invalid
//   type: <found>, expected variant identifier", except inside a value buffered for an enclosing
//   tagged or untagged enum, where a non-negative integer names the variant by position ("invalid
//   value: integer `<n>`, expected variant index 0 <= i < <count>" past the last). The other keys
//   are read as the variant's record (unknown keys skipped);
// - an array: the tag, then the variant's fields in order ("invalid length <k>, expected struct
//   variant <Enum>::<Variant> with <m> elements"; too many: "invalid length <n>, expected <m>
//   elements in sequence"; a variant with a flattened record has no array form);
// - anything else: "invalid type: <found>, expected internally tagged enum <Name>".
// The variant's fields are read as from a buffered value (base/json/buffered.hpp). From text, an
// object whose tag comes first is read in one pass straight into the variant; any other form, and
// any failure of that pass, is read again from the buffered value, so the result is the same.
//
// Untagged (`untagged_kind`): written exactly as the held alternative is; read by trying the
// alternatives in order on the buffered value, the first that reads winning; when none does,
// "data did not match any variant of untagged enum <Name>".
//
// Errors found inside the buffered value have no place of their own; from text they are placed
// where the enclosing container stops, as for other records.
#pragma once

#include "base/json/record.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::json {

// How to reach the alternatives of one std::variant type, type-erased.
struct VariantAccess {
    std::size_t (*index_of)(void const* value) = nullptr;
    // Makes alternative `index` the held one (default-constructed) and returns it.
    void* (*emplace)(void* value, std::size_t index) = nullptr;
    void const* (*get)(void const* value, std::size_t index) = nullptr;
};

// An internally tagged enumeration, type-erased.
struct TaggedInfo {
    std::string expecting; // "internally tagged enum DisplayMessage"
    std::string tag_key;
    std::vector<std::string_view> spellings;          // by alternative
    std::vector<std::shared_ptr<Kind const>> records; // the alternatives' record kinds
    VariantAccess access;
};

// An untagged enumeration, type-erased.
struct UntaggedInfo {
    std::string no_match; // "data did not match any variant of untagged enum PathOrList"
    std::vector<std::shared_ptr<Kind const>> alternatives;
    VariantAccess access;
};

namespace detail {

std::shared_ptr<Kind const> make_tagged_kind(std::shared_ptr<TaggedInfo const> info);
std::shared_ptr<Kind const> make_untagged_kind(std::shared_ptr<UntaggedInfo const> info);

template <class V, std::size_t... I>
VariantAccess variant_access(std::index_sequence<I...>) {
    VariantAccess a;
    a.index_of = [](void const* v) { return static_cast<V const*>(v)->index(); };
    a.emplace = [](void* v, std::size_t index) -> void* {
        using Emplace = void* (*)(V&);
        static constexpr std::array<Emplace, sizeof...(I)> table = {
            [](V& x) -> void* { return &x.template emplace<I>(); }...};
        return table[index](*static_cast<V*>(v));
    };
    a.get = [](void const* v, std::size_t index) -> void const* {
        using Get = void const* (*)(V const&);
        static constexpr std::array<Get, sizeof...(I)> table = {
            [](V const& x) -> void const* { return &std::get<I>(x); }...};
        return table[index](*static_cast<V const*>(v));
    };
    return a;
}

} // namespace detail

// The kind of an internally tagged enumeration held as std::variant<Alts...>: messages call it
// `name`, `tag_key` holds the spelling, `spellings[i]` is the spelling of alternative i.
template <class... Alts>
[[nodiscard]] KindOf<std::variant<Alts...>>
tagged_kind(std::string_view name, std::string_view tag_key,
            std::array<std::string_view, sizeof...(Alts)> const& spellings) {
    using V = std::variant<Alts...>;
    auto info = std::make_shared<TaggedInfo>();
    info->expecting = "internally tagged enum " + std::string(name);
    info->tag_key = tag_key;
    info->spellings.assign(spellings.begin(), spellings.end());
    info->records = {kind<Alts>().kind...};
    info->access = detail::variant_access<V>(std::index_sequence_for<Alts...>{});
    return {detail::make_tagged_kind(std::move(info))};
}

// The kind of an untagged enumeration held as std::variant<Alts...>, the alternatives tried in
// the order given and read by the kinds given.
template <class... Alts>
[[nodiscard]] KindOf<std::variant<Alts...>> untagged_kind(std::string_view name, KindOf<Alts> const&... alternatives) {
    using V = std::variant<Alts...>;
    auto info = std::make_shared<UntaggedInfo>();
    info->no_match = "data did not match any variant of untagged enum " + std::string(name);
    info->alternatives = {alternatives.kind...};
    info->access = detail::variant_access<V>(std::index_sequence_for<Alts...>{});
    return {detail::make_untagged_kind(std::move(info))};
}

} // namespace korvane::json
