// Helpers for tests: temporary folders, running the real tools that make fixtures, small file I/O.
#pragma once

#include <string>
#include <vector>

namespace kelvad::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Runs a shell command line (fixtures only; the product never uses a shell); returns its exit status.
int run(const std::string& command_line);
// Runs it and returns what it printed on standard output.
std::string run_output(const std::string& command_line);
// True when the program is found on PATH.
bool have_tool(const std::string& name);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// Paths below root, relative and sorted, folders with a trailing '/'.
std::vector<std::string> list_tree(const std::string& root);
// Single-quotes a path for a fixture command line.
std::string sh_quote(const std::string& s);

}  // namespace kelvad::test
