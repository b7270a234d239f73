// The user-facing texts of failed provider requests that exist in both interface languages: an
// expired sign-in, a request address that does not exist, a model that cannot be used, an error
// body where a stream was expected, a content-moderation block and a reply that is no stream.
// Each takes the language explicitly; `chinese_ui` is the process-wide interface language the
// clients pass (English until the host says otherwise).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrell::provider {

// Whether the interface language is Chinese.
[[nodiscard]] bool chinese_ui();
// Sets the interface language; meant to be called once at start-up.
void set_chinese_ui(bool chinese);

// Where a content-moderation refusal happened.
enum class ModerationDirection : std::uint8_t { Request, Reply, Unspecified };

// "Authentication expired — please run /login to sign in again" (or the Chinese text).
[[nodiscard]] std::string auth_expired_text(bool chinese);

// The request address does not exist: status, the redacted endpoint, a base URL to try instead,
// and the server's text (shown trimmed when not empty).
[[nodiscard]] std::string endpoint_not_found_text(bool chinese, std::uint16_t status, std::string_view url,
                                                  std::optional<std::string> const& suggestion,
                                                  std::string_view server_text);

// The server has no endpoint for the model.
[[nodiscard]] std::string model_unavailable_text(bool chinese, std::uint16_t status, std::string_view server_text);

// An error body came where a stream was expected.
[[nodiscard]] std::string upstream_error_text(bool chinese, std::string_view error, std::string_view url);

// The provider's content moderation blocked the exchange; `error` is the trimmed provider text.
[[nodiscard]] std::string content_blocked_text(bool chinese, ModerationDirection direction, std::string_view error);

// A reply that is neither a stream nor an error body: the URL, its content type, how the body
// began and a base URL to try instead.
[[nodiscard]] std::string not_a_stream_text(bool chinese, std::string_view url, std::string_view content_type,
                                            std::string_view head, std::optional<std::string> const& suggestion);

} // namespace nimbrell::provider
