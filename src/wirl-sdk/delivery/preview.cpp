/*
 * Joins a repository, a head and a trunk commit into one dotted key and takes such a key apart
 * again. Parsing cuts at the dots, unescapes the repository, then runs the parts through
 * PreviewKey, so both directions apply the same rules.
 */
#include "wirl-sdk/delivery/preview.h"

#include <vector>

#include "base/text.h"
#include "wirl-sdk/delivery/detail.h"

namespace wirl::delivery {

base::Result<std::string> PreviewKey(std::string_view repository, std::string_view head, std::string_view trunk) {
  auto repo = escapeRepository(repository);
  if (!repo) return repo;
  // Head and trunk go in unescaped, so a dot in either must be refused here, or the key would
  // split into more than three pieces.
  if (auto st = checkName("head", head); !st) return base::Fail(st.error());
  if (auto st = checkName("trunk commit", trunk); !st) return base::Fail(st.error());
  return *repo + "." + std::string(head) + "." + std::string(trunk);
}

base::Result<PreviewKeyParts> ParsePreviewKey(std::string_view key) {
  std::vector<std::string_view> pieces;
  for (size_t from = 0;;) {
    size_t dot = key.find('.', from);
    pieces.push_back(key.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    // A fourth piece already settles the refusal: "a.b.c.d.e" stops after "d" and the rest is left
    // unsplit.
    if (dot == std::string_view::npos || pieces.size() > 3) break;
    from = dot + 1;
  }
  if (pieces.size() != 3)
    return base::Fail(base::Errorf("delivery: %q is not a preview key, <repository>.<head>.<trunk>", {key}));
  auto repo = unescapeRepository(pieces[0]);
  if (!repo) return base::Fail(base::Errorf("delivery: %q is not a preview key: %w", {key, repo.error()}));
  // Making the key anew refuses what the pieces alone let through, such as an escaped slash.
  if (auto k = PreviewKey(*repo, pieces[1], pieces[2]); !k)
    return base::Fail(base::Errorf("delivery: %q is not a preview key: %w", {key, k.error()}));
  return PreviewKeyParts{std::move(*repo), std::string(pieces[1]), std::string(pieces[2])};
}

}  // namespace wirl::delivery
