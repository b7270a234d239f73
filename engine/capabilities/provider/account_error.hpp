// The texts a failed exchange shows the user when the account or the provider's moderation is the
// cause: the CodingPlan, unauthorised and balance texts of 403, 401 and 402, and the moderation
// message when a server's text reports a content refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrell::provider {

// The text of a failed HTTP status: the moderation message when the text is one, the CodingPlan,
// unauthorised and balance texts for 403, 401 and 402, else "HTTP <status>: <text>".
[[nodiscard]] std::string account_error_text(std::uint16_t status, std::string_view text);

// The content-moderation message when `text` reports a moderation refusal.
[[nodiscard]] std::optional<std::string> content_filter_message(std::string_view text);

} // namespace nimbrell::provider
