// output: prints a command's one result, as text or as a JSON document, once
// per run. Results go to standard output, error lines to standard error.
#pragma once

#include <iosfwd>

#include "model/result.hpp"

namespace hivekit::output {

// JSON mode: the result's Data alone on success (null when none), else
// {"error": ..., "data": ...}, indented, with a line feed. Text mode: the
// Message on `out`, then on failure "错误: ..." and "建议: ..." on `err`.
void HandleResult(std::ostream& out, std::ostream& err, const model::CommandResult& result,
                  const model::GlobalOptions& options);

}  // namespace hivekit::output
