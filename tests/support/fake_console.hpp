// A stand-in for the terminal in prompt tests: the prompts read `input` (then
// end of input) and their questions are collected for inspection.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "prompt/prompt.hpp"

namespace hivekit::testing {

class FakeConsole {
 public:
  explicit FakeConsole(std::string_view input) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    in_read_ = in[0];
    out_read_ = out[0];
    out_write_ = out[1];
    // Pipes hold 64 KiB; test input is far smaller, so it can be written up front.
    if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
      throw std::runtime_error("write input");
    close(in[1]);
    fcntl(out_read_, F_SETFL, O_NONBLOCK);
    streams_.emplace(in_read_, out_write_);
  }
  ~FakeConsole() {
    streams_.reset();
    close(in_read_);
    close(out_read_);
    close(out_write_);
  }
  FakeConsole(const FakeConsole&) = delete;
  FakeConsole& operator=(const FakeConsole&) = delete;

  // Everything the prompts wrote since the last call.
  std::string Output() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_read_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }

 private:
  int in_read_ = -1, out_read_ = -1, out_write_ = -1;
  std::optional<prompt::ScopedStreams> streams_;
};

}  // namespace hivekit::testing
