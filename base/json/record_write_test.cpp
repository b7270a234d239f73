/*
 * Tests how described records are written. Compact and pretty output are checked against python3's
 * json module through `testing::python_json_forms`, and against fixed strings for
 * declaration-order keys, omission marks, pretty layout and non-finite numbers. Further tests
 * cover the `to_value` path, where keys are sorted and floats widened, and `Slot`, which flattens
 * `WrittenInner`. Flattened records are also read back from text and from parsed values.
 * `sample()` builds the shared fixture that most tests start from.
 */
#include "base/json/record_write.hpp"

#include "base/json/reader.hpp"
#include "base/json/unit_enum.hpp"
#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::json {
namespace {

// Mood values are named by index through `kMoodNames` via `unit_enum_kind`, so Busy is written as
// "busy".
enum class Mood : std::uint8_t { Calm, Busy };
constexpr std::array<std::string_view, 2> kMoodNames = {"calm", "busy"};

// `b` is marked `or_default`, so reading a Slot without "b" gives 0, as one FlattenedRecord case
// shows.
struct WrittenInner {
    std::string a;
    std::uint32_t b = 0;
    bool operator==(WrittenInner const&) const = default;
};

// The fields cover each shape the writer handles: string, optional, sequence, bool, signed, both
// float widths, enum, map, Any and nested records.
struct WrittenOuter {
    std::string title;
    std::optional<std::string> note;     // optional: null when absent
    std::optional<std::uint64_t> pinned; // omitted when absent
    std::vector<std::string> tags;       // omitted when empty
    bool hidden = false;                 // omitted when false
    std::int64_t offset = 0;             // omitted when zero
    float confidence = 0;
    double score = 0;
    Mood mood = Mood::Calm;
    std::map<std::string, std::int32_t> counts;
    Value extra;
    std::vector<WrittenInner> items;
    bool operator==(WrittenOuter const&) const = default;
};

// The overload is picked by `type_identity`. The static description is built once and returned by
// reference.
Record<WrittenInner> const& json_record(std::type_identity<WrittenInner>) {
    static Record<WrittenInner> const record{"Inner",
                                             {field("a", &WrittenInner::a), field("b", &WrittenInner::b).or_default()}};
    return record;
}

Record<WrittenOuter> const& json_record(std::type_identity<WrittenOuter>) {
    // `note` has no omission mark, so an absent note is written as null, while an absent `pinned`
    // drops its key.
    static Record<WrittenOuter> const record{"Outer",
                                             {
                                                 field("title", &WrittenOuter::title),
                                                 field("note", &WrittenOuter::note),
                                                 field("pinned", &WrittenOuter::pinned).omit_when_absent(),
                                                 field("tags", &WrittenOuter::tags).or_default().omit_when_empty(),
                                                 field("hidden", &WrittenOuter::hidden).or_default().omit_when_false(),
                                                 field("offset", &WrittenOuter::offset).or_default().omit_when_zero(),
                                                 field("confidence", &WrittenOuter::confidence),
                                                 field("score", &WrittenOuter::score),
                                                 field("mood", &WrittenOuter::mood, unit_enum_kind<Mood>(kMoodNames)),
                                                 field("counts", &WrittenOuter::counts).or_default(),
                                                 field("extra", &WrittenOuter::extra).or_default(),
                                                 field("items", &WrittenOuter::items).or_default(),
                                             }};
    return record;
}

// A record with another one flattened into it.
struct Slot {
    std::string id;
    WrittenInner binding;
    std::optional<std::string> label;
    bool operator==(Slot const&) const = default;
};

// `binding` is flattened, so its "a" and "b" appear between "id" and "label" in direct output.
Record<Slot> const& json_record(std::type_identity<Slot>) {
    static Record<Slot> const record{"Slot",
                                     {
                                         field("id", &Slot::id),
                                         field("binding", &Slot::binding).flatten(),
                                         field("label", &Slot::label).omit_when_absent(),
                                     }};
    return record;
}

// The title mixes non-ASCII text, a quote, a newline and a slash to exercise escaping. The counts
// are inserted out of order, and the std::map puts "Beta" before "alpha" because uppercase sorts
// first by byte. The omit-marked fields stay at their defaults.
WrittenOuter sample() {
    WrittenOuter o;
    o.title = "标题 \"quoted\"\n/ slash";
    o.confidence = 0.8f;
    o.score = 2.0;
    o.mood = Mood::Busy;
    o.counts = {{"zeta", -1}, {"alpha", 2}, {"Beta", 3}};
    o.extra = Value::parse(R"({"z":[1,{"y":null,"b":true}],"a":"é"})");
    o.items = {{"x", 1}, {"y", 2}};
    return o;
}

// Three texts are checked: the sample with its omitted keys, `full` with every omit-marked field
// set, and a default record whose `extra` is an empty object. The size check fails the test when
// python3 gives no answer.
TEST(RecordWrite, CompactAndPrettyMatchPython) {
    WrittenOuter full = sample();
    full.note = "n";
    full.pinned = 42;
    full.tags = {"t1", "t2"};
    full.hidden = true;
    full.offset = -7;
    WrittenOuter empty;
    empty.extra = Value::object();

    std::vector<std::string> texts = {write_compact(sample()), write_compact(full), write_compact(empty)};
    auto const python = testing::python_json_forms(texts);
    ASSERT_EQ(python.size(), texts.size()) << "python3 did not answer";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i], python[i].compact);
        EXPECT_EQ(pretty_text(texts[i]), python[i].pretty);
    }
}

