// What the error answers of OpenAI-compatible servers say: the message, code and numeric status
// inside an error body, whether it reports a model that does not exist, the base URL to suggest
// when the request address is wrong, and the texts of those failures. Server bodies are anything
// from a well-formed error object to a proxy's HTML page, so every reader here accepts any text
// and never fails; texts taken from bodies are cut at 2048 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "engine/kernel/provider_failure.hpp"

namespace nimbrell::openai_compat {

// A text of at most 2048 bytes as it is, a longer one cut at a character boundary with "…".
[[nodiscard]] std::string cut_error_text(std::string_view text);

// "[type/code] message" of an error object (the prefix as far as type and code are given), cut.
[[nodiscard]] std::string error_summary(korvane::json::Value const& error);

// The error message of a response body: its "detail", "error" or top-level message; the cut body
// itself when it is not such JSON.
[[nodiscard]] std::string error_message_from_body(std::string_view body);

// The code of an error object: its "code" (text or number), else its "type".
[[nodiscard]] std::optional<std::string> error_object_code(korvane::json::Value const& error);

// The error code of a parsed body: of its "error", else of its "detail", else its top-level "code".
[[nodiscard]] std::optional<std::string> error_code_from_body(korvane::json::Value const& body);

// An HTTP status (100 to 599) given as the "code" of an error object, as a number or a decimal text.
[[nodiscard]] std::optional<std::uint16_t> status_from_error_body(korvane::json::Value const& error);

// Whether the message or code says that the model does not exist.
[[nodiscard]] bool is_model_not_found(std::string_view message, std::optional<std::string> const& code);

// Whether the message says that no endpoint serves the model (and not merely none under the
// account's data policy).
[[nodiscard]] bool is_no_endpoints_error(std::string_view message);

// The base URL to try when `endpoint` was not found: the endpoint without its API path, with
// "/v1" added, unless its path already names a version ("/v4").
[[nodiscard]] std::optional<std::string> suggested_base_url(std::string_view endpoint);

// The text of a 404/405 that points at a wrong request address.
[[nodiscard]] std::string endpoint_not_found_message(std::uint16_t status, std::string_view endpoint,
                                                     std::string_view server_text);

// The text of a 404 whose server has no endpoint for the model.
[[nodiscard]] std::string model_unavailable_message(std::uint16_t status, std::string_view server_text);

// The record of a sign-in that expired: kind "authentication_expired", the status, not retryable.
[[nodiscard]] ProviderFailure authentication_expired_error(std::uint16_t status);

} // namespace nimbrell::openai_compat
