// A folder of its own for the settings files of one test, removed with all it holds when the
// test ends: a file written whole, a FIFO, or a name of nothing.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

class SettingsDir {
 public:
  SettingsDir() {
    char tmpl[] = "/tmp/wirl-settings-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
  }
  ~SettingsDir() { std::filesystem::remove_all(dir_); }
  SettingsDir(const SettingsDir&) = delete;
  SettingsDir& operator=(const SettingsDir&) = delete;

  const std::string& dir() const { return dir_; }
  // The path of name in the folder, whether or not anything is there.
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // Replaces what name holds with content; its path.
  std::string write(std::string_view name, std::string_view content) const {
    std::string p = path(name);
    std::ofstream(p, std::ios::trunc) << content;
    return p;
  }
  std::string fifo(std::string_view name) const {
    std::string p = path(name);
    if (::mkfifo(p.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << p << " failed";
    return p;
  }

 private:
  std::string dir_;
};
