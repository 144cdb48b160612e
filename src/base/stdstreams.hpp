// base: the process's standard output and error as C++ streams.
#pragma once

#include <ostream>

namespace hivekit {

// Standard output and error for code that writes to a std::ostream. They stand
// in for std::cout and std::cerr: naming those brings in <iostream>, whose
// set-up (the C++ locale and eight stream objects) runs before main in every
// process, about a millisecond here, even for shell completion, which prints
// through stdio alone. These are built on first use instead. They hold no
// buffer of their own and write through C stdio's, so their text interleaves
// with printf and fwrite exactly as std::cout's does, and the error stream
// flushes standard output before it writes, as std::cerr does.
std::ostream& StdoutStream();
std::ostream& StderrStream();

}  // namespace hivekit
