/*
 * Lets a manifest digest serve unchanged as its own key once isHex64 accepts it, and otherwise
 * quotes the refused text.
 */
#include "wirl-sdk/delivery/manifests.h"

#include "base/text.h"
#include "wirl-sdk/delivery/detail.h"

namespace wirl::delivery {

base::Result<std::string> ManifestsKey(std::string_view digest) {
  if (isHex64(digest)) return std::string(digest);
  return base::Fail(base::Errorf("delivery: %q is not a manifest digest, 64 lowercase hex digits", {digest}));
}

}  // namespace wirl::delivery
