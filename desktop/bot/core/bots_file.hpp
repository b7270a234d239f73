// A platform's bots file ("qq_bots.json" and its six twins) on disk, read when the platform
// starts and rewritten whole after every change (under the caller's lock). The credentials are
// sealed in the file (desktop/secrets/) and the file is replaced through a temporary with mode
// 0600. A file that does not read is moved aside to "<name>.corrupt", so that the bots the user
// had are never overwritten by the empty list the platform then starts with.
#pragma once

#include "base/io/io_error.hpp"
#include "desktop/forms/bot_records.hpp"
#include "desktop/secrets/secret_store.hpp"

#include <expected>
#include <filesystem>

namespace korvane::bot {

// The bots in `path`: none when the file is missing or does not read (then it is moved aside).
// A credential that does not unseal is dropped (the bot then shows no credential). Fails only
// when the file cannot be read or moved aside.
template <class Config>
[[nodiscard]] std::expected<forms::BotsFile<Config>, io::IoError> load_bots(std::filesystem::path const& path,
                                                                            secrets::SecretStore const& secrets);

// Writes `file` to `path`, pretty, every credential sealed, creating the folder first.
template <class Config>
[[nodiscard]] std::expected<void, io::IoError>
save_bots(std::filesystem::path const& path, forms::BotsFile<Config> const& file, secrets::SecretStore const& secrets);

} // namespace korvane::bot
