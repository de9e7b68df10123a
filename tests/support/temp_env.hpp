// Kept for the tests that include it under this name; the helpers live in fs_fixture.hpp.
#pragma once

#include "fs_fixture.hpp"
