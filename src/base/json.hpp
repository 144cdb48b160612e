// base: the program's JSON text writer. Every file the program owns and every
// --json document is written through it, so that the bytes match what the
// organisation's other tools (written in Go) write for the same value.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.hpp"
#include "base/jsonstyle.hpp"

namespace hivekit {

// The value as Go's encoding/json writes it: "<", ">", "&", U+2028 and U+2029
// escaped as \u00XX/\u20XX, other non-ASCII as is, invalid UTF-8 as \ufffd,
// empty containers as {} and [], floats in Go's shortest form (1.0 as 1).
// Objects keep the container's key order (ascending bytes for nlohmann::json).
// Fails with "json: unsupported value: NaN" (or +Inf/-Inf) and on binary values.
Result<std::string> EncodeJSON(const nlohmann::ordered_json& v, JsonStyle style);
Result<std::string> EncodeJSON(const nlohmann::json& v, JsonStyle style);

}  // namespace hivekit
