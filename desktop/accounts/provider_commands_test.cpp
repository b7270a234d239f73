// The provider commands as the settings panel calls them: command names and JSON arguments through
// the real dispatcher, over "providers.json" in a temporary home, and the provider check against a
// scripted HTTP server on 127.0.0.1.
#include "desktop/accounts/provider_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/io/atomic_file.hpp"
#include "desktop/accounts/provider_check.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace korvane::provider_commands {
namespace {

// Long enough that the mask keeps its first and last four characters: the page is expected to see
// "sk-a••••••••wxyz" for it.
constexpr char const* kLongKey = "sk-abcdefghijklmnopqrstuvwxyz"; // 29 characters
// Short enough that the page is expected to see only eight mask characters, with nothing of the
// key itself.
constexpr char const* kShortKey = "sk-0123456";                   // 10 characters

// Each test gets a fresh temporary home, a credentials store opened on a key file inside it, and a
// dispatcher with the provider bodies registered over that home's "providers.json".
class ProviderCommands : public ::testing::Test {
protected:
    void SetUp() override {
        secrets::SecretStoreOptions options;
        options.key_file = home.path() / "credentials.key";
        options.report = [](std::string_view) {};
        auto opened = secrets::SecretStore::open(options);
        // A store that fails to open ends SetUp here, and gtest then skips the test body.
        ASSERT_TRUE(opened) << opened.error().message;
        store.emplace(std::move(*opened));
        // The file keeps a raw pointer into `store`, so the optional must hold its value, and must
        // not be reset or re-emplaced, for as long as the dispatcher can run a body.
        file = {providers::providers_json_path(home.path()), &*store};
        // Registration comes last because the bodies are registered over `file`, which needs the
        // open store first.
        register_bodies(dispatcher, runtime, file);
    }

    // "ok:<JSON>" or "error:<error text>".
    std::string call(std::string name, std::string const& args_json) {
        // The promise sits behind a shared_ptr so that the reply callback, a lambda capturing it,
        // stays copyable although std::promise is move-only, and the promise lives as long as any
        // copy of that callback.
        auto answer = std::make_shared<std::promise<commands::Reply>>();
        auto future = answer->get_future();
        commands::CommandCall call{
            std::move(name),
            json::CommandArgs(json::Value::parse(args_json)),
            {},
            commands::ReplyHandle("", [answer](commands::Reply reply) { answer->set_value(std::move(reply)); })};
        dispatcher.dispatch(std::move(call));
        // Blocks until the body answers, which may happen on one of the runtime's threads.
        commands::Reply const reply = future.get();
        // An error reply carries its text as a JSON string, which is unwrapped here so the tests
        // compare plain text.
        if (!reply.ok) return "error:" + json::Value::parse(reply.json).get<std::string>();
        return "ok:" + reply.json;
    }
    json::Value value(std::string name, json::Value const& args) {
        std::string const reply = call(name, args.dump());
        EXPECT_TRUE(reply.starts_with("ok:")) << name << " " << args.dump() << " -> " << reply;
        // A refused call yields a null value after the failure is recorded, so the test goes on
        // and reports the later mismatches too.
        return reply.starts_with("ok:") ? json::Value::parse(reply.substr(3)) : json::Value();
    }
    // A file that does not exist reads as empty text.
    std::string file_text() const { return io::read_file(file.path).value_or(""); }

    // Builds an "openai" provider whose current model is the first listed one, or empty when no
    // models are listed; a null `key` leaves out the api_key field altogether.
    static json::Value provider(std::string const& base_url, json::Value key, std::vector<std::string> const& models) {
        json::Value list = json::Value::array();
        for (auto const& m : models) list.push_back({{"model", m}});
        json::Value p = {{"type", "openai"},
                         {"model", models.empty() ? "" : models.front()},
                         {"base_url", base_url},
                         {"models", list}};
        if (!key.is_null()) p["api_key"] = key;
        return p;
    }
    // Two providers: "a" with a long key, "b" with a short one, "a" the default.
    void save_two() {
        json::Value config = {{"default_provider", "a"},
                              {"providers",
                               {{"a", provider("https://a.example/v1", kLongKey, {"m1", "m2"})},
                                {"b", provider("https://b.example/v1", kShortKey, {"m3"})}}}};
        // An ASSERT in a helper only leaves the helper, so the calling test still runs after a
        // failed save.
        ASSERT_EQ(call("providers_save", json::Value{{"config", config}}.dump()), "ok:null");
    }

