#include "base/stdstreams.hpp"

#include <cstdio>
#include <streambuf>

namespace hivekit {

namespace {

// Every character goes straight to the FILE, as libstdc++'s stdio-synced
// buffers do for std::cout.
class StdioBuf final : public std::streambuf {
 public:
  explicit StdioBuf(std::FILE* file) : file_(file) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(c, file_) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<size_t>(n), file_));
  }
  int sync() override { return std::fflush(file_) == 0 ? 0 : -1; }

 private:
  std::FILE* file_;
};

// Never destroyed: a daemon thread may still log while the process exits.
std::ostream& Over(std::FILE* file) { return *new std::ostream(new StdioBuf(file)); }

}  // namespace

std::ostream& StdoutStream() {
  static std::ostream& out = Over(stdout);
  return out;
}

std::ostream& StderrStream() {
  // Tied to standard output, as std::cerr is to std::cout: what a command
  // printed before an error reaches a shared file or pipe before the error.
  static std::ostream& err = [] -> std::ostream& {
    std::ostream& e = Over(stderr);
    e.tie(&StdoutStream());
    return e;
  }();
  return err;
}

}  // namespace hivekit
