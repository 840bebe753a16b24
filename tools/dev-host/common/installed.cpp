#include "common/installed.h"

#include <unistd.h>

namespace devhost {

namespace {

// Where the build puts what the host needs, and the install layout's folders; the build sets
// them (empty when it does not).
#ifndef WIRL_DEVHOST_PROGRAM
#define WIRL_DEVHOST_PROGRAM ""
#endif
#ifndef WIRL_DEVHOST_SAMPLE
#define WIRL_DEVHOST_SAMPLE ""
#endif
#ifndef WIRL_INSTALL_BINDIR
#define WIRL_INSTALL_BINDIR "bin"
#endif
#ifndef WIRL_INSTALL_DATADIR
#define WIRL_INSTALL_DATADIR "share"
#endif

// The folder of the running program (from /proc/self/exe); empty when it cannot be told.
std::string executableFolder() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  size_t slash = buf.rfind('/');
  return slash == std::string::npos ? std::string() : buf.substr(0, slash);
}

bool exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

// The file at `installed` under the install prefix this host runs from (when it runs from a
// prefix's bin/ folder), else the build's own file; empty when neither is there.
std::string installedElseBuilt(const std::string& installed, const std::string& built) {
  std::string folder = executableFolder();
  std::string bin = std::string("/") + WIRL_INSTALL_BINDIR;
  if (folder.size() > bin.size() && folder.ends_with(bin)) {
    std::string path = folder.substr(0, folder.size() - bin.size()) + "/" + installed;
    if (exists(path)) return path;
  }
  return exists(built) ? built : std::string();
}

}  // namespace

std::string DefaultProgram() {
  return installedElseBuilt(WIRL_INSTALL_BINDIR "/wirl-delivery-checker-tools", WIRL_DEVHOST_PROGRAM);
}

std::string DefaultSample() {
  return installedElseBuilt(WIRL_INSTALL_DATADIR "/wirl-delivery-checker-tools/sample-state.json", WIRL_DEVHOST_SAMPLE);
}

}  // namespace devhost
