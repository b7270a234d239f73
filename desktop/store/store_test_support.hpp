// Helpers shared by the session store's tests: raw statements on a database file through a
// connection of their own, outside the store's operations.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane::store_test {

// A plain read-write connection to the file, with a busy time-out of its own.
inline SQLite::Database raw_connection(std::filesystem::path const& path) {
    return SQLite::Database(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
}

// The first column of every row of `sql`, as text ("NULL" for NULL).
inline std::vector<std::string> column_of(std::filesystem::path const& path, std::string const& sql) {
    SQLite::Database db = raw_connection(path);
    SQLite::Statement query(db, sql);
    std::vector<std::string> values;
    while (query.executeStep())
        values.push_back(query.getColumn(0).isNull() ? std::string("NULL") : query.getColumn(0).getString());
    return values;
}

// Runs `script` through the sqlite3 command-line program; its exit status.
inline int sqlite3_cli(std::filesystem::path const& path, std::string const& script) {
    std::filesystem::path const script_file = path.parent_path() / "script.sql";
    if (FILE* out = std::fopen(script_file.c_str(), "w")) {
        std::fputs(script.c_str(), out);
        std::fclose(out);
    }
    std::string const command = "sqlite3 -bail '" + path.string() + "' < '" + script_file.string() + "'";
    return std::system(command.c_str());
}

} // namespace korvane::store_test