    testing::TempHome home;
    // Optional because the store only exists once SetUp has opened it; it is declared before the
    // dispatcher, so it is destroyed after it, as the registration requires.
    std::optional<secrets::SecretStore> store;
    providers::ProvidersFile file;
    async::Runtime runtime{async::RuntimeOptions{2}};
    commands::ManagedStates states;
    // The dispatcher is built over the runtime and `states`, so both are declared, and therefore
    // built, before it and destroyed after it.
    commands::Dispatcher dispatcher{runtime, states};
};

// Stderr is captured over the whole exchange, with saves, reads and reveals included, to show that
// no key text reaches a log.
TEST_F(ProviderCommands, KeysReachThePageMaskedAndAMaskedKeySentBackKeepsTheStoredOne) {
    ::testing::internal::CaptureStderr();
    save_two();
    json::Value shown = value("providers_get", json::Value::object());
    EXPECT_EQ(shown["providers"]["a"]["api_key"], "sk-a••••••••wxyz");
    EXPECT_EQ(shown["providers"]["b"]["api_key"], "••••••••");
    EXPECT_EQ(shown["default_provider"], "a");
    EXPECT_EQ(file_text().find(kLongKey), std::string::npos) << "sealed at rest";

    // The page sends back what it was shown: the stored keys stay.
    ASSERT_EQ(call("providers_save", json::Value{{"config", shown}}.dump()), "ok:null");
    EXPECT_EQ(value("provider_reveal_key", {{"name", "a"}}), kLongKey);
    EXPECT_EQ(value("provider_reveal_key", {{"name", "b"}}), kShortKey);
    // An empty key keeps the stored one too; a new key replaces it; a provider left out is gone.
    shown["providers"]["a"]["api_key"] = "  ";
    shown["providers"]["b"]["api_key"] = "sk-new-key";
    ASSERT_EQ(call("providers_save", json::Value{{"config", shown}}.dump()), "ok:null");
    EXPECT_EQ(value("provider_reveal_key", {{"name", "a"}}), kLongKey);
    EXPECT_EQ(value("provider_reveal_key", {{"name", "b"}}), "sk-new-key");
    // Saving a config without "b" removes it, together with its stored key.
    shown["providers"].erase("b");
    ASSERT_EQ(call("providers_save", json::Value{{"config", shown}}.dump()), "ok:null");
    // Revealing a removed or never-known provider is not an error: the reply is a JSON null.
    EXPECT_EQ(call("provider_reveal_key", R"({"name":"b"})"), "ok:null");
    EXPECT_EQ(call("provider_reveal_key", R"({"name":"nobody"})"), "ok:null");
    std::string const log = ::testing::internal::GetCapturedStderr();
    // Looks for the shared prefix rather than for each key, so any key in the log, old or new,
    // fails the test.
    EXPECT_EQ(log.find("sk-"), std::string::npos) << log;
}

// Each refusal is checked against the exact reply and against the file text saved before, so a
// refused edit must leave the file byte for byte as it was.
TEST_F(ProviderCommands, EditsAndTheirRefusals) {
    save_two();
    std::string const before = file_text();
    struct Case {
        std::string name;
        std::string args;
        std::string reply;
    };
    // In order: an unknown name for the default and for the switch, a provider listing one model
    // twice (named in the message by its display_name), a provider with no models (named by its
    // id), a config that is an array, a switch without `disabled`, and ids given as a string; the
    // last three are refused while the arguments are decoded.
    std::vector<Case> const refused = {
        {"providers_set_default", R"({"name":"zz"})", "error:provider 不存在：zz"},
        {"providers_set_disabled", R"({"name":"zz","disabled":true})", "error:provider 不存在：zz"},
        {"providers_save",
         R"({"config":{"default_provider":"","providers":{"p":{"type":"openai","model":"x","display_name":"网关","models":[{"model":"x"},{"model":"x"}]}}}})",
         "error:模型服务「网关」里的模型「x」重复"},
        {"providers_save",
         R"({"config":{"default_provider":"","providers":{"p":{"type":"openai","model":"","models":[]}}}})",
         "error:模型服务「p」至少要保留一个模型"},
        {"providers_save", R"({"config":[]})",
         "error:invalid args `config` for command `providers_save`: invalid type: sequence, expected struct "
         "ProvidersConfigDto"},
        {"providers_set_disabled", R"({"name":"a"})",
         "error:invalid args `disabled` for command `providers_set_disabled`: command providers_set_disabled "
         "missing required key disabled"},
        {"providers_reorder", R"({"ids":"a"})",
         "error:invalid args `ids` for command `providers_reorder`: invalid type: string \"a\", expected a "
         "sequence"},
    };
    for (Case const& c : refused) {
        EXPECT_EQ(call(c.name, c.args), c.reply) << c.name << " " << c.args;
        EXPECT_EQ(file_text(), before) << "a refusal writes nothing: " << c.name;
    }
    // Only the prefix is pinned for a field of the wrong type; the rest of the text comes from the
    // decoder.
    std::string const field_error = call("providers_save", R"({"config":{"providers":{"p":{"type":7}}}})");
    EXPECT_TRUE(field_error.starts_with("error:invalid args `config` for command `providers_save`: ")) << field_error;

    // An unknown id is passed over rather than refused, yet it still takes its slot: "b" gets
    // order 0 and "a" gets order 2, as the reads below expect.
    EXPECT_EQ(call("providers_reorder", R"({"ids":["b","x","a"]})"), "ok:null");
    EXPECT_EQ(call("providers_set_disabled", R"({"name":"b","disabled":true})"), "ok:null");
    // An empty name clears the default and is accepted, unlike an unknown one.
    EXPECT_EQ(call("providers_set_default", R"({"name":""})"), "ok:null");
    json::Value const shown = value("providers_get", json::Value::object());
    EXPECT_EQ(shown["providers"]["b"]["order"], 0);
    EXPECT_EQ(shown["providers"]["a"]["order"], 2);
    EXPECT_EQ(shown["providers"]["b"]["disabled"], true);
    // An enabled provider carries no `disabled` key at all, rather than false.
    EXPECT_FALSE(shown["providers"]["a"].contains("disabled"));
    EXPECT_EQ(shown["default_provider"], "");

    // A stored file that already breaks a save rule is not rewritten by a switch.
    std::ofstream(file.path)
        << R"({"default_provider":"","providers":{"d":{"type":"openai","model":"m","models":[{"model":"m"},{"model":"m"}]}}})";
    std::string const broken = file_text();
    EXPECT_EQ(call("providers_set_disabled", R"({"name":"d","disabled":true})"),
              "error:模型服务「d」里的模型「m」重复");
    EXPECT_EQ(file_text(), broken);
}

// Besides the order checked below, each row's `order` equals its index, only "ollama" needs no
// key, and only the first row, "custom", has an editable protocol.
TEST_F(ProviderCommands, PresetListPutsCustomFirstAndSortsVendorsByLabel) {
    json::Value const presets = value("provider_presets_list", json::Value::object());
    ASSERT_EQ(presets.size(), 18u);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < presets.size(); ++i) {
        EXPECT_EQ(presets[i]["order"], i);
        ids.push_back(presets[i]["id"].get<std::string>());
        EXPECT_EQ(presets[i]["auth"], ids.back() == "ollama" ? "none" : "api_key") << ids.back();
        EXPECT_EQ(presets[i]["protocol_editable"], i == 0) << ids.back();
    }
    // After "custom", rows follow their lower-cased labels byte by byte: "glm coding plan …" sorts
    // before "glm " followed by Chinese text because 'c' is below every non-ASCII UTF-8 byte, so
    // "zhipu-coding" precedes "zhipu".
    std::vector<std::string> const expected = {"custom",      "aliyun",
                                               "anthropic",   "anthropic-compatible",
                                               "deepseek",    "zhipu-coding",
                                               "zhipu",       "moonshot",
                                               "longcat",     "xiaomi-mimo",
                                               "minimax",     "ollama",
                                               "openai",      "openai-compatible",
                                               "opencode",    "openrouter",
                                               "siliconflow", "volcengine"};
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(
        presets[0],
        json::Value::parse(
            R"({"id":"custom","label":"Custom 自定义","protocol":"openai","base_url":null,"auth":"api_key",)"
            R"("placeholder_model":null,"model_source":"manual","hot":false,"order":0,"protocol_editable":true})"));
    // In the list above, index 1 is "aliyun", 4 is "deepseek" and 11 is "ollama".
    EXPECT_EQ(presets[1]["placeholder_model"], "qwen-plus");
    EXPECT_EQ(presets[4]["hot"], true);
    EXPECT_EQ(presets[4]["model_source"], "discovery_api");
    EXPECT_TRUE(presets[4]["base_url"].get<std::string>().ends_with("/v1"));
    EXPECT_TRUE(presets[11]["base_url"].get<std::string>().ends_with(":11434"));
}

