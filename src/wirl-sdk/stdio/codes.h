// The JSON-RPC 2.0 error codes that the host link and its peers use, named once. A plain header
// with no other dependency, so that the local host and tests can use it as well.
#pragma once

namespace wirl::stdio::codes {

// A method that is not served.
inline constexpr long long kNoMethod = -32601;
// Params that name nothing this bundle serves (an unknown tool, a notification without its record).
inline constexpr long long kBadParams = -32602;
// The host's own failure of a request.
inline constexpr long long kInternal = -32603;
// A handler's or a bundle's failure of a platform notification.
inline constexpr long long kFailed = -32000;
// A create refused because another writer wrote the key first.
inline constexpr long long kChanged = -32010;

}  // namespace wirl::stdio::codes
