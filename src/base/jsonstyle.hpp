// base: how JSON text is laid out, for both of the program's JSON writers.
#pragma once

namespace hivekit {

enum class JsonStyle {
  kCompact,   // no blanks at all: {"a":[1,2]}
  kIndented,  // two blanks per level, "key": value, no trailing line feed
};

}  // namespace hivekit
