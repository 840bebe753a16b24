// The platform notifications as the server hands them on, and the dotted-name splitting that
// their matchers share; inside the host link only.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "wirl-sdk/stdio/session.h"

namespace wirl::stdio::detail {

// Each reads its params, looks at the tables under mu and either answers at once with an error
// or starts a task that calls the handler and answers.
void dispatchEvent(const std::shared_ptr<Session>& link, const json::Raw& id, std::optional<json::Value> params);
void dispatchState(const std::shared_ptr<Session>& link, const json::Raw& id, std::optional<json::Value> params);
void dispatchProvision(const std::shared_ptr<Session>& link, const json::Raw& id, std::optional<json::Value> params);
void dispatchWork(const std::shared_ptr<Session>& link, const json::Raw& id, std::optional<json::Value> params);
void dispatchProof(const std::shared_ptr<Session>& link, const json::Raw& id, std::optional<json::Value> params);

// Cuts a dotted name at every "."; an empty text gives one empty token, two dots in a row an
// empty token between them.
std::vector<std::string_view> splitDots(std::string_view s);

}  // namespace wirl::stdio::detail
