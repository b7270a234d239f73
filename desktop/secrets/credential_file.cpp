/*
 * Writes a credential file by atomic replacement with the secret file mode, leaving both the
 * content and the mode to io::replace_file_atomic.
 */
#include "desktop/secrets/credential_file.hpp"

#include "base/io/atomic_file.hpp"

namespace korvane::secrets {

std::expected<void, io::IoError> write_credential_file(std::filesystem::path const& path, std::string_view text) {
    io::ReplaceOptions options;
    options.mode = io::secret_file_mode;
    return io::replace_file_atomic(path, text, options);
}

} // namespace korvane::secrets
