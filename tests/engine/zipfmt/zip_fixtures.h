// Shared helpers of the ZIP reader and engine tests: a source tree and archives made from it by real tools.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace kelvad::test {

// A tree with text, an empty file, a file of several 256 KiB chunks, incompressible bytes, long
// repeats at distances beyond 32 KiB (Deflate64's own codes), and nested folders.
inline void make_zip_source(const std::string& dir) {
  ASSERT_EQ(run("mkdir -p " + sh_quote(dir) + "/sub/deeper && cd " + sh_quote(dir) +
                " && printf 'hello\\n' > a.txt && : > empty.bin"
                " && seq 1 60000 > sub/numbers.txt"
                " && head -c 100000 /dev/urandom > sub/random.bin"
                " && head -c 40000 /dev/urandom > r && cat r r r r > sub/deeper/repeats.bin && rm r"),
            0);
}

// Runs a fixture command in `cwd`, failing the test when the tool fails.
inline void make_fixture(const std::string& cwd, const std::string& command) {
  ASSERT_EQ(run("cd " + sh_quote(cwd) + " && " + command + " >/dev/null"), 0) << command;
}

}  // namespace kelvad::test
