// The keys of merge previews: "<repository>.<head>.<trunk>", the repository escaped as
// "<owner>/<name>", head and trunk names of the key part alphabet as they are.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wirl::delivery {

base::Result<std::string> PreviewKey(std::string_view repository, std::string_view head, std::string_view trunk);

struct PreviewKeyParts {
  std::string Repository;  // unescaped, "<owner>/<name>"
  std::string Head;
  std::string Trunk;
  friend bool operator==(const PreviewKeyParts&, const PreviewKeyParts&) = default;
};
// The inverse of PreviewKey: exactly three dot-separated pieces that PreviewKey would make.
base::Result<PreviewKeyParts> ParsePreviewKey(std::string_view key);

}  // namespace wirl::delivery
