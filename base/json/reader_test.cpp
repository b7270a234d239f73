/*
 * Tests the positioned typed reader against small records that each exercise one rule: field
 * kinds, absent and defaulted fields, unknown keys, second spellings, the array form, custom
 * kinds, nesting limits and raw syntax. Each record gets a `json_record` overload on
 * `std::type_identity<T>` that lists its fields and the record name messages print, which need not
 * match the C++ type name. Error cases are tables of input and exact message checked through
 * `text_error` and `value_error`, so a change to wording or placement shows up as a string
 * mismatch naming the input. From text, positions are byte columns counted from 1; from a `Value`,
 * the same messages come back without a position. The last tests cover the message helpers the
 * reader builds its texts from.
 */
#include "base/json/reader.hpp"

#include "base/json/messages.hpp"
#include "base/json/write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::json {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Test records -----------------------------------------------------------------------------------

struct Inner {
    std::string name;
    // Optional, so an element in array form may stop after `name`, as `["j"]` does in the
    // field-kind test, and `size` stays absent.
    std::optional<std::uint32_t> size;

    // The defaulted comparison lets a whole nested record be checked with one EXPECT_EQ, as the
    // key-order test does.
    bool operator==(Inner const&) const = default;
};

// `name` is required and `size` optional; the record is read both as an object and, inside `items`
// and top-level lists, in array form.
Record<Inner> const& json_record(std::type_identity<Inner>) {
    static Record<Inner> const record{"Inner",
                                      {
                                          field("name", &Inner::name),
                                          field("size", &Inner::size),
                                      }};
    return record;
}

// One field of every kind. Required: text, flag, inner; the rest optional or defaulted.
struct Every {
    std::string text;
    bool flag = false;
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    float f32 = 0;
    double f64 = 0;
    // The nonzero initializer shows that an absent defaulted field keeps the member's initial
    // value, 8, rather than becoming zero.
    std::uint64_t limit = 8;
    std::optional<std::string> note;
    std::vector<std::string> tags;
    std::optional<std::vector<Inner>> items;
    Inner inner;
    std::map<std::string, std::uint32_t> counts;
    // With `.or_default()`, an absent or null `raw` stays a null Value, while a present one keeps
    // any JSON as given, integers keeping their signed or unsigned form.
    Value raw;
    // An optional Value: JSON null reads as absent, so `"result":null` gives nullopt rather than a
    // Value holding null.
    std::optional<Value> result;
};

// Field order here is the order in which missing fields are reported and in which array elements
// fill fields; `limit` is read through the `usize()` kind, so its errors say usize instead of u64.
Record<Every> const& json_record(std::type_identity<Every>) {
    static Record<Every> const record{"Every",
                                      {
                                          field("text", &Every::text),
                                          field("flag", &Every::flag),
                                          field("u8", &Every::u8).or_default(),
                                          field("u16", &Every::u16).or_default(),
                                          field("u32", &Every::u32).or_default(),
                                          field("u64", &Every::u64).or_default(),
                                          field("i32", &Every::i32).or_default(),
                                          field("i64", &Every::i64).or_default(),
                                          field("f32", &Every::f32).or_default(),
                                          field("f64", &Every::f64).or_default(),
                                          field("limit", &Every::limit, usize()).or_default(),
                                          field("note", &Every::note),
                                          field("tags", &Every::tags).or_default(),
                                          field("items", &Every::items),
                                          field("inner", &Every::inner),
                                          field("counts", &Every::counts).or_default(),
                                          field("raw", &Every::raw).or_default(),
                                          field("result", &Every::result),
                                      }};
    return record;
}

// A small record for the array form.
struct Command {
    // Required, and the first element when the record is given as an array.
    std::string command;
    std::optional<std::uint64_t> timeout;
};

Record<Command> const& json_record(std::type_identity<Command>) {
    // Messages print the name "Args" as `struct Args`; with one required and one optional field,
    // `["ls"]` reads while `[]` fails.
    static Record<Command> const record{"Args",
                                        {
                                            field("command", &Command::command),
                                            field("timeout", &Command::timeout),
                                        }};
    return record;
}

// A field with a second spelling.
struct Open {
    std::string file_path;
};

Record<Open> const& json_record(std::type_identity<Open>) {
    // Either key fills `file_path`; giving both fails as a duplicate named by the main key, and in
    // array form the record has one element, reported in the singular.
    static Record<Open> const record{"Args", {field("file_path", &Open::file_path).alias("path")}};
    return record;
}

// A defaulted field before required ones.
struct Approval {
    std::string call_id;
    std::string tool;
    std::string args;
};

Record<Approval> const& json_record(std::type_identity<Approval>) {
    // `call_id` is defaulted but first, so an array cannot skip it: `["id","bash"]` fills
    // `call_id` and `tool` and still lacks the required `args`.
    static Record<Approval> const record{"ApprovalRequest",
                                         {
                                             field("call_id", &Approval::call_id).or_default(),
                                             field("tool", &Approval::tool),
                                             field("args", &Approval::args),
                                         }};
    return record;
}

// A record without fields: any object, and only an empty array.
struct Nothing {};

Record<Nothing> const& json_record(std::type_identity<Nothing>) {
    // With no fields, every member of an object is unknown and skipped, while in array form any
    // element is already one too many.
    static Record<Nothing> const record{"ToolsCapability", {}};
    return record;
}

// Nesting of records inside lists, as in a record whose elements lack a field.
struct Leaf {
    Value a;
    // Required and read through `usize()`, so `4.0` fails with "expected usize" rather than being
    // truncated.
    std::uint64_t b = 0;
    std::vector<std::string> c;
};

