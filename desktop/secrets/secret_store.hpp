// Credentials at rest: API keys, signing keys, sign-in tokens and bot secrets are written into
// their JSON files sealed, as text ("kvp1:" and the base64 of a nonce and the sealed bytes), never
// in clear. The sealing key is the user's: kept in the Secret Service keyring when one answers,
// otherwise in a key file of mode 0600 in the home (headless machines, CI). The choice is made at
// run time, when the store is opened, and reported on standard error once for that store.
//
// A value read back that is not sealed (a file written before sealing, or edited by hand) is
// taken as it is; the owner of the file seals it at its next save, since every save seals.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace korvane::secrets {

// Where the sealing key lives.
enum class SecretBackend : std::uint8_t {
    Keyring, // the Secret Service's default collection
    File,    // the key file, mode 0600
};

// Why a store could not be opened or a value not unsealed. Retrying does not help: the key is
// missing or damaged, or the value was sealed with another key.
struct SecretError {
    std::string message;
};

struct SecretStoreOptions {
    // The key file used when no keyring answers; it also names the keyring item, so that each
    // home has a key of its own.
    std::filesystem::path key_file;
    // Receives the one line that says which backend was chosen (by default "[secrets] ..." on
    // standard error). It never holds a key.
    std::function<void(std::string_view)> report;
};

// Seals and unseals credential values with the user's key. Move-only; the key is wiped when the
// store goes.
class SecretStore {
public:
    // Finds or makes the sealing key: in the keyring when a Secret Service answers and takes it,
    // otherwise in the key file (made with mode 0600 when missing). Fails when the key found is
    // damaged, so that values sealed with it are never orphaned by a new key.
    [[nodiscard]] static std::expected<SecretStore, SecretError> open(SecretStoreOptions options);

    SecretStore(SecretStore&& other) noexcept;
    SecretStore& operator=(SecretStore&& other) noexcept;
    SecretStore(SecretStore const&) = delete;
    SecretStore& operator=(SecretStore const&) = delete;
    ~SecretStore();

    [[nodiscard]] SecretBackend backend() const noexcept { return backend_; }

    // The sealed text of `plain`; each call seals with a fresh nonce.
    [[nodiscard]] std::string protect(std::string_view plain) const;
    // The plain value of a stored text: a sealed text is unsealed, any other text is returned as
    // it is.
    [[nodiscard]] std::expected<std::string, SecretError> unprotect(std::string_view stored) const;
    // Whether a stored text is sealed.
    [[nodiscard]] static bool is_protected(std::string_view stored) noexcept;

    static constexpr std::size_t key_size = 32;

private:
    SecretStore(SecretBackend backend, std::array<unsigned char, key_size> const& key);

    SecretBackend backend_ = SecretBackend::File;
    std::array<unsigned char, key_size> key_{};
};

} // namespace korvane::secrets
