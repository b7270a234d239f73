#include "desktop/store/store.hpp"

#include "desktop/app/app_paths.hpp"

namespace korvane::sessions {

Store::Store(std::filesystem::path const& home)
    : database_path_(home / "korvane.db"), initialized_(std::make_shared<session_store::InitializedPaths>()) {}

Store Store::for_engine_home() {
    return Store(app_paths::engine_home());
}

std::expected<session_store::Connection, std::string> Store::open_default() const {
    return session_store::open_database(database_path_, *initialized_);
}

} // namespace korvane::sessions