Record<Leaf> const& json_record(std::type_identity<Leaf>) {
    // Every field is required, the Value `a` included, so `{"b":42,"c":[]}` fails with missing
    // field `a` instead of leaving `a` null.
    static Record<Leaf> const record{"Leaf",
                                     {
                                         field("a", &Leaf::a),
                                         field("b", &Leaf::b, usize()),
                                         field("c", &Leaf::c),
                                     }};
    return record;
}

struct Outer {
    // Required list of Leaf records; errors found inside its elements carry columns of the whole
    // text.
    std::vector<Leaf> inner;
};

Record<Outer> const& json_record(std::type_identity<Outer>) {
    static Record<Outer> const record{"Outer", {field("inner", &Outer::inner)}};
    return record;
}

// A count given as a number or a numeric string, whose checks come after the value is parsed.
KindOf<std::optional<std::uint64_t>> const& loose_count() {
    // The custom kind receives an already parsed Value and returns the count or a message; from
    // text the message becomes the whole error, with a position appended.
    static KindOf<std::optional<std::uint64_t>> const k = custom_kind<std::optional<std::uint64_t>>(
        [](Value const& v) -> std::expected<std::optional<std::uint64_t>, std::string> {
            // Null maps to absent, which with `.or_default()` lets `"max_results":null` give
            // nullopt.
            if (v.is_null()) return std::nullopt;
            if (v.is_number_unsigned()) return v.get<std::uint64_t>();
            // A float such as 2.5 is refused with a message of its own instead of being truncated.
            if (v.is_number_float()) return std::unexpected("fractional value not allowed"s);
            // A numeric string is converted, so `"max_results":"20"` reads as 20.
            if (v.is_string()) return std::stoull(v.get<std::string>());
            // Booleans, arrays, objects and negative integers all fall through to this catch-all
            // message.
            return std::unexpected("data did not match any variant of untagged enum Num"s);
        });
    return k;
}

struct Search {
    std::string pattern;
    std::optional<std::uint64_t> max_results;
};

Record<Search> const& json_record(std::type_identity<Search>) {
    // Only `max_results` goes through the custom kind, so only this field accepts its count as a
    // string.
    static Record<Search> const record{"Args",
                                       {
                                           field("pattern", &Search::pattern),
                                           field("max_results", &Search::max_results, loose_count()).or_default(),
                                       }};
    return record;
}

// Returns the error text, or a fixed marker when the read succeeds, so an EXPECT_EQ against a
// message prints what actually happened instead of failing on an absent error.
template <class T>
std::string text_error(std::string_view text) {
    auto const r = read_text<T>(text);
    if (r) return "(read without error)";
    return r.error().text();
}

template <class T>
std::string value_error(std::string_view text) {
    // The text goes through Value::parse first, so the reader sees only the tree: no positions,
    // and objects met in ascending key order.
    auto const r = read_value<T>(Value::parse(text));
    if (r) return "(read without error)";
    return r.error().text();
}

// One input and its exact expected message; `error` views a string literal, which outlives the
// table.
struct ErrorCase {
    std::string text;
    std::string_view error;
};

// The smallest text meeting Every's three required fields; it is 45 bytes long, which the
// trailing-character cases rely on for their columns 46 and 47.
constexpr std::string_view minimal = R"({"text":"t","flag":true,"inner":{"name":"n"}})";

// Reading records from text -----------------------------------------------------------------------

TEST(ReadText, ReadsEveryFieldKind) {
    // Covers each field kind at its limits in one object: string escapes including a surrogate
    // pair, the extreme values of each integer width, both record forms mixed in `items`, and a
    // repeated key inside the map `counts`.
    auto const r = read_text<Every>(R"({
        "text": "a\"b\\c\/\b\f\n\r\t\u00e9\ud83d\ude00中",
        "flag": false, "u8": 255, "u16": 65535, "u32": 4294967295, "u64": 18446744073709551615,
        "i32": -2147483648, "i64": -9223372036854775808, "f32": 0.1, "f64": 1e-7, "limit": 3,
        "note": "n", "tags": ["x", "y"], "items": [{"name": "i", "size": 2}, ["j"]],
        "inner": {"size": null, "name": "in"}, "counts": {"b": 2, "a": 1, "b": 3},
        "raw": {"z": [1, -2, 2.5, "s", true, null, {}], "a": {}}, "result": 7
    })");
    // The error text is streamed so a failed read shows why it failed.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text, "a\"b\\c/\b\f\n\r\t\u00e9\U0001F600中");
    EXPECT_FALSE(r->flag);
    EXPECT_EQ(r->u8, 255);
    EXPECT_EQ(r->u16, 65535);
    EXPECT_EQ(r->u32, 4294967295u);
    EXPECT_EQ(r->u64, 18446744073709551615u);
    EXPECT_EQ(r->i32, -2147483647 - 1);
    EXPECT_EQ(r->i64, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(r->f32, 0.1f);
    EXPECT_EQ(r->f64, 1e-7);
    EXPECT_EQ(r->limit, 3u);
    EXPECT_EQ(r->note, "n");
    EXPECT_EQ(r->tags, (std::vector<std::string>{"x", "y"}));
    ASSERT_TRUE(r->items);
    ASSERT_EQ(r->items->size(), 2u);
    EXPECT_EQ((*r->items)[0].name, "i");
    EXPECT_EQ((*r->items)[0].size, 2u);
    EXPECT_EQ((*r->items)[1].name, "j");
    EXPECT_EQ((*r->items)[1].size, std::nullopt);
    EXPECT_EQ(r->inner.name, "in");
    // A repeated key in a map field keeps its last value, 3, instead of failing as a repeated
    // record field would.
    EXPECT_EQ(r->counts, (std::map<std::string, std::uint32_t>{{"a", 1}, {"b", 3}}));
    // The text gives `z` before `a`, and the test expects it to equal the sorted form, so member
    // order does not affect the comparison.
    EXPECT_EQ(r->raw, Value::parse(R"({"a":{},"z":[1,-2,2.5,"s",true,null,{}]})"));
    // Non-negative integers in a raw Value are stored unsigned and negative ones signed, the rule
    // NumbersKeepTheirForm checks for plain values.
    EXPECT_TRUE(r->raw["z"][0].is_number_unsigned());
    EXPECT_TRUE(r->raw["z"][1].is_number_integer());
    EXPECT_EQ(r->result, Value(7));
}

