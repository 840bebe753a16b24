// The platform notifications as the server hands them on; inside the host link only.
#pragma once

#include <memory>
#include <optional>

#include "json/json.h"
#include "wirl-sdk/stdio/session.h"

namespace wirl::stdio::detail {

// Each reads its params, looks the handler up in the session's tables (Handlers, under its own
// lock) and either answers at once with an error or starts a task that calls the handler and
// answers.
void dispatchEvent(const std::shared_ptr<Session>& link, const json::Raw& id, std::optional<json::Value> params);
void dispatchState(const std::shared_ptr<Session>& link, const json::Raw& id, std::optional<json::Value> params);
void dispatchProvision(const std::shared_ptr<Session>& link, const json::Raw& id, std::optional<json::Value> params);
void dispatchWork(const std::shared_ptr<Session>& link, const json::Raw& id, std::optional<json::Value> params);
void dispatchProof(const std::shared_ptr<Session>& link, const json::Raw& id, std::optional<json::Value> params);

}  // namespace wirl::stdio::detail
