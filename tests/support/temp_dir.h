// Temporary directories and files of a test program: made under the host's
// temporary directory ($TMPDIR, else /tmp) and removed, with all they hold,
// when the test program ends.  A child forked from the program (a board
// process, a test's child) removes nothing when it ends, so what a child
// makes is best made by the program before the child starts.
#pragma once

#include <string>

namespace testenv {

// The temporary directory itself ($TMPDIR, else /tmp), for a file the
// test removes itself (a mkstemp template under it).
std::string temp_root();
// A new, empty directory named prefix-XXXXXX (X random) under the
// temporary directory, removed at the end; "" when it cannot be made.
std::string temp_dir(const std::string& prefix);
// A path under the temporary directory (nothing is made there), removed
// at the end, whatever then stands there.
std::string temp_path(const std::string& name);
// Removes path (a file or a directory and all it holds) at the end.
void remove_at_end(const std::string& path);

}  // namespace testenv