TEST(ReadText, AbsentFieldsTakeNoneOrTheirDefault) {
    // `minimal` gives only text, flag and inner, so every other field shows its absent state.
    auto const r = read_text<Every>(minimal);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->limit, 8u);
    EXPECT_EQ(r->note, std::nullopt);
    EXPECT_EQ(r->items, std::nullopt);
    EXPECT_TRUE(r->tags.empty());
    EXPECT_TRUE(r->raw.is_null());
    EXPECT_EQ(r->result, std::nullopt);

    // Explicit nulls for the optional fields and for the defaulted Value read the same as leaving
    // them out.
    auto const nulls = read_text<Every>(
        R"({"text":"t","flag":true,"inner":{"name":"n"},"note":null,"items":null,"result":null,"raw":null})");
    ASSERT_TRUE(nulls) << nulls.error().text();
    EXPECT_EQ(nulls->note, std::nullopt);
    EXPECT_EQ(nulls->items, std::nullopt);
    EXPECT_EQ(nulls->result, std::nullopt); // null counts as absent for an optional value
    EXPECT_TRUE(nulls->raw.is_null());

    // An empty list is a present value: `items` becomes an empty vector, not nullopt.
    auto const empty_list = read_text<Every>(R"({"text":"t","flag":true,"inner":{"name":"n"},"items":[]})");
    ASSERT_TRUE(empty_list);
    EXPECT_EQ(empty_list->items, std::vector<Inner>{}); // present and empty, unlike absent
}

TEST(ReadText, SkipsUnknownKeysWhateverTheirValue) {
    // 1001 nested arrays, far past the 127-level limit, yet the read is expected to succeed, so
    // skipping an unknown value does not apply that limit.
    std::string const deep = "[" + std::string(1000, '[') + std::string(1000, ']') + "]";
    // The unknown keys include a repeated one, one differing from `text` only in case, and strings
    // a kept value would reject (a lone surrogate escape and a byte that is not valid UTF-8); all
    // are skipped.
    std::string const text = R"({"zz":{"a":[1,{"b":null}],"c":-1.5e3},"TEXT":5,"text":"a","zz":"\u0000\ud800",)"
                             R"("flag":true,"deep":)" +
                             deep + R"(,"inner":{"name":"n","extra":[true,false]},"bad utf8":")" + "\xFF" + R"("})";
    auto const r = read_text<Every>(text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text, "a");
    EXPECT_EQ(r->inner.name, "n");
}

