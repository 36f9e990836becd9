// Where the tests find what the build made (the programs they start) and
// the tree it was made from (their data files and scripts).
//
// The two folders are compiled into one object of their own, not into each
// test file: a checkout's path in a test file's text made every test object
// of a fresh checkout differ from the one ccache holds, and the whole test
// half of the build compiled again on every clean clone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::testing {

const std::filesystem::path& build_dir();
const std::filesystem::path& source_dir();

// A file below the build folder or the tree, as text for a command line:
// built("testing/tarnwick_xdo"), in_tree("tests/gui_e2e_driver.py").
std::string built(std::string_view below);
std::string in_tree(std::string_view below);

}  // namespace tarnwick::testing