// In the sample, pinned, tags, hidden and offset are left out because they are absent, empty,
// false and zero. `extra` keeps the parsed Value's sorted keys.
TEST(RecordWrite, KeysInDeclarationOrderAndOmissionMarks) {
    EXPECT_EQ(write_compact(sample()),
              R"({"title":"标题 \"quoted\"\n/ slash","note":null,"confidence":0.8,"score":2.0,"mood":"busy",)"
              R"("counts":{"Beta":3,"alpha":2,"zeta":-1},"extra":{"a":"é","z":[1,{"b":true,"y":null}]},)"
              R"("items":[{"a":"x","b":1},{"a":"y","b":2}]})");
    WrittenOuter o;
    // A present zero is written. NaN and infinity are written as null, the default `extra` as
    // null, and the empty map and vector as `{}` and `[]`.
    o.pinned = 0; // present, so written although zero
    o.confidence = std::numeric_limits<float>::quiet_NaN();
    o.score = std::numeric_limits<double>::infinity();
    EXPECT_EQ(write_compact(o), R"({"title":"","note":null,"pinned":0,"confidence":null,"score":null,"mood":"calm",)"
                                R"("counts":{},"extra":null,"items":[]})");
}

// The empty map stays `{}` on one line, and the nested item is indented four and then six spaces.
TEST(RecordWrite, PrettyFormLayout) {
    WrittenOuter o;
    o.items = {{"x", 1}};
    EXPECT_EQ(write_pretty(o), "{\n"
                               "  \"title\": \"\",\n"
                               "  \"note\": null,\n"
                               "  \"confidence\": 0.0,\n"
                               "  \"score\": 0.0,\n"
                               "  \"mood\": \"calm\",\n"
                               "  \"counts\": {},\n"
                               "  \"extra\": null,\n"
                               "  \"items\": [\n"
                               "    {\n"
                               "      \"a\": \"x\",\n"
                               "      \"b\": 1\n"
                               "    }\n"
                               "  ]\n"
                               "}");
    // Brackets and colons inside strings are text, not structure.
    EXPECT_EQ(pretty_text(R"(["a,b:{c}[]\"\\",{}])"), "[\n  \"a,b:{c}[]\\\"\\\\\",\n  {}\n]");
}

// `to_value` sorts every object's keys, and `confidence` shows the widened float.
TEST(RecordWrite, ThroughAValueKeysSortAndFloatsWiden) {
    WrittenOuter o = sample();
    Value const v = to_value(o);
    EXPECT_EQ(write_compact(v),
              R"({"confidence":0.800000011920929,"counts":{"Beta":3,"alpha":2,"zeta":-1},)"
              R"("extra":{"a":"é","z":[1,{"b":true,"y":null}]},"items":[{"a":"x","b":1},{"a":"y","b":2}],)"
              R"("mood":"busy","note":null,"score":2.0,"title":"标题 \"quoted\"\n/ slash"})");
    o.confidence = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(to_value(o)["confidence"].is_null());
    // What the direct writer writes reads back equal.
    auto back = read_text<WrittenOuter>(write_compact(sample()));
    // Round trip: the direct writer's text reads back as a record equal to the sample.
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, sample());
}

// The direct writer places "a" and "b" where `binding` sits, while `to_value` sorts them in among
// the other keys.
TEST(RecordWrite, FlattenedRecord) {
    Slot s{"s1", {"k", 7}, "L"};
    EXPECT_EQ(write_compact(s), R"({"id":"s1","a":"k","b":7,"label":"L"})");
    EXPECT_EQ(write_compact(to_value(s)), R"({"a":"k","b":7,"id":"s1","label":"L"})");

    struct Case {
        std::string text;
        std::string result; // the record written back, or the error
    };
    // The cases, in order: an unknown key "zz" is ignored and input key order does not matter; a
    // missing "b" defaults to 0 and an absent label is omitted; missing "id" or "a" is an error;
    // so are a duplicate key, a wrong type, and an array in place of a struct.
    std::vector<Case> const cases = {
        {R"({"b":7,"label":"L","zz":[1],"a":"k","id":"s1"})", R"({"id":"s1","a":"k","b":7,"label":"L"})"},
        {R"({"id":"s1","a":"k"})", R"({"id":"s1","a":"k","b":0})"},
        {R"({"a":"k"})", "missing field `id` at line 1 column 9"},
        {R"({"id":"s"})", "missing field `a` at line 1 column 10"},
        {R"({"id":"s","a":"k","a":"j"})", "duplicate field `a` at line 1 column 21"},
        {R"({"id":"s","a":5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
        {R"(["s","k"])", "invalid type: sequence, expected struct Slot at line 1 column 0"},
    };
    for (auto const& c : cases) {
        auto const from_text = read_text<Slot>(c.text);
        EXPECT_EQ(from_text ? write_compact(*from_text) : from_text.error().text(), c.result) << c.text;
        // From a parsed value: the same, without a position (a repeated key is gone by then).
        if (c.text.find("\"a\":\"j\"") != std::string::npos) continue;
        // The expected error is the text result cut before " at line", for example "missing field
        // `id`".
        auto const from_value = read_value<Slot>(Value::parse(c.text));
        std::string const expected = c.result.substr(0, c.result.find(" at line"));
        EXPECT_EQ(from_value ? write_compact(*from_value) : from_value.error().text(), expected) << c.text;
    }
}

} // namespace
} // namespace korvane::json
