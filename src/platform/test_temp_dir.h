// A fresh folder for one test, removed with everything in it at the end.
//
// Thread-safety: one owner; the folder itself may be used by any thread.
#pragma once

#include <filesystem>

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `file`, creating its folders.
void write_test_file(const std::filesystem::path& file, std::string_view content);
// The content of `file`, or the empty text when it cannot be read.
std::string read_test_file(const std::filesystem::path& file);