// With a null store every body but the preset list is refused, and a refused save does not even
// create "providers.json".
TEST(ProviderCommandsWithoutKeys, OnlyThePresetsAnswerWithoutACredentialsStore) {
    testing::TempHome home;
    async::Runtime runtime{async::RuntimeOptions{1}};
    commands::ManagedStates states;
    commands::Dispatcher dispatcher{runtime, states};
    register_bodies(dispatcher, runtime, {providers::providers_json_path(home.path()), nullptr});
    // Dispatches one call and waits for its reply, like the fixture's `call`, but over this
    // dispatcher.
    auto answer = [&](std::string name, std::string args) {
        std::promise<commands::Reply> reply;
        dispatcher.dispatch(
            {std::move(name),
             json::CommandArgs(json::Value::parse(args)),
             {},
             commands::ReplyHandle("", [&reply](commands::Reply r) { reply.set_value(std::move(r)); })});
        return reply.get_future().get();
    };
    EXPECT_TRUE(answer("provider_presets_list", "{}").ok);
    commands::Reply const got = answer("providers_get", "{}");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(json::Value::parse(got.json), "the credentials store is not open: provider keys cannot be read or saved");
    EXPECT_FALSE(answer("providers_save", R"({"config":{"default_provider":"","providers":{}}})").ok);
    EXPECT_FALSE(std::filesystem::exists(providers::providers_json_path(home.path())));
}

