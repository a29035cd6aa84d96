// A scoped temporary directory for tests, removed with everything in it when
// the object goes away.
#pragma once

#include <string>

namespace vez::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string join(const std::string& name) const;
  // Writes `content` to path()/name (creating the file, mode 0644).
  void write(const std::string& name, const std::string& content) const;
  // Reads path()/name whole; fails the test when it cannot.
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace vez::testing
