#include "desktop/forms/provider_records.hpp"

#include "desktop/forms/command_args.hpp"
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

TEST(ProvidersConfig, FixtureRoundTripsByteForByte) {
    std::string const text = fixture("providers.json");
    auto config = json_forms::read<ProvidersConfigDto>(text);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(json_forms::write_pretty(*config), text);
    ASSERT_EQ(config->providers.size(), 2u);
    EXPECT_TRUE(config->providers.at("local").disabled);
    EXPECT_EQ(config->providers.at("deepseek").models[1].supports_images, false);
    auto const from_value = json_forms::read_value<ProvidersConfigDto>(json::Value::parse(text));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, *config);
}

TEST(ProviderDto, ReadCases) {
    struct Case {
        std::string text;
        std::string result;
    };
    std::vector<Case> const cases = {
        // Only the required keys: the rest absent, "disabled" false, no models; written back with
        // "models" alone beside them.
        {R"({"type":"openai","model":"m"})", R"({"type":"openai","model":"m","models":[]})"},
        {R"({"models":[],"model":"m","type":"openai","disabled":false,"context_window":null,"order":null})",
         R"({"type":"openai","model":"m","models":[]})"},
        // "disabled" true stands after the last present key before "context_window".
        {R"({"type":"t","model":"m","disabled":true,"api_key":"k"})",
         R"({"type":"t","model":"m","api_key":"k","disabled":true,"models":[]})"},
        {R"({"type":"t","model":"m","base_url":"u","disabled":true,"context_window":4096})",
         R"({"type":"t","model":"m","base_url":"u","disabled":true,"context_window":4096,"models":[]})"},
        {R"({"type":"t","model":"m","context_window":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 43"},
        {R"({"type":"t","model":"m","context_window":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 51"},
        {R"({"type":"t"})", "missing field `model` at line 1 column 12"},
        {R"({"type":"t","model":"m","models":[{"context_window":1}]})", "missing field `model` at line 1 column 54"},
        {R"({"type":"t","model":"m","disabled":null})", "invalid type: null, expected a boolean at line 1 column 39"},
        {R"({"type":"t","model":"m","Type":"x","displayName":"d"})", R"({"type":"t","model":"m","models":[]})"},
        {R"({"type":"t","model":"m","type":"u"})", "duplicate field `type` at line 1 column 30"},
        {"[]", "invalid length 0, expected struct ProviderDto with 11 elements at line 1 column 2"},
    };
    for (auto const& c : cases) EXPECT_EQ(reread<ProviderDto>(c.text), c.result) << c.text;
}

TEST(ProvidersConfig, ReadCases) {
    struct Case {
        std::string text;
        std::string result;
    };
    std::vector<Case> const cases = {
        {"{}", R"({"default_provider":"","providers":{}})"},
        // A name given twice keeps its later entry.
        {R"({"providers":{"a":{"type":"x","model":"1"},"a":{"type":"y","model":"2"}}})",
         R"({"default_provider":"","providers":{"a":{"type":"y","model":"2","models":[]}}})"},
        {R"({"providers":{"a":{"model":"1"}}})", "missing field `type` at line 1 column 31"},
        {R"({"providers":[]})", "invalid type: sequence, expected a map at line 1 column 13"},
        {"5", "invalid type: integer `5`, expected struct ProvidersConfigDto at line 1 column 1"},
    };
    for (auto const& c : cases) EXPECT_EQ(reread<ProvidersConfigDto>(c.text), c.result) << c.text;

    // Two providers written in either order read back alike.
    auto const ab = json_forms::read<ProvidersConfigDto>(
        R"({"providers":{"a":{"type":"x","model":"1"},"b":{"type":"y","model":"2","order":3}}})");
    auto const ba = json_forms::read<ProvidersConfigDto>(
        R"({"providers":{"b":{"type":"y","model":"2","order":3},"a":{"type":"x","model":"1"}}})");
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(*ab, *ba);

    // As a command argument, failures carry the command's wording.
    command_args::CommandArgs const args = json::Value::parse(R"({"config":{"providers":{"a":{"type":"x"}}}})");
    auto const arg = command_args::decode_arg<ProvidersConfigDto>(args, "providers_save", "config");
    ASSERT_FALSE(arg);
    EXPECT_EQ(arg.error().get<std::string>(),
              "invalid args `config` for command `providers_save`: missing field `model`");
    command_args::CommandArgs const dto = json::Value::parse(R"({"dto":{"type":"x","model":"m","order":1.5}})");
    auto const test_arg = command_args::decode_arg<ProviderDto>(dto, "provider_test", "dto");
    ASSERT_FALSE(test_arg);
    EXPECT_EQ(test_arg.error().get<std::string>(),
              "invalid args `dto` for command `provider_test`: invalid type: floating point `1.5`, expected u32");
}

