// The message catalogue: the engine's texts for people (as opposed to texts for the model), each
// in English and Chinese. A caller builds a `Message` with its fields and asks `message_catalogue`
// for the text in one language; the lookup formats the message, then fills the four placeholders
// "{brand}", "{oauth}", "{user_dir}" and "{project_dir}" from process-wide settings (each with a
// default used while it is unset or empty). Filling runs after formatting, so a placeholder that
// arrives inside a field (a server's reply body) is filled too.
//
// The provider clients are the callers; the wording of their six failures lives with them
// (provider/error_texts.hpp) and the catalogue formats through it, so there is one text of each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nimbrell::i18n {

// An expired sign-in.
struct AuthExpired {};
// A request address that does not exist (HTTP 404 or 405).
struct EndpointNotFound {
    std::uint16_t status = 0;
    std::optional<std::string> suggestion; // an address to try instead
    std::string url;                       // the address posted to
    std::string body;                      // the reply body
};
// No endpoint serves the model.
struct ModelUnavailable {
    std::uint16_t status = 0;
    std::string body;
};
// An error reply where a stream was expected.
struct UpstreamErrorInsteadOfStream {
    std::string url;
    std::string error;
};
// The provider's content moderation blocked the exchange.
struct ContentBlocked {
    std::uint8_t kind = 0; // 0 the request, 1 the reply (also any kind above 2), 2 unspecified
    std::string error;
};
// A reply without streamed data that is no error reply either.
struct NotAStream {
    std::optional<std::string> suggestion;
    std::string url;
    std::string content_type;
    std::string head;
};

using Message = std::variant<AuthExpired, EndpointNotFound, ModelUnavailable, UpstreamErrorInsteadOfStream,
                             ContentBlocked, NotAStream>;

// A looked-up text: borrowed from the catalogue for a message without fields or placeholders,
// owned otherwise.
class Text {
public:
    explicit Text(std::string_view borrowed) : value_(borrowed) {}
    explicit Text(std::string owned) : value_(std::move(owned)) {}

    [[nodiscard]] std::string_view view() const;
    [[nodiscard]] bool is_borrowed() const { return std::holds_alternative<std::string_view>(value_); }
    // The text as an owned string.
    [[nodiscard]] std::string into_string() &&;

private:
    std::variant<std::string_view, std::string> value_;
};

// Whether the interface language is Chinese (the provider clients' setting; English at start).
[[nodiscard]] bool is_chinese_ui();

// The process-wide texts of the placeholders; none (or empty) restores the default.
void set_brand(std::optional<std::string> value);       // "{brand}", default "Nimbrell"
void set_oauth_label(std::optional<std::string> value); // "{oauth}", default "Brisgal OAuth"
void set_user_dir(std::optional<std::string> value);    // "{user_dir}", default "<config dir>"
void set_project_dir(std::optional<std::string> value); // "{project_dir}", default "<project dir>"

// The unfilled text of a message in English or in Chinese.
[[nodiscard]] Text text_en(Message const& message);
[[nodiscard]] Text text_zh(Message const& message);

// `text` with the four placeholders filled, in the order brand, oauth, user_dir, project_dir;
// a text without "{" comes back as it was, borrowed or owned.
[[nodiscard]] Text fill_placeholders(Text text);

} // namespace nimbrell::i18n

namespace nimbrell {

// The text of `message` in Chinese (`chinese`) or English, placeholders filled.
[[nodiscard]] i18n::Text message_catalogue(bool chinese, i18n::Message const& message);

} // namespace nimbrell
