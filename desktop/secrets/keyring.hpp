// The user's keyring, reached through the Secret Service (libsecret): one text secret per set of
// attributes, in the default collection. The C library stays inside keyring.cpp.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::secrets::keyring {

// Why the keyring could not be used (no session bus, no Secret Service, a locked collection...).
struct KeyringError {
    std::string message;
};

// The secret stored under the attribute `key` = `value` of `schema`; none when there is no such
// item. Fails when no Secret Service answers.
[[nodiscard]] std::expected<std::optional<std::string>, KeyringError>
lookup(std::string_view schema, std::string_view key, std::string_view value);

// Stores `secret` under the attribute `key` = `value` of `schema`, replacing an item stored under
// the same attribute; `label` is what keyring managers show.
[[nodiscard]] std::expected<void, KeyringError> store(std::string_view schema, std::string_view key,
                                                      std::string_view value, std::string_view label,
                                                      std::string_view secret);

} // namespace korvane::secrets::keyring
