// libFuzzer target for the resource manifest readers, a SKILL.md's front
// matter and a Claude Code marketplace's manifest among them: any text is decoded, checked or
// refused without a crash (and, the front matter bounded before its parser, quickly: the run's
// timeout), and an accepted plugin.json is written and read back to the same
// record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "marketplace/marketplace.hpp"
#include "model/model.hpp"
#include "source/claude_marketplace.hpp"

namespace model = hivekit::model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)hivekit::marketplace::ValidatePluginJsonRaw(text);
  (void)model::ParseMarketplaceEntry(text);
  (void)model::ParseSourceRef(text);
  (void)model::ParseMcpServerConfig(text);
  (void)hivekit::marketplace::ParseSkillFrontMatter(text, "SKILL.md");
  (void)hivekit::source::ParseClaudeMarketplace(text);

  auto manifest = model::ParsePluginJson(text);
  if (!manifest) return 0;
  for (auto style : {hivekit::JsonStyle::kCompact, hivekit::JsonStyle::kIndented}) {
    auto again = model::ParsePluginJson(model::MarshalPluginJson(*manifest, style));
    if (!again || !(*again == *manifest)) {
      fprintf(stderr, "manifest fuzz: written and read back, the manifest changed\n");
      abort();
    }
  }
  return 0;
}
