// The field tables of the platform notifications' records (notify.h): one table per record
// drives its reading and its writing. Inside the host link and its tests only.
#pragma once

#include "json/record_fields.h"
#include "wirl-sdk/stdio/notify.h"

namespace wirl::stdio::detail {

inline constexpr json::Record kEnvelopeFields{
    json::Column{"key", &Envelope::Key},
    json::Column{"node", &Envelope::Node},
    json::Column{"body", &Envelope::Body},
    json::Column{"headers", &Envelope::Headers, json::kLeftOutWhenEmpty},
};

inline constexpr json::Record kStateChangeFields{
    json::Column{"state", &StateChange::State},
    json::Column{"key", &StateChange::Key},
    json::Column{"op", &StateChange::Op},
    json::Column{"value", &StateChange::Value, json::kLeftOutWhenEmpty},
    json::Column{"revision", &StateChange::Revision},
    json::Column{"current", &StateChange::Current},
};

inline constexpr json::Record kProvisionChangeFields{
    json::Column{"kind", &ProvisionChange::Kind},
    json::Column{"key", &ProvisionChange::Key},
    json::Column{"value", &ProvisionChange::Value, json::kLeftOutWhenEmpty},
    json::Column{"refused", &ProvisionChange::Refused, json::kLeftOutWhenEmpty},
};

inline constexpr json::Record kWorkFields{
    json::Column{"worker", &Work::Worker, json::kLeftOutWhenEmpty},
    json::Column{"subject", &Work::Subject},
    json::Column{"body", &Work::Body},
    json::Column{"headers", &Work::Headers, json::kLeftOutWhenEmpty},
};

}  // namespace wirl::stdio::detail
