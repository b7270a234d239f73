/*
 * Tests that the token-service records read and write exactly the expected text. A fixture file
 * must survive a QuillfenState read and pretty write byte for byte. Table cases compare each read
 * against either the compact text written back or the exact read error with its line and column.
 * Further cases check that defaults fill in, that unknown slot keys are dropped on writing, and
 * that staleness boundaries hold. The written views are also compared with the forms a Python
 * helper produces.
 */
#include "desktop/forms/token_service_records.hpp"

#include "desktop/forms/json_forms.hpp"
#include "desktop/forms/records_test_support.hpp"
#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvane::forms {
namespace {

// The compact keys of an all-default Binding in record order, without braces, so tests can splice
// it into an enclosing object and patch single keys with find and replace.
std::string const kEmptyBinding =
    R"("api_key":null,"enabled_models":[],"disabled_models":[],"sign_key":null,"model_meta":{},)"
    R"("context_overrides":{},"model_prefs":{},"key_billing":null,"new_models":[],"models_synced_at":null,)"
    R"("models_key_fp":null)";

TEST(QuillfenState, FixtureRoundTripsByteForByte) {
    std::string const text = fixture("quillfen.json");
    auto state = json_forms::read<QuillfenState>(text);
    ASSERT_TRUE(state) << state.error();
    // Pretty writing must reproduce the fixture exactly, including key order, indentation and
    // non-ASCII text such as the team's key name.
    EXPECT_EQ(json_forms::write_pretty(*state), text);
    EXPECT_EQ(state->free.models_synced_at, 1'700'000'000); // seconds: November 2023
    EXPECT_EQ(state->team.key_name, "团队密钥");
    ASSERT_EQ(state->pros.size(), 1u);
    EXPECT_EQ(state->pros[0].binding.api_key, "plain-key-from-an-older-save");
    // The same text read as the file's general form.
    auto raw = json_forms::read<RawStore>(text);
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(raw->free, state->free);
    EXPECT_EQ(raw->pros, state->pros);
    EXPECT_FALSE(raw->pro);
}

TEST(RawStore, ReadCases) {
    struct Case {
        std::string text;
        std::string result;
    };
    // An empty input shows each defaulted key. The error cases pin the messages for wrong types,
    // duplicate keys, out-of-range u32 values, missing required fields and trailing text.
    std::vector<Case> const cases = {
        {"{}", R"({"free":null,"pro":null,"pros":null,"team":null,"api_key":null,"enabled_models":[],)"
               R"("disabled_models":[],"model":null,"source":null})"},
        // The earlier flat layout reads as it is; the loader converts it.
        {R"({"api_key":"k","enabled_models":["a"],"disabled_models":["a"],"model":"a","source":"coding_plan"})",
         R"({"free":null,"pro":null,"pros":null,"team":null,"api_key":"k","enabled_models":["a"],)"
         R"("disabled_models":["a"],"model":"a","source":"coding_plan"})"},
        {R"({"enabled_models":null})", "invalid type: null, expected a sequence at line 1 column 22"},
        {R"({"free":{},"free":{}})", "duplicate field `free` at line 1 column 17"},
        {R"({"pros":[["p","label"]]})", "invalid type: sequence, expected struct SlotBinding at line 1 column 9"},
        {R"({"pros":[{"id":"p"}]})", "missing field `label` at line 1 column 19"},
        {R"({"team":[]})", "invalid type: sequence, expected struct TeamBinding at line 1 column 8"},
        {R"({"free":{"context_overrides":{"m":-1}}})", "invalid value: integer `-1`, expected u32 at line 1 column 36"},
        {R"({"free":{"context_overrides":{"m":1.5}}})",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 37"},
        {R"({"free":{"context_overrides":{"m":4294967296}}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
        {R"({"free":{"key_billing":{"system_managed":true,"team":false,"coding_plan":false,"token_plan":false}}})",
         "missing field `balance` at line 1 column 98"},
        {R"({"free":{"key_billing":[true,false]}})",
         "invalid length 2, expected struct KeyBilling with 5 elements at line 1 column 35"},
        {R"({"free":{"sign_key":["id"]}})",
         "invalid length 1, expected struct QuillfenSignKey with 3 elements at line 1 column 26"},
        {R"({"free":{"sign_key":{"key_id":"i"}}})", "missing field `sign_key` at line 1 column 34"},
        {R"({"free":{"models_synced_at":"1700000000"}})",
         "invalid type: string \"1700000000\", expected i64 at line 1 column 40"},
        {"{} {", "trailing characters at line 1 column 4"},
    };
    // The case's text is printed on failure so the failing input is easy to find.
    for (auto const& c : cases) EXPECT_EQ(reread<RawStore>(c.text), c.result) << c.text;
}

TEST(Binding, ReadCases) {
    struct Case {
        std::string text;
        std::string result;
    };
    // The literal lengths 22 and 15 are the lengths of "context_overrides":{} and "model_meta":{},
    // so the replace swaps out exactly that key. The meta read through the six-key write form
    // shows the flag coming back false.
    std::vector<Case> const cases = {
        {"{}", "{" + kEmptyBinding + "}"},
        {"[]", "{" + kEmptyBinding + "}"},
        // An entry key given twice keeps its last value.
        {R"({"context_overrides":{"m":1000,"m":2000}})",
         "{" +
             std::string(kEmptyBinding)
                 .replace(kEmptyBinding.find(R"("context_overrides":{})"), 22, R"("context_overrides":{"m":2000})") +
             "}"},
        // The flag is written but not read: a stored true comes back false; a model given as an
        // array of one text is its display name.
        {R"({"model_meta":{"a":{"context_len_from_server":true,"context_len":5},"b":["B"]}})",
         "{" +
             std::string(kEmptyBinding)
                 .replace(kEmptyBinding.find(R"("model_meta":{})"), 15,
                          R"("model_meta":{"a":{"display_name":null,"context_len":5,"modalities":[],)"
                          R"("model_type":null,"control_parameters":null,"context_len_from_server":false},)"
                          R"("b":{"display_name":"B","context_len":null,"modalities":[],"model_type":null,)"
                          R"("control_parameters":null,"context_len_from_server":false}})") +
             "}"},
        {R"({"model_meta":{"a":{"context_len_from_server":1,"context_len_from_server":2}}})",
         "{" +
             std::string(kEmptyBinding)
                 .replace(kEmptyBinding.find(R"("model_meta":{})"), 15,
                          R"("model_meta":{"a":{"display_name":null,"context_len":null,"modalities":[],)"
                          R"("model_type":null,"control_parameters":null,"context_len_from_server":false}})") +
             "}"},
        {R"({"model_meta":{"a":{"control_parameters":{"reasoning_effort":null}}}})",
         "invalid type: null, expected a sequence at line 1 column 65"},
    };
    for (auto const& c : cases) EXPECT_EQ(reread<Binding>(c.text), c.result) << c.text;
}

TEST(QuillfenState, WritesTheThreeKeysWhateverWasRead) {
    // A slot with keys neither it nor the binding knows reads and loses them; an empty state is
    // written with every binding key.
    auto const state =
        json_forms::read<QuillfenState>(R"({"pros":[{"label":"L","x":{"deep":[1]},"api_key":"k","id":"p"}]})");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(json_forms::write_compact(*state),
              R"({"free":{)" + kEmptyBinding + R"(},"pros":[{"id":"p","label":"L",)" +
                  std::string(kEmptyBinding).replace(0, 14, R"("api_key":"k")") +
                  R"(}],"team":{"owner_account_id":null,"team_id":null,"key_id":null,"key_name":null,)" +
                  kEmptyBinding + "}}");
    // The pretty form of an empty state must equal the Python helper's pretty rendering of the
    // same compact text.
    EXPECT_EQ(json_forms::write_pretty(QuillfenState{}),
              testing::python_json_forms({json_forms::write_compact(QuillfenState{})})[0].pretty);
}

TEST(StaleModels, SixHoursAndABoundKey) {
    std::int64_t const now = 1'700'000'000;
    struct Case {
        std::optional<std::string> key;
        std::optional<std::int64_t> synced;
        bool stale;
    };
    // Unbound keys are never stale. Exactly 21'600 seconds old is still fresh, one more second is
    // stale, a future time is fresh, and INT64_MIN exercises the wide difference.
    std::vector<Case> const cases = {
        {std::nullopt, std::nullopt, false},
        {std::nullopt, now - 100'000, false},
        {"k", std::nullopt, true},
        {"k", now - 21'600, false},
        {"k", now - 21'601, true},
        {"k", now + 5, false},
        {"k", std::numeric_limits<std::int64_t>::min(), true},
    };
    QuillfenState state;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Binding b;
        b.api_key = cases[i].key;
        b.models_synced_at = cases[i].synced;
        EXPECT_EQ(models_stale(b, now), cases[i].stale) << i;
        // Each case becomes slot "slot<i>", so the expected pros list names the stale cases at
        // indices 2, 4 and 6.
        state.pros.push_back(SlotBinding{"slot" + std::to_string(i), "", b});
    }
    // The team gets a key but no sync time, so it is stale, while the free binding has no key and
    // is not.
    state.team.binding.api_key = "t";
    EXPECT_EQ(json_forms::write_compact(stale_models(state, now)),
              R"({"free":false,"team":true,"pros":["slot2","slot4","slot6"]})");
    // Even at the largest now, a binding with no key is never stale.
    EXPECT_TRUE(models_stale(state.free, std::numeric_limits<std::int64_t>::max()) == false);
}

TEST(TokenServiceViews, WrittenFormsMatchPython) {
    StoredModelMeta meta;
    meta.display_name = "GLM";
    meta.context_len = 200000;
    // The flag is set to check that writing includes it, unlike reading.
    meta.context_len_from_server = true;
    SlotStatusView bound;
    bound.bound = true;
    bound.key_mask = "sk-***abcd";
    bound.enabled_models = {"glm"};
    bound.models_meta["glm"] = meta;
    bound.key_billing = KeyBilling{true, false, false, false, true};
    QuillfenStatusView view;
    view.free = bound;
    view.bound = true;
    view.pros.push_back(ProSlotStatusView{"pro", "个人", bound});
    ModelListReply reply{
        true, 200, {ModelListEntry{"glm", "GLM", std::nullopt, {}, "chat", EffortConfig{}}}, "已验证 · 共 1 个模型"};
    std::vector<std::string> const texts = {
        json_forms::write_compact(view),
        json_forms::write_compact(reply),
        json_forms::write_compact(ModelListReply{false, std::nullopt, {}, "API Key 不能为空"}),
    };
    std::string const unbound = R"({"bound":false,"key_mask":null,"enabled_models":[],"disabled_models":[],)"
                                R"("models_meta":{},"key_billing":null,"new_models":[]})";
    // view.pro and view.team are never set, so both are written as unbound views before "bound"
    // and the pros list.
    EXPECT_NE(texts[0].find(R"("pro":)" + unbound + R"(,"team":)" + unbound + R"(,"bound":true,"pros":[{"id":"pro")"),
              std::string::npos)
        << texts[0];
    EXPECT_NE(texts[0].find(R"("key_billing":{"system_managed":true,"team":false,"coding_plan":false,)"
                            R"("token_plan":false,"balance":true})"),
              std::string::npos);
    EXPECT_NE(texts[0].find(R"("context_len_from_server":true)"), std::string::npos);
    // An empty EffortConfig is written as an object holding an empty list, and the absent
    // context_len is written as null.
    EXPECT_EQ(texts[1], R"({"ok":true,"status":200,"models":[{"id":"glm","display_name":"GLM","context_len":null,)"
                        R"("modalities":[],"model_type":"chat","control_parameters":{"reasoning_effort":[]}}],)"
                        R"("message":"已验证 · 共 1 个模型"})");
    auto const python = testing::python_json_forms(texts);
    // A size mismatch means the helper returned nothing, so the per-text comparison is skipped
    // rather than indexing past the end.
    ASSERT_EQ(python.size(), texts.size()) << "python3 did not answer";
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], python[i].compact);
}

} // namespace
} // namespace korvane::forms