// One check through `provider_test`, against a scripted server.
class ProviderCheck : public ProviderCommands {
protected:
    // A null `name` checks the form as a new provider; a name points the check at a stored
    // provider's key.
    json::Value check(json::Value dto, json::Value name = nullptr) {
        return value("provider_test", {{"dto", std::move(dto)}, {"name", std::move(name)}});
    }
    static json::Value dto(std::string type, std::string base_url, json::Value key = nullptr) {
        json::Value d = {{"type", std::move(type)}, {"model", "m1"}, {"base_url", std::move(base_url)}};
        if (!key.is_null()) d["api_key"] = std::move(key);
        return d;
    }
    static std::string header(testing::RecordedRequest const& r, std::string_view name) {
        auto found = http::find_header(r.headers, name);
        return found ? std::string(*found) : "<none>";
    }
    testing::HttpServer server;
};

// Each case queues one response and runs one check; the message is compared by prefix because some
// messages, such as the parse failure, append detail.
TEST_F(ProviderCheck, StatusesAndBodiesBecomeTheUsersMessages) {
    struct Case {
        std::uint16_t status;
        std::string body;
        bool ok;
        std::string message;
        std::size_t models;
    };
    // The first body lists four entries but counts two: an entry whose id is not a string is
    // dropped, so is one that is not an object, and "model" serves as the id when "id" is absent.
    // Statuses 401 and 403 share a message and 402 has its own; 429 and a 204 get the base-URL
    // message, and 503 gets the service one.
    std::vector<Case> const cases = {
        {200, R"({"data":[{"id":"m1"},{"model":"m2","display_name":"M 2","contextLen":131072},{"id":5},"x"]})", true,
         "连接成功 · 共 2 个模型", 2},
        {200, R"({"data":[]})", true, "连接成功", 0},
        {200, "<html>hello</html>", false, "解析模型列表失败：", 0},
        {200, R"({"models":[]})", false, "解析模型列表失败：响应缺少 data 数组", 0},
        {401, "", false, "API Key 无效（401）", 0},
        {403, "", false, "API Key 无效（403）", 0},
        {402, "", false, "账户余额不足（402），请充值后重试", 0},
        {429, "", false, "服务返回错误（429），请检查 Base URL", 0},
        {204, "", false, "服务返回错误（204），请检查 Base URL", 0},
        {503, "", false, "服务异常（503）", 0},
    };
    for (Case const& c : cases) {
        server.enqueue(testing::ScriptedResponse::text(c.status, c.body));
        json::Value const result = check(dto("openai", server.url("/v1/"), "sk-typed"));
        EXPECT_EQ(result["ok"], c.ok) << c.status << " " << c.body;
        EXPECT_EQ(result["status"], c.status);
        EXPECT_TRUE(result["message"].get<std::string>().starts_with(c.message)) << result.dump();
        EXPECT_EQ(result["models"].size(), c.models) << result.dump();
    }
    // The reply keeps its keys in their order.
    EXPECT_EQ(call("provider_test", json::Value{{"dto", dto("openai", "  ")}, {"name", nullptr}}.dump()),
              R"(ok:{"ok":false,"status":null,"message":"缺少 Base URL","models":[]})");
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), cases.size()) << "a blank base URL sends nothing";
    EXPECT_EQ(requests[0].method, "GET");
    // The base URL "/v1/", trailing slash included, still yields a single slash before "models".
    EXPECT_EQ(requests[0].path, "/v1/models");
    EXPECT_EQ(header(requests[0], "authorization"), "Bearer sk-typed");

    server.enqueue(testing::ScriptedResponse::text(
        200, R"({"data":[{"id":"m1"},{"model":"m2","display_name":"M 2","contextLen":131072}]})"));
    // With no key the request carries no authorization header. Each model takes its display_name
    // from its id when none is given and its context_len from "contextLen"; the other fields are
    // null or empty.
    json::Value const models = check(dto("openai", server.url("/v1")))["models"];
    EXPECT_EQ(
        models,
        json::Value::parse(
            R"([{"id":"m1","display_name":"m1","context_len":null,"modalities":[],"model_type":null,"control_parameters":null},)"
            R"({"id":"m2","display_name":"M 2","context_len":131072,"modalities":[],"model_type":null,"control_parameters":null}])"));
    EXPECT_EQ(header(server.requests().back(), "authorization"), "<none>") << "no key, no header";
}

