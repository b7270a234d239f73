// Masking of secrets in text the host passes on (tool output, logs, replies to the page): PEM
// private-key blocks are replaced whole, and API keys and tokens of the common providers (Anthropic,
// OpenAI-style, AWS, GitHub, GitLab, Slack, Google) keep only their first and last four characters.
#pragma once

#include <string>
#include <string_view>

namespace korvane::secret_redact {

// The mask of one secret value: its first 4 bytes, "***REDACTED***" and its last 4 bytes for a
// value of 12 bytes or more, else "<***REDACTED***>".
[[nodiscard]] std::string mask_value(std::string_view value);

// Appends the masked form of one matched token to `out`.
void mask_match(std::string_view token, std::string& out);

// `text` with every private-key block replaced by "***PRIVATE KEY REDACTED***" and then every
// token of the seven forms, in their order, masked. Never fails.
[[nodiscard]] std::string redact_secrets(std::string_view text);

} // namespace korvane::secret_redact
