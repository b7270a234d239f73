// Test-only helpers shared by the suites of every library.
#pragma once
#include "testing/json_oracle.hpp"
#include "testing/python_oracle.hpp"
#include "testing/source_path.hpp"
#include "testing/temp_dir.hpp"
#include "testing/temp_home.hpp"