TEST(ReadText, ErrorsNameWhatAndWhere) {
    // Columns can be counted by hand: in `{"text":"a","text":"b"}` the duplicate sits at 18, the
    // closing quote of the second key, and `{}` reports the missing field at 2, its closing brace.
    ErrorCase const cases[] = {
        // Required fields, checked in record order once the object has ended.
        {"{}", "missing field `text` at line 1 column 2"},
        {R"({"text":"a","flag":true})", "missing field `inner` at line 1 column 24"},
        {R"({"text":"a","flag":true,"inner":{"size":1}})", "missing field `name` at line 1 column 42"},
        {R"({"TEXT":"a","flag":true,"inner":{"name":"n"}})", "missing field `text` at line 1 column 45"},
        {R"({"text":"a","text":"b"})", "duplicate field `text` at line 1 column 18"},
        // Wrong kinds: a scalar is placed at its last byte, a bracket before itself.
        {R"({"text":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"text":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"text":{"x":1}})", "invalid type: map, expected a string at line 1 column 8"},
        {R"({"text": [1]})", "invalid type: sequence, expected a string at line 1 column 9"},
        {R"({"flag":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 14"},
        {R"({"tags":null})", "invalid type: null, expected a sequence at line 1 column 12"},
        {R"({"tags":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 14"},
        {R"({"inner":5})", "invalid type: integer `5`, expected struct Inner at line 1 column 10"},
        {R"({"counts":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
        {R"({"counts":{"a":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 17"},
        {R"({"u32":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 10"},
        {R"({"limit":30.0})", "invalid type: floating point `30.0`, expected usize at line 1 column 13"},
        {R"({"limit":null})", "invalid type: null, expected usize at line 1 column 13"},
        {"{\n  \"text\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
        // Whole numbers: fractions and exponents are floats; ranges are checked.
        {R"({"u64":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 10"},
        {R"({"u64":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 10"},
        {R"({"u64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
        {R"({"u64":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 9"},
        {R"({"u64":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
        {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
        {R"({"u16":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 12"},
        {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
        {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
        {R"({"i64":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
        {R"({"i64":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 10"},
        {R"({"f64":1e400})", "number out of range at line 1 column 12"},
        // The value of a record, and the text around it.
        {"5", "invalid type: integer `5`, expected struct Every at line 1 column 1"},
        {R"("hello")", "invalid type: string \"hello\", expected struct Every at line 1 column 7"},
        {"null", "invalid type: null, expected struct Every at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {std::string(minimal) + " x", "trailing characters at line 1 column 47"},
        {std::string(minimal) + "}", "trailing characters at line 1 column 46"},
    };
    // Streaming the input after each EXPECT names the failing case in the report.
    for (auto const& c : cases) EXPECT_EQ(text_error<Every>(c.text), c.error) << c.text;
}

TEST(ReadText, ErrorsInsideNestedRecordsArePlacedAtTheirOwnEnd) {
    // Columns here fall inside list elements; `[[null, 1]]` is a two-element Leaf in array form
    // and fails at its closing bracket, column 20, because `c` is required.
    ErrorCase const cases[] = {
        {"5", "invalid type: integer `5`, expected struct Outer at line 1 column 1"},
        {R"({"inner": true})", "invalid type: boolean `true`, expected a sequence at line 1 column 14"},
        {"{}", "missing field `inner` at line 1 column 2"},
        {R"({"inner": [{"b": 42, "c": []}]})", "missing field `a` at line 1 column 29"},
        {R"({"inner": [{"a": null, "b": 4.0}]})",
         "invalid type: floating point `4.0`, expected usize at line 1 column 31"},
        {R"({"inner": [[null, 1]]})", "invalid length 2, expected struct Leaf with 3 elements at line 1 column 20"},
    };
    for (auto const& c : cases) EXPECT_EQ(text_error<Outer>(c.text), c.error) << c.text;

    // Elements of one list may mix the array form and the object form, with object members in any
    // order.
    auto const ok = read_text<Outer>(R"({"inner": [[null, 2, ["abc"]], {"c": [], "b": 0, "a": [1]}]})");
    ASSERT_TRUE(ok) << ok.error().text();
    ASSERT_EQ(ok->inner.size(), 2u);
    // The third element of the array-form Leaf fills `c`.
    EXPECT_EQ(ok->inner[0].c, std::vector<std::string>{"abc"});
    EXPECT_EQ(ok->inner[1].a, Value::parse("[1]"));
}

TEST(ReadText, ArrayFormFillsFieldsInOrder) {
    // One element fills `command`; the optional `timeout` is left absent.
    auto const one = read_text<Command>(R"(["ls"])");
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_EQ(one->command, "ls");
    EXPECT_EQ(one->timeout, std::nullopt);

    // Whitespace around elements and commas is allowed.
    auto const two = read_text<Command>(R"([ "ls" , 30 ])");
    ASSERT_TRUE(two) << two.error().text();
    EXPECT_EQ(two->timeout, 30u);

    // An extra element fails in text as "trailing characters" at that element, column 11 in
    // `["ls", 1, 2]`, while a trailing comma gets its own message rather than a length or
    // trailing-character one.
    ErrorCase const cases[] = {
        {"[]", "invalid length 0, expected struct Args with 2 elements at line 1 column 2"},
        {R"(["ls", 1, 2])", "trailing characters at line 1 column 11"},
        {R"(["ls",])", "trailing comma at line 1 column 7"},
        {R"(["ls", 30,])", "trailing comma at line 1 column 11"},
        {R"(["ls" 30])", "expected `,` or `]` at line 1 column 7"},
        {R"([5])", "invalid type: integer `5`, expected a string at line 1 column 2"},
        {R"(["ls")", "EOF while parsing a list at line 1 column 5"},
        {R"("ls")", "invalid type: string \"ls\", expected struct Args at line 1 column 4"},
        {R"(["ls", 1.0])", "invalid type: floating point `1.0`, expected u64 at line 1 column 10"},
    };
    for (auto const& c : cases) EXPECT_EQ(text_error<Command>(c.text), c.error) << c.text;

    // With a single field the message says "1 element", in the singular.
    EXPECT_EQ(text_error<Open>("[]"), "invalid length 0, expected struct Args with 1 element at line 1 column 2");
    // The count is of the elements given, even where a defaulted field comes first.
    EXPECT_EQ(text_error<Approval>("[]"),
              "invalid length 0, expected struct ApprovalRequest with 3 elements at line 1 column 2");
    // Two elements given against three fields: the error is placed at the closing bracket, column
    // 14.
    EXPECT_EQ(text_error<Approval>(R"(["id", "bash"])"),
              "invalid length 2, expected struct ApprovalRequest with 3 elements at line 1 column 14");
}

TEST(ReadText, SecondSpellingFillsTheSameField) {
    // The second spelling alone fills the field.
    auto const alias = read_text<Open>(R"({"path":"a"})");
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->file_path, "a");
    // Either order of the two spellings fails as a duplicate named by the main key, at the closing
    // quote of the later key, which is column 23 in both texts.
    EXPECT_EQ(text_error<Open>(R"({"file_path":"a","path":"b"})"), "duplicate field `file_path` at line 1 column 23");
    EXPECT_EQ(text_error<Open>(R"({"path":"a","file_path":"b"})"), "duplicate field `file_path` at line 1 column 23");
    EXPECT_EQ(text_error<Open>(R"({"path":5})"), "invalid type: integer `5`, expected a string at line 1 column 9");
    // Matching is case-sensitive, so "Path" is unknown and skipped, and the field is reported
    // missing at the closing brace.
    EXPECT_EQ(text_error<Open>(R"({"Path":"a"})"), "missing field `file_path` at line 1 column 12");
}

// A record whose second spelling of one field is another field's key, as a careless description
// might have it: the name belongs to the first of them, whatever order the members come in.
struct Shared {
    std::string a;
    std::string b;
};

Record<Shared> const& json_record(std::type_identity<Shared>) {
    static Record<Shared> const record{"Shared",
                                       {
                                           field("a", &Shared::a).alias("b"),
                                           field("b", &Shared::b).or_default(),
                                       }};
    return record;
}

TEST(ReadText, KeysFindTheirFieldInAnyOrder) {
    // Members out of record order, with an unknown key among them, still land in their own fields.
    auto const reversed = read_text<Every>(R"({"inner":{"size":2,"name":"n"},"zz":[1],"flag":true,"text":"t"})");
    ASSERT_TRUE(reversed) << reversed.error().text();
    EXPECT_EQ(reversed->text, "t");
    EXPECT_EQ(reversed->inner, (Inner{"n", 2}));

    // "b" is both the second spelling of `a` and the key of `b`; it goes to `a`, the earlier field
    // in record order, and `b` keeps its default.
    auto const shared = read_text<Shared>(R"({"b":"1"})");
    ASSERT_TRUE(shared) << shared.error().text();
    EXPECT_EQ(shared->a, "1");
    EXPECT_EQ(shared->b, "");
    // Once "a" has filled `a`, a following "b" counts as its second spelling and fails as a
    // duplicate of `a`, at that key's closing quote, column 12.
    EXPECT_EQ(text_error<Shared>(R"({"a":"1","b":"2"})"), "duplicate field `a` at line 1 column 12");
}

// Containers whose defaults are not empty: what the text gives replaces the default.
struct Defaults {
    // Non-empty member initializers act as the defaults an absent key keeps.
    std::vector<std::string> names{"a", "b"};
    std::map<std::string, std::uint32_t> sizes{{"a", 1}};
};

Record<Defaults> const& json_record(std::type_identity<Defaults>) {
    static Record<Defaults> const record{"Defaults",
                                         {
                                             field("names", &Defaults::names).or_default(),
                                             field("sizes", &Defaults::sizes).or_default(),
                                         }};
    return record;
}

TEST(ReadText, GivenContainersReplaceTheirDefaults) {
    struct Case {
        std::string_view text;
        std::vector<std::string> names;
        std::map<std::string, std::uint32_t> sizes;
    };
    // The last case shows that an explicit empty list or map clears the default instead of merging
    // into it.
    Case const cases[] = {
        {R"({})", {"a", "b"}, {{"a", 1}}},
        {R"({"names":["x"],"sizes":{"b":2}})", {"x"}, {{"b", 2}}},
        {R"({"names":[],"sizes":{}})", {}, {}},
    };
    for (auto const& c : cases) {
        auto const from_text = read_text<Defaults>(c.text);
        // ASSERT ends the test at the first case that fails to read, since the lines after it
        // dereference the result.
        ASSERT_TRUE(from_text) << c.text;
        EXPECT_EQ(from_text->names, c.names) << c.text;
        EXPECT_EQ(from_text->sizes, c.sizes) << c.text;
        // The same cases read from a parsed Value must agree, so both paths replace a default
        // rather than append to it.
        auto const from_value = read_value<Defaults>(Value::parse(c.text));
        ASSERT_TRUE(from_value) << c.text;
        EXPECT_EQ(from_value->names, c.names) << c.text;
        EXPECT_EQ(from_value->sizes, c.sizes) << c.text;
    }
}

TEST(ReadText, CustomKindErrorsArePlacedWhereTheRecordStops) {
    // A numeric string passes through the custom kind.
    auto const r = read_text<Search>(R"({"pattern":"p","max_results":"20"})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->max_results, 20u);
    auto const none = read_text<Search>(R"({"pattern":"p","max_results":null})");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->max_results, std::nullopt);

    // The error is placed at column 33, the byte just after `2.5`, which here is the closing
    // brace.
    EXPECT_EQ(text_error<Search>(R"({"pattern":"p","max_results":2.5})"),
              "fractional value not allowed at line 1 column 33");
    // With a space and another member after the value, the error still lands at column 33, the
    // byte after `2.5`, not at the end of the object.
    EXPECT_EQ(text_error<Search>(R"({"pattern":"p","max_results":2.5 , "x":1})"),
              "fractional value not allowed at line 1 column 33");
    // `true` reaches the custom kind's catch-all message, placed at column 20, the byte after
    // `true`.
    EXPECT_EQ(text_error<Search>(R"({"max_results":true})"),
              "data did not match any variant of untagged enum Num at line 1 column 20");
    // Syntax inside the value is still the parser's own.
    EXPECT_EQ(text_error<Search>(R"({"max_results":[1,]})"), "trailing comma at line 1 column 19");
    // From a Value the same custom message comes back with no position appended.
    EXPECT_EQ(value_error<Search>(R"({"pattern":"p","max_results":2.5})"), "fractional value not allowed");
}

TEST(ReadText, NestingStopsAtTheLimit) {
    // 127 nested arrays are the deepest a plain value may go.
    std::string const ok_value = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse(ok_value)) << parse(ok_value).error().text();
    // The 128th opening bracket fails, placed at its own column, 128.
    EXPECT_EQ(parse(std::string(128, '[') + std::string(128, ']')).error().text(),
              "recursion limit exceeded at line 1 column 128");
    // Unclosed input fails the same way, since the depth check fires on the opening bracket before
    // the end of input is reached.
    EXPECT_EQ(parse(std::string(129, '[')).error().text(), "recursion limit exceeded at line 1 column 128");

    // The record's own object counts as one level.
    auto const record_with = [](int levels) {
        // The prefix is 51 bytes, so the brackets occupy columns 52 onward; with the record's
        // object as level one, 126 brackets stay within 127 levels.
        return R"({"text":"t","flag":true,"inner":{"name":"n"},"raw":)" + std::string(levels, '[') +
               std::string(levels, ']') + "}";
    };
    EXPECT_TRUE(read_text<Every>(record_with(126)));
    // 127 brackets make 128 levels counting the object, and the last one sits at column 51 + 127 =
    // 178.
    EXPECT_EQ(text_error<Every>(record_with(127)), "recursion limit exceeded at line 1 column 178");
}

// Syntax errors, through a plain value -------------------------------------------------------------

TEST(ReadText, SyntaxErrorsCarryTheParsersWording) {
    // Reading into a plain Value leaves only syntax to fail, so each case isolates one scanner
    // rule: literals, numbers, escapes, surrogates, control characters, UTF-8, and the separators
    // of lists and objects; the last case shows a leading UTF-8 byte order mark is not accepted.
    ErrorCase const cases[] = {
        {"n", "EOF while parsing a value at line 1 column 1"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulla", "trailing characters at line 1 column 5"},
        {"truz", "expected ident at line 1 column 4"},
        {"faz", "expected ident at line 1 column 3"},
        {"+", "expected value at line 1 column 1"},
        {".0", "expected value at line 1 column 1"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"00", "invalid number at line 1 column 2"},
        {"0x80", "trailing characters at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.a", "invalid number at line 1 column 3"},
        {"1.e1", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ea", "invalid number at line 1 column 3"},
        {"100e777777777777777777777777777", "number out of range at line 1 column 14"},
        {"-100e777777777777777777777777777", "number out of range at line 1 column 15"},
        {"1" + std::string(309, '0'), "number out of range at line 1 column 310"},
        {"\"", "EOF while parsing a string at line 1 column 1"},
        {"\"lol", "EOF while parsing a string at line 1 column 4"},
        {"\"\\", "EOF while parsing a string at line 1 column 2"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"\"\\u00\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u00zz\"", "invalid escape at line 1 column 7"},
        {"\"\\uD83C\\uFFFF\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD83Cx\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD83C\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\n\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\x1F\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xE4\xB8\"", "invalid unicode code point at line 1 column 4"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[ ", "EOF while parsing a list at line 1 column 2"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[]a", "trailing characters at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{ ", "EOF while parsing an object at line 1 column 2"},
        {"{1", "key must be a string at line 1 column 2"},
        {"{,", "key must be a string at line 1 column 2"},
        {"{ \"a\"", "EOF while parsing an object at line 1 column 5"},
        {"{\"a\" 1", "expected `:` at line 1 column 6"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1 1", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{}a", "trailing characters at line 1 column 3"},
        {"{\n  \"foo\":\n \"bar\"", "EOF while parsing an object at line 3 column 6"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    };
    for (auto const& c : cases) EXPECT_EQ(text_error<Value>(c.text), c.error) << c.text;
}

// Strings are decoded sixteen bytes at a time and long ones in steps: every escape form at every
// offset of a block, escapes side by side, and a long text spanning several steps must decode
// exactly, and an error after a long decoded run is still placed at its own byte.
TEST(ReadText, StringsDecodeAtEveryOffsetAndLength) {
    struct Piece {
        std::string_view json;
        std::string_view text;
    };
    // Each escape form paired with the text it decodes to; the last entry is a raw multibyte
    // character that needs no escape.
    Piece const escapes[] = {{R"(\")", "\""},    {R"(\\)", "\\"},          {R"(\/)", "/"}, {R"(\n)", "\n"},
                             {R"(\u00e9)", "é"}, {R"(\ud83d\ude00)", "😀"}, {"中", "中"}};
    for (Piece const& e : escapes) {
        // Lengths up to 40 span more than two 16-byte blocks, and `at` moves the piece through
        // every offset, so each alignment of the escape against a block edge is tried.
        for (std::size_t length = 1; length <= 40; ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string const before(at, 'x');
                std::string const after(length - at - 1, 'y');
                // Read as a plain std::string, so only the string decoder is under test, with no
                // record around it.
                auto const read = read_text<std::string>("\"" + before + std::string(e.json) + after + "\"");
                ASSERT_TRUE(read) << e.json << " at " << at << ": " << read.error().text();
                EXPECT_EQ(*read, before + std::string(e.text) + after) << e.json << " at " << at;
            }
        }
    }

    Piece const pieces[] = {
        {R"(fn main() {\n    println!(\"{}\", x);\n}\n)", "fn main() {\n    println!(\"{}\", x);\n}\n"},
        {R"(路径 \"C:\\dev\" 不存在。)", "路径 \"C:\\dev\" 不存在。"},
        {"plain prose of a sentence or so. ", "plain prose of a sentence or so. "},
        {R"(\t\u001f\/\\\\)", "\t\x1f/\\\\"},
        {R"(\ud83d\ude00é)", "😀é"}};
    std::string json;
    std::string text;
    // Pieces are appended until the JSON side reaches 300,000 bytes, long enough to span several
    // decoding steps.
    for (std::size_t i = 0; json.size() < 300'000; ++i) {
        // `(i * 7 + i / 5) % 5` varies which piece follows which, so escapes and plain runs meet
        // in many combinations rather than one fixed cycle.
        Piece const& p = pieces[(i * 7 + i / 5) % std::size(pieces)];
        json += p.json;
        text += p.text;
    }
    auto const read = read_text<std::string>("\"" + json + "\"");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_TRUE(*read == text) << "the long text reads back differently";
    // A kept key goes through the same decoding, so the long text is also read back as an object
    // key.
    auto const object = parse("{\"" + json + "\":1}");
    ASSERT_TRUE(object) << object.error().text();
    // `contains` looks the decoded key up in the object, so any decoding slip makes the lookup
    // fail.
    EXPECT_TRUE(object->contains(text)) << "the long key reads back differently";

    // Columns count bytes: the opening quote, the text, then the bytes the error takes.
    auto const at_column = [&json](std::string_view message, std::size_t taken) {
        // The column is 1 for the opening quote, plus every byte of the long escaped run, plus the
        // bytes of the faulty tail up to where the error is placed.
        return std::string(message) + " at line 1 column " + std::to_string(1 + json.size() + taken);
    };
    // An unknown escape letter is placed on that letter: taken 2 covers the backslash and the `x`.
    EXPECT_EQ(text_error<Value>("\"" + json + "\\x\""), at_column("invalid escape", 2));
    EXPECT_EQ(text_error<Value>("\"" + json + "\\u12zz\""), at_column("invalid escape", 6));
    // A raw control byte in a kept string is placed on the byte itself, taken 1.
    EXPECT_EQ(text_error<Value>("\"" + json + "\x01\""),
              at_column("control character (\\u0000-\\u001F) found while parsing a string", 1));
    // A byte that is not valid UTF-8 is placed one byte past it, taken 2, matching column 3 for
    // the same byte in the syntax table.
    EXPECT_EQ(text_error<Value>("\"" + json + "\xFF\""), at_column("invalid unicode code point", 2));
    // End of input right after the run places the error on the run's last byte, taken 0.
    EXPECT_EQ(text_error<Value>("\"" + json), at_column("EOF while parsing a string", 0));
    // A lone backslash at the end places the error on the backslash.
    EXPECT_EQ(text_error<Value>("\"" + json + "\\"), at_column("EOF while parsing a string", 1));
}

TEST(ReadText, SkippedValuesAreCheckedForSyntaxOnly) {
    // Skipping checks the form of a value but converts nothing; its placement of a control
    // character is one byte earlier than when a string is kept.
    ErrorCase const cases[] = {
        {R"({"zz":[1,]})", "expected value at line 1 column 10"},
        {R"({"zz":{"a":1,}})", "key must be a string at line 1 column 14"},
        {R"({"zz":[1}})", "expected `,` or `]` at line 1 column 9"},
        {R"({"zz":01})", "invalid number at line 1 column 8"},
        {R"({"zz":1.})", "invalid number at line 1 column 9"},
        {R"({"zz":-})", "invalid number at line 1 column 8"},
        {R"({"zz":"\x"})", "invalid escape at line 1 column 9"},
        {"{\"zz\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {R"({"zz":[)", "EOF while parsing a list at line 1 column 7"},
        {R"({"zz":{"a")", "EOF while parsing an object at line 1 column 10"},
        {R"({"zz":{"a" 1}})", "expected `:` at line 1 column 12"},
        {R"({"zz":nul})", "expected ident at line 1 column 10"},
    };
    // Skipping uses its own wording for some faults: `[1,]` reports "expected value" here where a
    // kept list reports "trailing comma", and `01` fails at its second digit.
    for (auto const& c : cases) EXPECT_EQ(text_error<Every>(c.text), c.error) << c.text;
    // What skipping does not convert cannot be out of range.
    EXPECT_TRUE(read_text<Every>(R"({"zz":1e999,"text":"t","flag":true,"inner":{"name":"n"}})"));
}

TEST(ReadText, NumbersKeepTheirForm) {
    struct NumberCase {
        std::string_view text;
        Value expected;
    };
    // Integers within u64 stay unsigned, negative ones within i64 stay signed, and anything beyond
    // either range, or written with a fraction or exponent, becomes a float; underflow such as
    // 1e-400 reads as 0.0 while overflow is an error.
    NumberCase const cases[] = {
        {"0", Value(std::uint64_t{0})},
        {"18446744073709551615", Value(std::uint64_t{18446744073709551615u})},
        {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
        {"-9223372036854775809", Value(-9223372036854775809.0)},
        {"18446744073709551616", Value(18446744073709551616.0)},
        {"-0", Value(-0.0)},
        {"20.0", Value(20.0)},
        {"2e1", Value(20.0)},
        {"1E-2", Value(0.01)},
        {"123.456e-2", Value(1.23456)},
        {"1e-400", Value(0.0)},
        {"0e99999999999", Value(0.0)},
    };
    for (auto const& c : cases) {
        auto const v = parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().text();
        EXPECT_EQ(v->type(), c.expected.type()) << c.text;
        // Comparing the compact writing as well as the type checks the value as it would be
        // written back out, 20.0 included.
        EXPECT_EQ(write_compact(*v), write_compact(c.expected)) << c.text;
    }
    // Minus zero keeps its sign bit, which == on doubles cannot tell apart from 0.0.
    EXPECT_TRUE(std::signbit(parse("-0")->get<double>()));
}

TEST(ReadText, ObjectsKeepTheLastOfARepeatedKey) {
    // A parsed object keeps the last value of a repeated key even when the kinds differ, here 1
    // and then an object.
    auto const v = parse(R"({"b":1,"a":2,"b":{"c":3}})");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, Value::parse(R"({"a":2,"b":{"c":3}})"));
}

// Reading records from values ----------------------------------------------------------------------

TEST(ReadValue, ReadsTheSameRecordsWithoutPositions) {
    // From a Value, `inner` in array form and the unknown `zz` read as they would from text, and
    // `f32` given as the integer 1 is accepted as a float.
    auto const r = read_value<Every>(
        Value::parse(R"({"text":"t","flag":true,"inner":["n",3],"u8":7,"f32":1,"counts":{"a":1},"raw":[1],"zz":{}})"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->inner.name, "n");
    EXPECT_EQ(r->inner.size, 3u);
    EXPECT_EQ(r->u8, 7);
    EXPECT_EQ(r->f32, 1.0f);
    EXPECT_EQ(r->limit, 8u);
    EXPECT_EQ(r->raw, Value::parse("[1]"));

    // Wrong kinds fail at once, so `{"text":"t","u64":-1}` reports u64 before the missing `flag`
    // and `inner` are ever checked.
    ErrorCase const cases[] = {
        {"{}", "missing field `text`"},
        {R"({"text":5})", "invalid type: integer `5`, expected a string"},
        {R"({"text":"t","flag":null})", "invalid type: null, expected a boolean"},
        {R"({"text":"t","u64":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"text":"t","u64":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"text":"t","i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"text":"t","tags":{}})", "invalid type: map, expected a sequence"},
        {R"({"text":"t","tags":[[]]})", "invalid type: sequence, expected a string"},
        {R"({"text":"t","flag":true,"inner":{}})", "missing field `name`"},
        {"5", "invalid type: integer `5`, expected struct Every"},
        {R"("a\nb")", "invalid type: string \"a\\nb\", expected struct Every"},
    };
    for (auto const& c : cases) EXPECT_EQ(value_error<Every>(c.text), c.error) << c.text;
}

TEST(ReadValue, ArrayFormCountsElements) {
    auto const one = read_value<Command>(Value::parse(R"(["ls"])"));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->timeout, std::nullopt);
    // The length error from a Value has the text wording and no position.
    EXPECT_EQ(value_error<Command>("[]"), "invalid length 0, expected struct Args with 2 elements");
    // An extra element in a Value reports the total number given, 3, while text stops at the extra
    // element as trailing characters.
    EXPECT_EQ(value_error<Command>(R"(["ls",1,2])"), "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(value_error<Command>("null"), "invalid type: null, expected struct Args");
    EXPECT_EQ(value_error<Approval>("[]"), "invalid length 0, expected struct ApprovalRequest with 3 elements");
}

TEST(ReadRecord, WithoutFieldsTakesAnyObjectAndOnlyAnEmptyArray) {
    // Members of any kind, nested containers included, are skipped by a record without fields.
    EXPECT_TRUE(read_text<Nothing>(R"({"listChanged":true,"x":[{}]})"));
    EXPECT_TRUE(read_text<Nothing>("[]"));
    // The first element is already one too many, so text fails at it, column 2.
    EXPECT_EQ(text_error<Nothing>("[1]"), "trailing characters at line 1 column 2");
    // From a Value the fieldless record also takes any object.
    EXPECT_TRUE(read_value<Nothing>(Value::parse(R"({"listChanged":true})")));
    EXPECT_EQ(value_error<Nothing>("[1]"), "invalid length 1, expected fewer elements in array");
    // A value that is neither object nor array fails with the record's name.
    EXPECT_EQ(value_error<Nothing>("null"), "invalid type: null, expected struct ToolsCapability");
}

TEST(ReadValue, SecondSpellingBesideTheKeyIsADuplicate) {
    // From a Value, both spellings present also fail as a duplicate under the main key.
    EXPECT_EQ(value_error<Open>(R"({"file_path":"a","path":"b"})"), "duplicate field `file_path`");
    auto const r = read_value<Open>(Value::parse(R"({"path":"b"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->file_path, "b");
}

TEST(ReadValue, ListsAndValuesAtTheTop) {
    // A list at the top level gets the same type message as a list field.
    EXPECT_EQ(read_value<std::vector<Inner>>(Value(5)).error().text(),
              "invalid type: integer `5`, expected a sequence");
    // Elements of a top-level list may be objects or arrays, just like list fields.
    auto const list = read_value<std::vector<Inner>>(Value::parse(R"([{"name":"a"},["b",1]])"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].size, 1u);
    EXPECT_EQ(read_value<std::vector<Inner>>(Value::parse(R"([{"name":"a"},{}])")).error().text(),
              "missing field `name`");
}

// Messages ----------------------------------------------------------------------------------------

TEST(Messages, FoundTextsDescribeTheValue) {
    // `found_value` renders the offending value for "invalid type" and "invalid value" messages:
    // containers by kind name, scalars in backticks, floats always with a fraction or an exponent.
    EXPECT_EQ(found_value(Value()), "null");
    EXPECT_EQ(found_value(Value(true)), "boolean `true`");
    EXPECT_EQ(found_value(Value(false)), "boolean `false`");
    EXPECT_EQ(found_value(Value(std::uint64_t{18446744073709551615u})), "integer `18446744073709551615`");
    EXPECT_EQ(found_value(Value(-3)), "integer `-3`");
    EXPECT_EQ(found_value(Value(30.0)), "floating point `30.0`");
    EXPECT_EQ(found_value(Value(1e20)), "floating point `1e20`");
    EXPECT_EQ(found_value(Value::array()), "sequence");
    EXPECT_EQ(found_value(Value::object()), "map");
    EXPECT_EQ(found_string("a\n\"\\\t\r"s + '\0' + "\x01\x7F é中😀 x\u200By\u0301\u00A0\u3000'"),
              "string \"a\\n\\\"\\\\\\t\\r\\0\\u{1}\\u{7f} é中😀 x\\u{200b}y\\u{301}\\u{a0}\\u{3000}'\"");
}

TEST(Messages, UnknownVariantListsTheNames) {
    // Three or more names are listed after "one of", separated by commas.
    EXPECT_EQ(unknown_variant("Single", {"single", "multiple", "text"}),
              "unknown variant `Single`, expected one of `single`, `multiple`, `text`");
    // Two names are joined with "or".
    EXPECT_EQ(unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
    // An empty list of names gets its own wording instead of an empty list.
    EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
}

} // namespace
} // namespace korvane::json