// Saves "p" at the server's /v1 with the long key, then checks which key each form sends.
TEST_F(ProviderCheck, AMaskedKeyStandsForTheStoredOneOnlyAtTheStoredEndpoint) {
    json::Value config = {{"default_provider", ""},
                          {"providers", {{"p", provider(server.url("/v1"), kLongKey, {"m1"})}}}};
    ASSERT_EQ(call("providers_save", json::Value{{"config", config}}.dump()), "ok:null");
    std::string const masked = "sk-a••••••••wxyz";
    // Differs from the stored URL only in the case of the scheme, the surrounding spaces and a
    // trailing slash, and still counts as the same endpoint.
    std::string const same_endpoint = " HTTP://127.0.0.1:" + std::to_string(server.port()) + "/v1/ ";
    struct Case {
        json::Value key;
        json::Value name;
        std::string base_url;
        std::string authorization;
    };
    // A masked or absent key is replaced by the stored one only for a stored name at the stored
    // endpoint. Elsewhere a masked key is not sent, except for a new provider, which sends the
    // form text as typed.
    std::vector<Case> const cases = {
        {masked, "p", same_endpoint, std::string("Bearer ") + kLongKey},
        {nullptr, "p", server.url("/v1"), std::string("Bearer ") + kLongKey},
        // Another path on the same host is another endpoint: the stored key stays home.
        {masked, "p", server.url("/other"), "<none>"},
        {masked, "gone", server.url("/v1"), "<none>"},
        // A new provider sends what the form holds.
        {masked, nullptr, server.url("/v1"), "Bearer " + masked},
        {"sk-typed", "p", server.url("/v1"), "Bearer sk-typed"},
    };
    ::testing::internal::CaptureStderr();
    for (Case const& c : cases) {
        server.enqueue(testing::ScriptedResponse::text(200, R"({"data":[]})"));
        EXPECT_EQ(check(dto("openai", c.base_url, c.key), c.name)["ok"], true) << c.base_url;
        EXPECT_EQ(header(server.requests().back(), "authorization"), c.authorization) << c.base_url << " " << c.name;
    }
    std::string const log = ::testing::internal::GetCapturedStderr();
    // The substituted key must reach only the request, never stderr.
    EXPECT_EQ(log.find(kLongKey), std::string::npos) << log;
}

