/*
 * Seals credential values with libsodium's secretbox under a 32-byte key that SecretStore::open
 * finds or makes. open tries a keyring item named by the key file's path first and falls to the
 * key file only when the keyring cannot serve; a damaged key in either place stops it rather than
 * making a new key. Keys travel between the helpers as base64 text, and the texts and decoded
 * bytes that carry a key are wiped with sodium_memzero after use. protect and unprotect use only
 * the key held by the store, which moves and the destructor wipe.
 */
#include "desktop/secrets/secret_store.hpp"

#include "base/io/atomic_file.hpp"
#include "base/io/stderr_log.hpp"
#include "desktop/secrets/keyring.hpp"

#include <sodium.h>

#include <optional>
#include <utility>
#include <vector>

namespace korvane::secrets {

namespace {

// is_protected tests only this prefix, so any stored text that starts with it is treated as sealed
// and must decode and open, or unprotect fails.
constexpr std::string_view kPrefix = "kvp1:";
// The keyring item is looked up by this attribute with the key file's path as its value, so each
// key file path has a keyring item of its own.
constexpr std::string_view kSchema = "org.korvane.CredentialsKey";
constexpr std::string_view kAttribute = "key_file";

using Key = std::array<unsigned char, SecretStore::key_size>;

// sodium_base64_encoded_len counts the terminating NUL that sodium_bin2base64 writes; e.g. 32
// bytes give 44 characters plus the NUL, 45, and dropping the NUL leaves the base64 text alone.
std::string to_base64(unsigned char const* bytes, std::size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back(); // the terminating NUL
    return out;
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
    // Each 4 characters decode to at most 3 bytes, plus 3 spare; e.g. a 44-character key text gets
    // 36 bytes of room for its 32 bytes.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t size = 0;
    char const* end = nullptr;
    // The end check rejects text that decodes only in part, such as "not base64!", instead of
    // taking its leading bytes.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(size);
    return out;
}

std::optional<Key> key_from_text(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    auto bytes = from_base64(text);
    // Anything that does not decode to exactly key_size (32) bytes is damaged, e.g. the text
    // "short".
    if (!bytes || bytes->size() != SecretStore::key_size) return std::nullopt;
    Key key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    sodium_memzero(bytes->data(), bytes->size());
    return key;
}

Key fresh_key() {
    Key key{};
    crypto_secretbox_keygen(key.data());
    return key;
}

// Why the keyring gave no key: it cannot serve (then the key file does), or it holds a damaged
// key (then nothing may replace it).
struct KeyringFailure {
    std::string message;
    // Set only when an item was found but its text is no valid key; open then fails instead of
    // trying the key file.
    bool damaged = false;
};

// The key from the keyring, made and stored there when it has none.
std::expected<Key, KeyringFailure> keyring_key(std::string const& item) {
    // A lookup that fails (no Secret Service answering) is not damage, so open falls back to the
    // key file.
    auto found = keyring::lookup(kSchema, kAttribute, item);
    if (!found) return std::unexpected(KeyringFailure{found.error().message});
    if (*found) {
        auto key = key_from_text(**found);
        sodium_memzero((*found)->data(), (*found)->size());
        if (!key) return std::unexpected(KeyringFailure{"the credentials key in the keyring is damaged", true});
        return *key;
    }
    // No item yet: a fresh key is stored; if storing fails that key is dropped and nothing has
    // been sealed with it.
    Key const key = fresh_key();
    std::string text = to_base64(key.data(), key.size());
    auto stored = keyring::store(kSchema, kAttribute, item, "Korvane credentials key", text);
    sodium_memzero(text.data(), text.size());
    if (!stored) return std::unexpected(KeyringFailure{stored.error().message});
    return key;
}

std::expected<Key, SecretError> file_key(std::filesystem::path const& path) {
    auto text = io::read_file(path);
    if (text) {
        auto key = key_from_text(*text);
        sodium_memzero(text->data(), text->size());
        if (!key) return std::unexpected(SecretError{"the credentials key file " + path.string() + " is damaged"});
        return *key;
    }
    // Only a missing file leads to a new key; any other read error fails, so a file that may hold
    // the key is never overwritten.
    if (!text.error().not_found()) return std::unexpected(SecretError{text.error().message});
    Key const key = fresh_key();
    std::string encoded = to_base64(key.data(), key.size()) + "\n";
    io::ReplaceOptions options;
    options.mode = io::secret_file_mode;
    auto written = io::replace_file_atomic(path, encoded, options);
    sodium_memzero(encoded.data(), encoded.size());
    if (!written) return std::unexpected(SecretError{written.error().message});
    return key;
}

} // namespace

std::expected<SecretStore, SecretError> SecretStore::open(SecretStoreOptions options) {
    // sodium_init must succeed before random bytes or secretbox are used; calling it on every open
    // is harmless, as it returns 1 once initialised.
    if (sodium_init() < 0) return std::unexpected(SecretError{"libsodium could not start"});
    std::function<void(std::string_view)> report = std::move(options.report);
    if (!report) report = [](std::string_view line) { io::log_tagged("secrets", line); };
    std::string const item = options.key_file.string();
    auto from_keyring = keyring_key(item);
    if (from_keyring) {
        report("credentials are sealed with a key kept in the Secret Service keyring");
        SecretStore store(SecretBackend::Keyring, *from_keyring);
        sodium_memzero(from_keyring->data(), from_keyring->size());
        return store;
    }
    // A damaged keyring key fails open without consulting the key file, so values sealed with the
    // keyring's key are never met with another key.
    if (from_keyring.error().damaged) return std::unexpected(SecretError{from_keyring.error().message});
    auto from_file = file_key(options.key_file);
    if (!from_file) return std::unexpected(from_file.error());
    // The one report line holds the keyring's reason and the key file's path, never the key.
    report("no keyring answered (" + from_keyring.error().message + "); credentials are sealed with the key file " +
           item + " (mode 0600)");
    SecretStore store(SecretBackend::File, *from_file);
    sodium_memzero(from_file->data(), from_file->size());
    return store;
}

SecretStore::SecretStore(SecretBackend backend, Key const& key) : backend_(backend), key_(key) {}

// The source's key is zeroed, so only the new store holds it; the moved-from store keeps its
// backend with an all-zero key.
SecretStore::SecretStore(SecretStore&& other) noexcept : backend_(other.backend_), key_(other.key_) {
    sodium_memzero(other.key_.data(), other.key_.size());
}

SecretStore& SecretStore::operator=(SecretStore&& other) noexcept {
    if (this != &other) {
        backend_ = other.backend_;
        key_ = other.key_;
        sodium_memzero(other.key_.data(), other.key_.size());
    }
    return *this;
}

SecretStore::~SecretStore() {
    sodium_memzero(key_.data(), key_.size());
}

// Layout: a nonce (24 bytes), then the MAC (16) and the ciphertext, base64-encoded after the
// prefix; e.g. "secret" gives 24 + 16 + 6 = 46 bytes, 64 base64 characters, 69 characters with the
// prefix.
std::string SecretStore::protect(std::string_view plain) const {
    std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    // A fresh random nonce per call makes two seals of the same text differ.
    randombytes_buf(sealed.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<unsigned char const*>(plain.data()), plain.size(), sealed.data(),
                          key_.data());
    return std::string(kPrefix) + to_base64(sealed.data(), sealed.size());
}

std::expected<std::string, SecretError> SecretStore::unprotect(std::string_view stored) const {
    if (!is_protected(stored)) return std::string(stored);
    auto sealed = from_base64(stored.substr(kPrefix.size()));
    // Fewer than 40 bytes cannot be a sealed value; "kvp1:" alone decodes to 0 bytes and fails
    // here.
    if (!sealed || sealed->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return std::unexpected(SecretError{"a sealed credential is damaged"});
    // The plain length is the sealed size minus 40; an empty value was sealed as exactly 40 bytes.
    std::string plain(sealed->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    // Opening checks the MAC, so an altered text or one sealed with another key fails instead of
    // giving garbage.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   sealed->data() + crypto_secretbox_NONCEBYTES,
                                   sealed->size() - crypto_secretbox_NONCEBYTES, sealed->data(), key_.data()) != 0)
        return std::unexpected(SecretError{"a sealed credential does not open with this user's key"});
    return plain;
}

bool SecretStore::is_protected(std::string_view stored) noexcept {
    return stored.starts_with(kPrefix);
}

} // namespace korvane::secrets
