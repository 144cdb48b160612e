/*
 * Checks JSON text and updates agents' files for the editors of this package. CheckJson lets the
 * scanner decide and runs nlohmann's parser only on refused text, to get its wording through
 * Syntax and JsonError. UpdateAgentFile wraps reading and writing as callbacks and leaves their
 * order, with the edit between them, to flock.
 */
#include "mcp/internal.hpp"

#include "base/jsonraw.hpp"
#include "base/strings.hpp"
#include "flock/flock.hpp"
#include "fsx/fsx.hpp"
#include "platform/syserror.hpp"

namespace hivekit::mcp::internal {

Error JsonError(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (auto end = text.find("] "); StartsWith(text, "[json.exception.") && end != text.npos)
    text.remove_prefix(end + 2);
  return Error(std::string(text));
}

namespace {
// Accepts every event and keeps the first error.
class Syntax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = JsonError(e);
    // Returning false ends the parse, so a later error can't replace this one.
    return false;
  }

  std::optional<Error> error;
};
}  // namespace

Status CheckJson(std::string_view text) {
  auto valid = jsonraw::Validate(text);
  if (valid) return {};
  Syntax syntax;
  // nlohmann may accept what the scanner refused, such as very deep nesting; the scanner's own
  // error is returned then.
  if (nlohmann::json::sax_parse(text, &syntax) || !syntax.error) return valid;
  return Fail(*syntax.error);
}

Status UpdateAgentFile(
    const std::filesystem::path& file,
    const std::function<Result<std::optional<std::string>>(const std::optional<std::string>&)>&
        edit) {
  // A missing file reaches the edit as an empty optional, not as an error.
  auto read = [&]() -> Result<std::optional<std::string>> {
    auto text = fsx::ReadFileIfExists(file);
    if (!text) return Wrap("read " + file.string(), text.error());
    return text;
  };
  auto write = [&](const std::string& text) -> Status {
    if (auto st = fsx::AtomicWriteText(file, text); !st)
      return Wrap("write " + file.string(), st.error());
    return {};
  };
  // The edit can run more than once, so it must work from its argument alone and not build on an
  // earlier run.
  return flock::UpdateSharedFile(Context::Background(), file, read, edit, write);
}

}  // namespace hivekit::mcp::internal
