/*
 * Exercises tagged_kind and untagged_kind on Item, a variant of three records under the tag key
 * "kind": Note with a required text, a defaulted unit-enum purpose and tags left out when empty,
 * Mark with a required u32, and Empty with no fields. Each helper reads text or a parsed Value and
 * returns either the compact rewrite of the result or the error's text, so each case compares one
 * string. The cases cover where the tag stands, the array form, duplicate keys, positions given to
 * errors from the buffered value, a tag given by position inside an enclosing untagged enum, and
 * the order in which untagged alternatives are tried.
 */
#include "base/json/tagged.hpp"

#include "base/json/reader.hpp"
#include "base/json/record_write.hpp"
#include "base/json/unit_enum.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace korvane::json {
namespace {

enum class Purpose : std::uint8_t { Progress, Final };
constexpr std::array<std::string_view, 2> kPurposeNames = {"progress", "final"};

// Only text is required. Purpose and tags are or_default, so a note may carry just the tag and its
// text.
struct Note {
    std::string text;
    Purpose purpose = Purpose::Progress;
    std::vector<std::string> tags;
};
struct Mark {
    std::uint32_t at = 0;
};
// A variant with no fields: it is written as the tag alone and read from ["empty"] or from an
// object that holds only the tag.
struct Empty {};

Record<Note> const& json_record(std::type_identity<Note>) {
    // Array-form length messages cite this name, as in "struct variant Item::Mark with 1 element".
    static auto const record = Record<Note>::variant(
        "Item::Note", {field("text", &Note::text),
                       field("purpose", &Note::purpose, unit_enum_kind<Purpose>(kPurposeNames)).or_default(),
                       field("tags", &Note::tags).or_default().omit_when_empty()});
    return record;
}
Record<Mark> const& json_record(std::type_identity<Mark>) {
    static auto const record = Record<Mark>::variant("Item::Mark", {field("at", &Mark::at)});
    return record;
}
Record<Empty> const& json_record(std::type_identity<Empty>) {
    static auto const record = Record<Empty>::variant("Item::Empty", {});
    return record;
}

using Item = std::variant<Note, Mark, Empty>;
KindOf<Item> const& item_kind() {
    // Spellings go by alternative index, so 1 names mark. The nested test relies on that position.
    static KindOf<Item> const k = tagged_kind<Note, Mark, Empty>("Item", "kind", {"note", "mark", "empty"});
    return k;
}

// An item, and a list of items, as the readers give them back.
std::string read_item(std::string const& text) {
    // The error's text includes its line and column when it has them, so a case checks the place
    // as well as the message.
    auto r = read_text<Item>(text, item_kind());
    return r ? write_compact(*r, item_kind()) : r.error().text();
}
std::string read_items(std::string const& text) {
    // Items inside a list: a failure found in the buffered value is placed where the list stops.
    static KindOf<std::vector<Item>> const list = sequence(item_kind());
    auto r = read_text<std::vector<Item>>(text, list);
    return r ? write_compact(*r, list) : r.error().text();
}
std::string read_item_value(std::string const& text) {
    auto r = read_value<Item>(Value::parse(text), item_kind());
    return r ? write_compact(*r, item_kind()) : r.error().text();
}

TEST(TaggedEnum, WritesTagFirstThenTheVariantsFields) {
    // Purpose has no omit rule and is written. The empty tags are left out.
    EXPECT_EQ(write_compact(Item{Note{"hi", Purpose::Final, {}}}, item_kind()),
              R"({"kind":"note","text":"hi","purpose":"final"})");
    EXPECT_EQ(write_compact(Item{Empty{}}, item_kind()), R"({"kind":"empty"})");
    // Through a Value, the tag comes after the variant's fields.
    EXPECT_EQ(write_compact(to_value(Item{Mark{3}}, item_kind())), R"({"at":3,"kind":"mark"})");
}

TEST(TaggedEnum, ReadsFromText) {
    struct Case {
        std::string text;
        std::string result;
    };
    // Columns count the bytes read before the error. A tag that comes first fails where it stands.
    // A tag found later is judged on the buffered value, and errors from there are placed at the
    // end of the object, as at column 12 of {"text":"a"}.
    std::vector<Case> const cases = {
        {R"({"kind":"note","text":"a"})", R"({"kind":"note","text":"a","purpose":"progress"})"},
        {R"({"text":"a","x":{"deep":[1]},"kind":"note"})", R"({"kind":"note","text":"a","purpose":"progress"})"},
        {R"(["mark",4])", R"({"kind":"mark","at":4})"},
        {R"(["empty"])", R"({"kind":"empty"})"},
        // Inside the enum a plain enum's object form may hold an empty object.
        {R"({"kind":"note","text":"a","purpose":{"final":{}}})", R"({"kind":"note","text":"a","purpose":"final"})"},
        {R"({"text":"a"})", "missing field `kind` at line 1 column 12"},
        {R"({"kind":"other"})", "unknown variant `other`, expected one of `note`, `mark`, `empty` at line 1 column 15"},
        {R"({"kind":1,"at":2})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"({"kind":"mark","kind":"mark","at":1})", "duplicate field `kind` at line 1 column 36"},
        {R"({"kind":"note","text":"a","text":"b"})", "duplicate field `text` at line 1 column 37"},
        {R"({"kind":"mark"})", "missing field `at` at line 1 column 15"},
        {R"({"at":"x","kind":"mark"})", "invalid type: string \"x\", expected u32 at line 1 column 24"},
        {R"(["mark"])", "invalid length 0, expected struct variant Item::Mark with 1 element at line 1 column 8"},
        {R"(["mark",1,2])", "invalid length 2, expected 1 element in sequence at line 1 column 12"},
        {R"(["empty",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 11"},
        {R"([])", "missing field `kind` at line 1 column 2"},
        {R"("note")", "invalid type: string \"note\", expected internally tagged enum Item at line 1 column 6"},
        {R"({"kind":"note","text":"a")", "EOF while parsing an object at line 1 column 25"},
        // Inside the variant a plain enum is read as from a buffered value.
        {R"({"kind":"note","purpose":2,"text":"a"})",
         "invalid type: integer `2`, expected string or map at line 1 column 38"},
        // The tag fails where it stands when it comes first.
        {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
    };
    // Duplicate keys fail even though the buffered value keeps only the last of them. The message
    // comes from the one-pass reading and the place from the end of the object, columns 36 and 37
    // here.
    for (auto const& c : cases) EXPECT_EQ(read_item(c.text), c.result) << c.text;

    // An error inside the buffered value is placed where the enclosing list stops.
    EXPECT_EQ(read_items(R"([{"kind":"mark","at":1}, {"kind":"mark"} ])"), "missing field `at` at line 1 column 42");
}

// A parsed value takes only the buffered path, so these messages match the text ones but carry no
// position.
TEST(TaggedEnum, ReadsFromAParsedValue) {
    struct Case {
        std::string text;
        std::string result;
    };
    std::vector<Case> const cases = {
        {R"({"text":"a","kind":"note"})", R"({"kind":"note","text":"a","purpose":"progress"})"},
        {R"({"kind":1,"at":2})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"kind":"note","text":"a","purpose":2})", "invalid type: integer `2`, expected string or map"},
        {R"({"kind":"note","text":"a","purpose":{"final":null,"progress":null}})",
         "invalid value: map, expected map with a single key"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum Item"},
    };
    for (auto const& c : cases) EXPECT_EQ(read_item_value(c.text), c.result) << c.text;
}

// Inside the untagged Outer, Item is read from a buffered value, so the integer 1 names mark by
// position. The integer 3 is past the last of three alternatives, so Item fails. The string
// alternative fails too, and the untagged message is placed at column 17, the end of the text.
TEST(TaggedEnum, NestedInAnotherBufferedEnumTheTagMayBeAPosition) {
    using Outer = std::variant<Item, std::string>;
    static KindOf<Outer> const outer = untagged_kind<Item, std::string>("Outer", item_kind(), string_kind());
    auto read = [](std::string const& text) {
        auto r = read_text<Outer>(text, outer);
        return r ? write_compact(*r, outer) : r.error().text();
    };
    EXPECT_EQ(read(R"({"kind":1,"at":2})"), R"({"kind":"mark","at":2})");
    EXPECT_EQ(read(R"({"kind":3,"at":2})"),
              "data did not match any variant of untagged enum Outer at line 1 column 17");
    EXPECT_EQ(read(R"("text")"), R"("text")");
}

// "a" reads as a string (index 1) before Value is tried. 7 is a u64 (index 2). [1] fails the list
// of strings, the string and the u64, so Value takes it (index 3).
TEST(UntaggedEnum, FirstAlternativeThatReadsWins) {
    // A text matches the second and the third alternative: the second wins.
    using Either = std::variant<std::vector<std::string>, std::string, std::uint64_t, Value>;
    static KindOf<Either> const k = untagged_kind<std::vector<std::string>, std::string, std::uint64_t, Value>(
        "PathOrList", kind<std::vector<std::string>>(), string_kind(), u64_kind(), any_kind());
    auto read = [](std::string const& text) {
        auto r = read_text<Either>(text, k);
        return r ? std::to_string(r->index()) + write_compact(*r, k) : r.error().text();
    };
    EXPECT_EQ(read(R"("a")"), R"(1"a")");
    EXPECT_EQ(read(R"(["a","b"])"), R"(0["a","b"])");
    EXPECT_EQ(read(R"(7)"), R"(27)");
    EXPECT_EQ(read(R"([1])"), R"(3[1])");
    // The same alternatives, except that the last refuses everything, so [1] matches none and the
    // error stands at column 3, just after the array.
    static KindOf<Either> const strict = untagged_kind<std::vector<std::string>, std::string, std::uint64_t, Value>(
        "PathOrList", kind<std::vector<std::string>>(), string_kind(), u64_kind(),
        custom_kind<Value>([](Value const&) -> std::expected<Value, std::string> { return std::unexpected("no"); }));
    auto const none = read_text<Either>("[1]", strict);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "data did not match any variant of untagged enum PathOrList at line 1 column 3");
}

} // namespace
} // namespace korvane::json
