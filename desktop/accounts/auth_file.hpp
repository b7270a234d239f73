// "auth.json", the signed-in state, on disk: read once at start-up and rewritten whole after
// every change (under the caller's "auth lock"). The access token is sealed in the file
// (desktop/secrets/). A file that does not read is the signed-out state and is moved aside to
// "auth.json.corrupt" first, so the next sign-in never overwrites what the user had.
#pragma once

#include "base/io/io_error.hpp"
#include "desktop/forms/account_records.hpp"
#include "desktop/secrets/secret_store.hpp"

#include <expected>
#include <filesystem>

namespace korvane::auth {

// The state in `path`: signed out when the file is missing or does not read (then it is moved
// aside); a token that does not unseal is dropped, leaving the user signed out of the service.
// Fails only when the file cannot be read or moved aside.
[[nodiscard]] std::expected<forms::AuthStore, io::IoError> load_auth_store(std::filesystem::path const& path,
                                                                           secrets::SecretStore const& secrets);

// Writes `store` to `path`, pretty, the token sealed, through a temporary (mode 0600).
[[nodiscard]] std::expected<void, io::IoError>
write_auth_store(std::filesystem::path const& path, forms::AuthStore const& store, secrets::SecretStore const& secrets);

} // namespace korvane::auth
