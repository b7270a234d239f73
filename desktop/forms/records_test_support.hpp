#pragma once
// What the record tests of this folder share: their fixtures and a record's round trip.

#include "desktop/forms/json_forms.hpp"
#include "testing/testing.hpp"

#include <fstream>
#include <iterator>
#include <string>

namespace korvane::forms {

// A file of this folder's testdata/, whole.
inline std::string fixture(char const* name) {
    std::ifstream file(testing::testdata_dir(__FILE__) / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The record read back and written again, or the error text.
template <class T>
std::string reread(std::string const& text) {
    auto r = json_forms::read<T>(text);
    return r ? json_forms::write_compact(*r) : r.error();
}

} // namespace korvane::forms