TEST(ProvidersConfig, ListingOrder) {
    struct Case {
        std::vector<std::pair<std::string, std::optional<std::uint32_t>>> providers;
        std::vector<std::string> listed;
    };
    std::vector<Case> const cases = {
        {{{"c", 1}, {"a", std::nullopt}, {"b", 1}}, {"b", "c", "a"}},
        {{{"z", std::nullopt}, {"y", 4294967295u}}, {"y", "z"}},
        {{{"ab", 2}, {"a", 2}, {"Z", 2}}, {"Z", "a", "ab"}},
        {{{"é", 0}, {"f", 0}}, {"f", "é"}},
        {{}, {}},
    };
    for (auto const& c : cases) {
        ProvidersConfigDto config;
        for (auto const& [name, order] : c.providers) config.providers[name].order = order;
        EXPECT_EQ(sorted_provider_names(config), c.listed);
    }
}

TEST(ProvidersConfig, KeysAreMaskedForThePage) {
    struct Case {
        std::optional<std::string> key;
        std::optional<std::string> shown;
        bool keeps_stored;
    };
    std::vector<Case> const cases = {
        {"sk-1234567890abcdef", "sk-1••••••••cdef", false},
        {"  sk-1234567890abcdef\n", "sk-1••••••••cdef", false},
        {"123456789012", "••••••••", false},
        {"1234567890123", "1234••••••••0123", false},
        {"一二三四五六七八九十百千万", "一二三四••••••••十百千万", false},
        {"", "••••••••", true},
        {"   ", "••••••••", true},
        {std::nullopt, std::nullopt, true},
        {"sk-1••••••••cdef", "sk-1••••••••cdef", true},
    };
    for (auto const& c : cases) {
        ProvidersConfigDto config;
        config.providers["p"].api_key = c.key;
        ProvidersConfigDto const shown = masked_for_reply(config);
        EXPECT_EQ(shown.providers.at("p").api_key, c.shown) << c.key.value_or("(none)");
        EXPECT_EQ(api_key_is_masked(c.key), c.keeps_stored) << c.key.value_or("(none)");
    }
}

TEST(ProviderReplies, WrittenFormsMatchPython) {
    ProviderPreset deepseek;
    deepseek.id = "deepseek";
    deepseek.label = "DeepSeek";
    deepseek.protocol = "openai";
    deepseek.base_url = "https://api.deepseek.com/v1";
    deepseek.auth = "api_key";
    deepseek.placeholder_model = "deepseek-chat";
    deepseek.model_source = "discovery_api";
    deepseek.hot = true;
    deepseek.order = 7;
    ProviderPreset ollama;
    ollama.id = "ollama";
    ollama.label = "Ollama";
    ollama.protocol = "ollama";
    ollama.auth = "none";
    ollama.model_source = "discovery_api";
    std::vector<ProviderPreset> const presets = preset_reply({deepseek, ollama});
    ASSERT_EQ(presets.size(), 3u);
    for (std::uint32_t i = 0; i < presets.size(); ++i) EXPECT_EQ(presets[i].order, i);

    ModelListEntry entry;
    entry.id = "m";
    entry.display_name = "M";
    entry.context_len = 128000;
    entry.modalities = {"text"};
    entry.control_parameters = EffortConfig{{"low"}};
    ModelCatalogEntry catalog;
    catalog.id = "glm-4.6";
    catalog.tags = {"reasoning", "工具"};
    catalog.context_len = 200000;

    std::vector<std::string> const texts = {
        json_forms::write_compact(presets),
        json_forms::write_compact(ProviderTestResult{true, 200, "已连接", {entry}}),
        json_forms::write_compact(ProviderTestResult{false, std::nullopt, "无法连接：timeout", {}}),
        json_forms::write_compact(catalog),
    };
    EXPECT_EQ(texts[0].substr(0, texts[0].find('}') + 1),
              R"([{"id":"custom","label":"Custom 自定义","protocol":"openai","base_url":null,"auth":"api_key",)"
              R"("placeholder_model":null,"model_source":"manual","hot":false,"order":0,"protocol_editable":true})");
    EXPECT_EQ(texts[2], R"({"ok":false,"status":null,"message":"无法连接：timeout","models":[]})");
    EXPECT_EQ(texts[3], R"({"id":"glm-4.6","name":null,"desc":null,"publish_time":null,"tags":["reasoning","工具"],)"
                        R"("context_len":200000,"max_tokens":null,"vendor":null,"icon":null})");
    auto const python = testing::python_json_forms(texts);
    ASSERT_EQ(python.size(), texts.size()) << "python3 did not answer";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i], python[i].compact);
        EXPECT_EQ(json::pretty_text(texts[i]), python[i].pretty);
    }
}

} // namespace
} // namespace korvane::forms
