/*
 * Turns typed provider messages into English or Chinese user-facing text, then fills placeholders
 * from process-wide settings. message_catalogue picks the language, and text_in sends each message
 * kind to its provider text builder through a visitor. fill_placeholders then substitutes the
 * brand, the OAuth label and the two directory names. The set_* functions write those settings
 * under an exclusive lock, while readers take a shared lock, so settings can change while texts
 * are rendered. Text holds either a borrowed view or an owned string.
 */
#include "engine/capabilities/i18n/message_catalogue.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "engine/capabilities/provider/error_texts.hpp"

namespace nimbrell::i18n {

namespace {

constexpr std::string_view auth_expired_en = "Authentication expired — please run /login to sign in again";
constexpr std::string_view auth_expired_zh = "认证已过期，请执行 /login 重新登录";

// One process-wide text setting; read under a shared lock held only for the copy.
class Setting {
public:
    // Passing nullopt clears the setting, so readers get their fallback again.
    void set(std::optional<std::string> value) {
        std::unique_lock const held(lock_);
        value_ = std::move(value);
    }
    [[nodiscard]] std::string value_or(std::string_view fallback) const {
        std::shared_lock const held(lock_);
        // An empty string counts as unset, so the fallback is returned.
        if (value_ && !value_->empty()) return *value_;
        return std::string(fallback);
    }

private:
    mutable std::shared_mutex lock_;
    std::optional<std::string> value_;
};

// Function-local statics are initialised on first use, and C++ makes that initialisation
// thread-safe.
Setting& brand() {
    static Setting setting;
    return setting;
}
Setting& oauth_label() {
    static Setting setting;
    return setting;
}
Setting& user_dir() {
    static Setting setting;
    return setting;
}
Setting& project_dir() {
    static Setting setting;
    return setting;
}

// Kind 0 is Request and 2 is Unspecified; 1 and any other value fall to Reply.
provider::ModerationDirection direction_of(std::uint8_t kind) {
    switch (kind) {
        case 0:
            return provider::ModerationDirection::Request;
        case 2:
            return provider::ModerationDirection::Unspecified;
        default:
            return provider::ModerationDirection::Reply;
    }
}

Text text_in(bool chinese, Message const& message) {
    struct Visitor {
        bool chinese;
        // The only kind with fixed literal texts; the others are built by provider functions from
        // the message's fields.
        Text operator()(AuthExpired const&) const { return Text(chinese ? auth_expired_zh : auth_expired_en); }
        Text operator()(EndpointNotFound const& m) const {
            return Text(provider::endpoint_not_found_text(chinese, m.status, m.url, m.suggestion, m.body));
        }
        Text operator()(ModelUnavailable const& m) const {
            return Text(provider::model_unavailable_text(chinese, m.status, m.body));
        }
        Text operator()(UpstreamErrorInsteadOfStream const& m) const {
            return Text(provider::upstream_error_text(chinese, m.error, m.url));
        }
        Text operator()(ContentBlocked const& m) const {
            return Text(provider::content_blocked_text(chinese, direction_of(m.kind), m.error));
        }
        Text operator()(NotAStream const& m) const {
            return Text(provider::not_a_stream_text(chinese, m.url, m.content_type, m.head, m.suggestion));
        }
    };
    return std::visit(Visitor{chinese}, message);
}

void replace_all(std::string& text, std::string_view placeholder, std::string const& value) {
    std::string out;
    std::size_t from = 0;
    // Searching resumes in the original text after each match, and values go only into `out`, so
    // an inserted value is never searched again within the same call. Example: "Run {brand}" with
    // "X" becomes "Run X".
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
        out.append(text, from, at - from);
        out += value;
        from = at + placeholder.size();
    }
    out.append(text, from);
    text = std::move(out);
}

} // namespace

std::string_view Text::view() const {
    // A view of an owned string points into this Text, so it stays valid only while the Text lives
    // unchanged.
    if (auto const* borrowed = std::get_if<std::string_view>(&value_)) return *borrowed;
    return std::get<std::string>(value_);
}

std::string Text::into_string() && {
    // Callable only on an rvalue: an owned string is moved out, while a borrowed view is copied
    // into a new string.
    if (auto* owned = std::get_if<std::string>(&value_)) return std::move(*owned);
    return std::string(std::get<std::string_view>(value_));
}

bool is_chinese_ui() {
    return provider::chinese_ui();
}

void set_brand(std::optional<std::string> value) {
    brand().set(std::move(value));
}
void set_oauth_label(std::optional<std::string> value) {
    oauth_label().set(std::move(value));
}
void set_user_dir(std::optional<std::string> value) {
    user_dir().set(std::move(value));
}
void set_project_dir(std::optional<std::string> value) {
    project_dir().set(std::move(value));
}

Text text_en(Message const& message) {
    return text_in(false, message);
}

Text text_zh(Message const& message) {
    return text_in(true, message);
}

Text fill_placeholders(Text text) {
    // Text without "{" is returned as it came, so a borrowed view stays borrowed and no lock is
    // taken.
    if (text.view().find('{') == std::string_view::npos) return text;
    std::string filled = std::move(text).into_string();
    // In this order, each on the result of the one before.
    replace_all(filled, "{brand}", brand().value_or("Nimbrell"));
    // Because of that order, a brand value containing "{user_dir}" is filled by a later step,
    // while later values are never searched for "{brand}".
    replace_all(filled, "{oauth}", oauth_label().value_or("Brisgal OAuth"));
    replace_all(filled, "{user_dir}", user_dir().value_or("<config dir>"));
    replace_all(filled, "{project_dir}", project_dir().value_or("<project dir>"));
    return Text(std::move(filled));
}

} // namespace nimbrell::i18n

namespace nimbrell {

// Placeholders are filled after the language is chosen, so both languages use the same settings
// and fallbacks.
i18n::Text message_catalogue(bool chinese, i18n::Message const& message) {
    return i18n::fill_placeholders(chinese ? i18n::text_zh(message) : i18n::text_en(message));
}

} // namespace nimbrell
