/*
 * Makes a uniquely named directory under the system temp path and removes it with its contents on
 * destruction.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace zok::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zok-test-XXXXXX").string();
  // mkdtemp fills in the X's inside tmpl itself, so path_ is copied only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

}  // namespace zok::test
