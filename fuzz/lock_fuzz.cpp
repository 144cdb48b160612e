// libFuzzer target for the lock-file reader: any text is read or refused
// without a crash; the one-pass listing, when it settles a text alone, agrees
// with the full reader; and what the reader accepts is written and read back
// to the same records.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"

namespace model = hivekit::model;

namespace {

struct Row {
  std::string name, type, version;
  bool disabled = false;
  std::vector<std::string> agents, disabled_agents;
  bool operator==(const Row&) const = default;
};

model::LockListingVisitor Collect(std::vector<Row>& rows) {
  return [&rows](const model::LockListingRow& r) {
    Row row{std::string(r.Name), std::string(r.Type), std::string(r.Version), r.Disabled, {}, {}};
    for (std::string_view a : r.Agents) row.agents.emplace_back(a);
    for (std::string_view a : r.DisabledAgents) row.disabled_agents.emplace_back(a);
    rows.push_back(std::move(row));
  };
}

[[noreturn]] void Finding(const char* what) {
  fprintf(stderr, "lock fuzz: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<Row> scanned;
  const bool settled = model::ScanLockListing(text, Collect(scanned));
  auto lf = model::ParseLockFile(text);
  if (settled) {
    if (!lf) Finding("the listing scan accepted a text the reader refuses");
    std::vector<Row> listed;
    model::ListLockFile(*lf, Collect(listed));
    if (listed != scanned) Finding("the listing scan and the reader disagree");
  }
  if (!lf) return 0;

  const std::string written = model::MarshalLockFile(*lf);
  auto again = model::ParseLockFile(written);
  if (!again) Finding("the reader refuses what the writer wrote");
  if (again->Version != lf->Version || again->Resources != lf->Resources)
    Finding("written and read back, the records changed");
  if (model::MarshalLockFile(*again) != written) Finding("writing is not stable");
  return 0;
}
