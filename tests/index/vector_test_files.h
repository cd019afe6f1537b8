// Whole-file reads and writes for the side-file tests.
#pragma once

#include "platform/file.h"

#include <gtest/gtest.h>

#include <string>

namespace zok::test {

// A failed open is recorded as a non-fatal failure and gives an empty string, because gtest's
// fatal assertions cannot be used in a function that returns a value.
inline std::string read_file_bytes(const std::string& path) {
  auto file = File::open(path, OpenMode::ReadOnly);
  EXPECT_TRUE(file.has_value()) << path;
  if (!file) return {};
  std::string bytes(file->size().value(), '\0');
  EXPECT_TRUE(file->read_at(0, bytes.data(), bytes.size()).has_value()) << path;
  return bytes;
}

// A fatal failure here ends only this helper; the calling test runs on.
inline void write_file_bytes(const std::string& path, const std::string& bytes) {
  auto file = File::open(path, OpenMode::CreateTruncate);
  ASSERT_TRUE(file.has_value()) << path;
  ASSERT_TRUE(file->write_at(0, bytes.data(), bytes.size()).has_value()) << path;
}

}  // namespace zok::test
