/*
 * Loads and saves the signed-in state. Loading treats a missing file as an empty store, moves a
 * file that does not parse aside and also returns an empty store, then unseals the access token
 * through the secret store. Writing seals the token in a copy and hands the pretty text to the
 * credential-file writer, so the token is plain in memory and sealed in the file.
 */
#include "desktop/accounts/auth_file.hpp"

#include "base/io/atomic_file.hpp"
#include "base/io/stderr_log.hpp"
#include "desktop/forms/json_forms.hpp"
#include "desktop/secrets/credential_file.hpp"

namespace korvane::auth {

std::expected<forms::AuthStore, io::IoError> load_auth_store(std::filesystem::path const& path,
                                                             secrets::SecretStore const& secrets) {
    auto text = io::read_file(path);
    if (!text) {
        // A missing file is the first-run case, not an error; any other read failure is passed up.
        if (text.error().not_found()) return forms::AuthStore{};
        return std::unexpected(text.error());
    }
    auto store = json_forms::read<forms::AuthStore>(*text);
    if (!store) {
        // Only the place goes to the log: a reader message can quote a value, and a value here may
        // be a token.
        io::log_tagged("auth",
                       "auth.json does not read" + json_forms::error_place(store.error()) + "; kept aside, signed out");
        // If moving the file aside fails, the load fails instead of reporting signed out.
        auto aside = io::move_aside_corrupt(path);
        if (!aside) return std::unexpected(aside.error());
        return forms::AuthStore{};
    }
    if (store->access_token) {
        auto plain = secrets.unprotect(*store->access_token);
        if (plain) {
            store->access_token = std::move(*plain);
        } else {
            io::log_tagged("auth", "the stored access token does not unseal (" + plain.error().message + ")");
            // Only the token is dropped; the other fields of the store are kept.
            store->access_token.reset();
        }
    }
    return std::move(*store);
}

std::expected<void, io::IoError> write_auth_store(std::filesystem::path const& path, forms::AuthStore const& store,
                                                  secrets::SecretStore const& secrets) {
    // The caller's store is copied, so its plain token stays as it was.
    forms::AuthStore sealed = store;
    if (sealed.access_token) sealed.access_token = secrets.protect(*sealed.access_token);
    return secrets::write_credential_file(path, json_forms::write_pretty(sealed));
}

} // namespace korvane::auth