TEST_F(ProviderCheck, AnthropicAndOllamaEndpointsAndAnUnreachableOne) {
    server.enqueue(testing::ScriptedResponse::text(200, R"({"id":"msg","content":[]})"));
    // "//" as the base URL still yields /v1/messages, and the check is a one-token POST rather
    // than a model listing.
    json::Value claude = check(dto("claude", server.url("//"), "sk-ant"));
    EXPECT_EQ(claude["ok"], true);
    EXPECT_EQ(claude["message"], "连接成功");
    auto const sent = server.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/v1/messages");
    EXPECT_EQ(header(sent, "x-api-key"), "sk-ant");
    EXPECT_EQ(header(sent, "anthropic-version"), "2023-06-01");
    EXPECT_EQ(json::Value::parse(sent.body),
              json::Value::parse(R"({"model":"m1","max_tokens":1,"messages":[{"role":"user","content":"ping"}]})"));

    // Ollama is checked with two requests, /api/tags and then /api/ps, queued here in that order.
    // The expected list shows how they merge: capabilities become modalities and model_type, an
    // entry whose name is present but not a string is dropped even when it has a model, "model"
    // stands in when name is absent, and a context_length of 0 stays null.
    server.enqueue(testing::ScriptedResponse::text(
        200,
        R"({"models":[{"name":"llama","capabilities":["completion","vision"]},{"model":"emb","capabilities":["embedding"]},{"name":"plain"},{"name":3,"model":"skipped"}]})"));
    server.enqueue(testing::ScriptedResponse::text(
        200,
        R"({"models":[{"name":"llama","context_length":8192},{"name":3,"model":"emb","context_length":4},{"model":"plain","context_length":0}]})"));
    json::Value const ollama = check(dto("ollama", server.url("/")));
    EXPECT_EQ(ollama["message"], "连接成功 · 共 3 个模型");
    EXPECT_EQ(
        ollama["models"],
        json::Value::parse(
            R"([{"id":"llama","display_name":"llama","context_len":8192,"modalities":["text","image"],"model_type":null,"control_parameters":null},)"
            R"({"id":"emb","display_name":"emb","context_len":null,"modalities":["text"],"model_type":"embedding","control_parameters":null},)"
            R"({"id":"plain","display_name":"plain","context_len":null,"modalities":[],"model_type":null,"control_parameters":null}])"));
    auto const requests = server.requests();
    EXPECT_EQ(requests[requests.size() - 2].path, "/api/tags");
    EXPECT_EQ(requests.back().path, "/api/ps");
    // An Ollama type spelled otherwise is an OpenAI-compatible endpoint.
    server.enqueue(testing::ScriptedResponse::text(200, R"({"data":[]})"));
    // The type match is exact, so "Ollama" is checked as an OpenAI-compatible endpoint, and an
    // empty base URL gives the path /models.
    EXPECT_EQ(check(dto("Ollama", server.url("")))["ok"], true);
    EXPECT_EQ(server.requests().back().path, "/models");

    // The server is destroyed at the end of the block, so its URL points at a port nobody listens
    // on.
    std::string closed;
    {
        testing::HttpServer gone;
        closed = gone.url("/v1");
    }
    json::Value const unreachable = check(dto("openai", closed, "sk-x"));
    // No response means a null status and a message naming the connection failure, with detail
    // after the fixed prefix.
    EXPECT_EQ(unreachable["status"], nullptr);
    EXPECT_TRUE(unreachable["message"].get<std::string>().starts_with("无法连接（地址或网络）："))
        << unreachable.dump();
}

} // namespace
} // namespace korvane::provider_commands
