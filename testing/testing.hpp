// Test-only helpers shared by the suites of every library.
#pragma once
#include "testing/source_path.hpp"
#include "testing/temp_dir.hpp"
