/*
 * Checks a provider with one request and turns the answer into a ProviderTestResult. run_check
 * trims the base URL and key, makes its own client, takes method and URL from models_url, adds
 * headers by type (and, for "claude", a one-token message body), and waits through exchange. A
 * status other than 200 becomes a status message. A 200 body goes through parse_models_reply, and
 * for "ollama" a second, shorter request to /api/ps fills in context lengths through
 * apply_context_lengths. The helpers read optional JSON members as pointers, so a missing or
 * mistyped member gives none instead of throwing.
 */
#include "desktop/accounts/provider_check.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include "base/async/cancellation.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "base/text/utf8.hpp"

namespace korvane::provider_test {
namespace {

// Used for the connect timeout, the header timeout and the outer timeout of the main request.
constexpr auto kCheckLimit = std::chrono::seconds(15);
// Shorter because the /api/ps answer only adds context lengths; when it fails, the list stays as
// it is.
constexpr auto kRunningListLimit = std::chrono::seconds(5);

std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// Turns the parser's exception into error text, so callers branch on the result instead of
// catching.
std::expected<json::Value, std::string> parse(std::string_view body) {
    try {
        return json::Value::parse(body);
    } catch (json::Value::exception const& error) {
        return std::unexpected(std::string(error.what()));
    }
}

// A whole number from 1 to 4294967295, else none.
std::optional<std::uint32_t> positive_u32(json::Value const* value) {
    // Signed and unsigned values are read apart, so a negative value cannot wrap to a large
    // unsigned one; e.g. -1 and 0 give none, and 4294967296 gives none.
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
        auto const n = value->get<std::uint64_t>();
        if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(n);
    }
    auto const n = value->get<std::int64_t>();
    if (n <= 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// The pointer points into `object` and is valid only while it lives; it is null when the key is
// absent.
json::Value const* member(json::Value const& object, char const* key) {
    auto const found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// "name" when present, else "model"; none when the member taken is not text.
std::optional<std::string> ollama_name(json::Value const& value) {
    json::Value const* name = member(value, "name");
    if (name == nullptr) name = member(value, "model");
    if (name == nullptr || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

// Only string items are compared; items of other types are skipped.
bool has_text(json::Value const& array, std::string_view text) {
    for (json::Value const& item : array)
        if (item.is_string() && item.get_ref<std::string const&>() == text) return true;
    return false;
}

// Sets only status and message, leaving the other fields of the result at their defaults.
forms::ProviderTestResult failed(std::optional<std::uint16_t> status, std::string message) {
    forms::ProviderTestResult result;
    result.status = status;
    result.message = std::move(message);
    return result;
}

// The message of a status other than 200.
std::string status_message(std::uint16_t status) {
    // E.g. 401 and 403 read as an invalid key, 402 as a low balance, 500 to 599 as a service
    // fault, and any other code, such as 404, points the user to the Base URL.
    std::string const code = std::to_string(status);
    if (status == 401 || status == 403) return "API Key 无效（" + code + "）";
    if (status == 402) return "账户余额不足（" + code + "），请充值后重试";
    if (status >= 500 && status <= 599) return "服务异常（" + code + "）";
    return "服务返回错误（" + code + "），请检查 Base URL";
}

// The outcome of one request: a response, or a failure text when none came.
struct Exchange {
    std::optional<http::Response> response;
    std::string failure; // when no response arrived
};

async::Task<Exchange> exchange(async::Runtime& runtime, http::Client const& client, http::Request request,
                               std::chrono::seconds limit) {
    // A new token for each request; it is cancelled only on timeout, so the send that with_timeout
    // gave up on is told to stop.
    async::CancellationToken const cancel;
    request.header_timeout = limit;
    auto send = client.send(std::move(request), cancel);
    auto sent = co_await async::with_timeout(runtime.clock(), limit, std::move(send));
    Exchange out;
    // There are three outcomes: the outer timeout gave no value, the send ended in an error, or a
    // response arrived; e.g. a 15 s limit gives a timeout message that quotes 15.
    if (!sent) {
        cancel.cancel();
        out.failure = "请求超时（" + std::to_string(limit.count()) + " 秒）";
    } else if (!*sent) {
        out.failure = sent->error().message;
    } else {
        out.response = std::move(**sent);
    }
    co_return out;
}

} // namespace

// The type must match exactly, so "Ollama" falls through to the /models form.
ModelsRequest models_url(std::string_view type, std::string_view base_url) {
    std::string const base(without_trailing_slashes(base_url));
    if (type == "ollama") return {"GET", base + "/api/tags"};
    if (type == "claude") return {"POST", base + "/v1/messages"};
    return {"GET", base + "/models"};
}

// The id falls back to "model" and the display name falls back to the id. Optional fields are set
// only when present with the right JSON type, and array items that are not strings are skipped.
std::optional<forms::ModelListEntry> model_entry_from_value(json::Value const& value) {
    if (!value.is_object()) return std::nullopt;
    json::Value const* id = member(value, "id");
    if (id == nullptr) id = member(value, "model");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    forms::ModelListEntry entry;
    entry.id = id->get<std::string>();
    json::Value const* display = member(value, "display_name");
    entry.display_name = display != nullptr && display->is_string() ? display->get<std::string>() : entry.id;
    if (json::Value const* modalities = member(value, "supported_modalities");
        modalities != nullptr && modalities->is_array())
        for (json::Value const& item : *modalities)
            if (item.is_string()) entry.modalities.push_back(item.get<std::string>());
    if (json::Value const* type = member(value, "type"); type != nullptr && type->is_string())
        entry.model_type = type->get<std::string>();
    json::Value const* controls = member(value, "control_parameters");
    // The efforts are found under control_parameters.openai.reasoning_effort; a missing or
    // non-object step on that path leaves them unset.
    json::Value const* openai = controls != nullptr && controls->is_object() ? member(*controls, "openai") : nullptr;
    json::Value const* efforts =
        openai != nullptr && openai->is_object() ? member(*openai, "reasoning_effort") : nullptr;
    if (efforts != nullptr && efforts->is_array()) {
        forms::EffortConfig config;
        for (json::Value const& item : *efforts)
            if (item.is_string()) config.reasoning_effort.push_back(item.get<std::string>());
        // An array with no string items leaves control_parameters unset instead of holding an
        // empty list.
        if (!config.reasoning_effort.empty()) entry.control_parameters = std::move(config);
    }
    // Zero, negative, fractional or over-32-bit values leave context_len unset.
    entry.context_len = positive_u32(member(value, "contextLen"));
    return entry;
}

std::optional<forms::ModelListEntry> ollama_model_entry(json::Value const& value) {
    if (!value.is_object()) return std::nullopt;
    auto name = ollama_name(value);
    if (!name) return std::nullopt;
    forms::ModelListEntry entry;
    entry.id = *name;
    entry.display_name = std::move(*name);
    json::Value const* capabilities = member(value, "capabilities");
    // Modalities are filled only when capabilities is an array: then "text" is always added, and
    // "image" is added for vision. The model counts as embedding only if it lists embedding
    // without completion.
    if (capabilities != nullptr && capabilities->is_array()) {
        entry.modalities.emplace_back("text");
        if (has_text(*capabilities, "vision")) entry.modalities.emplace_back("image");
        if (has_text(*capabilities, "embedding") && !has_text(*capabilities, "completion"))
            entry.model_type = "embedding";
    }
    return entry;
}

std::expected<std::vector<forms::ModelListEntry>, std::string> parse_models_reply(std::string_view type,
                                                                                  std::string_view body) {
    // A claude check is judged by its status alone; the message reply is never parsed and gives an
    // empty list.
    if (type == "claude") return std::vector<forms::ModelListEntry>{};
    auto value = parse(body);
    if (!value) return std::unexpected(value.error());
    bool const ollama = type == "ollama";
    json::Value const* list = value->is_object() ? member(*value, ollama ? "models" : "data") : nullptr;
    if (list == nullptr || !list->is_array())
        return std::unexpected(std::string(ollama ? "响应缺少 models 数组" : "响应缺少 data 数组"));
    std::vector<forms::ModelListEntry> entries;
    // Elements that do not read are dropped without a report, so one odd entry does not fail the
    // whole list.
    for (json::Value const& element : *list) {
        auto entry = ollama ? ollama_model_entry(element) : model_entry_from_value(element);
        if (entry) entries.push_back(std::move(*entry));
    }
    return entries;
}

// Runs after parse_models_reply. Every entry with a matching id gets the length, and a later
// element with the same name overwrites an earlier one.
void apply_context_lengths(std::vector<forms::ModelListEntry>& entries, std::string_view body) {
    auto value = parse(body);
    if (!value || !value->is_object()) return;
    json::Value const* models = member(*value, "models");
    if (models == nullptr || !models->is_array()) return;
    for (json::Value const& element : *models) {
        if (!element.is_object()) continue;
        auto const name = ollama_name(element);
        auto const length = positive_u32(member(element, "context_length"));
        if (!name || !length) continue;
        for (forms::ModelListEntry& entry : entries)
            if (entry.id == *name) entry.context_len = *length;
    }
}

std::optional<std::string> resolve_key(providers::ProvidersFile const& file, forms::ProviderDto const& dto,
                                       std::optional<std::string> const& name) {
    // A masked key stands for a stored one only when a provider name is given; find_for_test then
    // decides from the name and the base URL.
    if (!name || !providers::api_key_is_masked(dto.api_key)) return dto.api_key;
    return providers::find_for_test(file, *name, dto.base_url);
}

async::Task<forms::ProviderTestResult> run_check(async::Runtime& runtime, forms::ProviderDto dto,
                                                 std::optional<std::string> key) {
    // A missing base URL and one of only whitespace both fail before any client is made.
    std::string_view const trimmed = dto.base_url ? text::trim(*dto.base_url) : std::string_view{};
    if (trimmed.empty()) co_return failed(std::nullopt, "缺少 Base URL");
    std::string const base(trimmed);
    // An absent key and an all-whitespace key both become empty, and an empty key adds no auth
    // header of either kind.
    std::string const api_key(key ? text::trim(*key) : std::string_view{});

    http::ClientSettings settings;
    settings.connect_timeout = kCheckLimit;
    auto client = http::Client::create(runtime, settings);
    if (!client) co_return failed(std::nullopt, "无法连接（地址或网络）：" + client.error().message);

    ModelsRequest const target = models_url(dto.type, base);
    http::Request request;
    request.method = target.method;
    request.url = target.url;
    // Claude is checked with a POST of a one-token message for dto.model, carrying its version
    // header and its own key header instead of a bearer token.
    if (dto.type == "claude") {
        request.headers.push_back({"anthropic-version", "2023-06-01"});
        if (!api_key.empty()) request.headers.push_back({"x-api-key", api_key});
        request.headers.push_back({"content-type", "application/json"});
        json::Value body = {{"model", dto.model},
                            {"max_tokens", 1},
                            {"messages", json::Value::array({{{"role", "user"}, {"content", "ping"}}})}};
        request.body = body.dump();
    } else if (!api_key.empty()) {
        request.headers.push_back({"authorization", "Bearer " + api_key});
    }
    Exchange answer = co_await exchange(runtime, *client, std::move(request), kCheckLimit);
    // No status is reported when no HTTP answer came.
    if (!answer.response) co_return failed(std::nullopt, "无法连接（地址或网络）：" + answer.failure);
    std::uint16_t const status = answer.response->status;
    if (status != 200) co_return failed(status, status_message(status));

    auto models = parse_models_reply(dto.type, answer.response->body);
    if (!models) co_return failed(status, "解析模型列表失败：" + models.error());
    if (dto.type == "ollama") {
        http::Request running;
        running.url = std::string(without_trailing_slashes(base)) + "/api/ps";
        // The running-model request reuses the same client; if it fails or times out, it is
        // ignored and context lengths stay unset.
        Exchange ps = co_await exchange(runtime, *client, std::move(running), kRunningListLimit);
        if (ps.response) apply_context_lengths(*models, ps.response->body);
    }
    forms::ProviderTestResult result;
    result.ok = true;
    result.status = 200;
    // E.g. three models give the success message with the count 3; an empty list (always the case
    // for claude) gives the plain success message.
    result.message = models->empty() ? "连接成功" : "连接成功 · 共 " + std::to_string(models->size()) + " 个模型";
    result.models = std::move(*models);
    co_return result;
}

} // namespace korvane::provider_test
