/*
 * Checks which version FindAvailability offers for an installed registry resource, given its
 * version policy. Each row builds a fake registry that answers GetEntry with the row's latest and
 * version list and fails listing, download and publish calls. A lock entry with the installed
 * version goes in with the policy, and the resulting Availability is compared on Latest, Target
 * and Behind.
 */
#include "workflow/update.hpp"

#include <gtest/gtest.h>

namespace hivekit::workflow {
namespace {

// A registry that lists one resource's versions and can do nothing else.
class Listing final : public registry::Provider {
 public:
  Listing(std::string latest, std::vector<std::string> versions)
      : latest_(std::move(latest)), versions_(std::move(versions)) {}
  Result<registry::SkillsList> GetSkillsList(const Context&, const registry::FindFilters&,
                                             registry::Page) const override {
    return Fail("not here");
  }
  // The requested version is ignored; the name is echoed back, with the same latest and list
  // whatever is asked.
  Result<registry::RegistryEntry> GetEntry(const Context&, std::string_view name,
                                           std::string_view) const override {
    registry::RegistryEntry e;
    e.Entry.Name = name;
    e.Entry.Version = latest_;
    e.Latest = latest_;
    e.Versions = versions_;
    return e;
  }
  Result<registry::FetchedResource> FetchResource(const Context&, const model::MarketplaceEntry&,
                                                  source::ResolveOptions) const override {
    return Fail("no downloads");
  }
  Result<registry::PublishResult> Publish(const Context&, const registry::LocalPackage&,
                                          const registry::PublishOptions&) const override {
    return Fail("not here");
  }
  std::string ResourceAuthMode() const override { return registry::kAuthMav; }

 private:
  std::string latest_;
  std::vector<std::string> versions_;
};

// With 1.3.0 and 2.0.0 on offer, ^1.2.0 stops at 1.3.0, while ~1.2.0 stays within 1.2.x and takes
// 1.2.5. In the last row the registry's latest, 1.4.0, is older than the installed 1.5.0, so the
// target stays 1.5.0.
TEST(FindAvailabilityTest, ARegistryResourceGoesToTheNewestItsPolicyAllowsAndNeverBack) {
  struct Case {
    std::string installed, policy, latest;
    std::vector<std::string> versions;
    std::string target;
    bool behind;
  } cases[] = {
      {"1.0.0", "", "1.1.0", {"1.0.0", "1.1.0"}, "1.1.0", true},
      {"1.0.0", "latest", "2.0.0", {"1.0.0", "2.0.0"}, "2.0.0", true},
      {"1.2.0", "^1.2.0", "2.0.0", {"1.2.0", "1.3.0", "2.0.0"}, "1.3.0", true},
      {"1.2.0", "~1.2.0", "2.0.0", {"1.2.0", "1.2.5", "1.3.0", "2.0.0"}, "1.2.5", true},
      {"1.0.0", "=1.2.0", "2.0.0", {"1.0.0", "1.2.0", "2.0.0"}, "1.2.0", true},
      {"1.3.0", "^1.2.0", "2.0.0", {"1.3.0", "2.0.0"}, "1.3.0", false},
      // Nothing the policy allows (the daemon would take the latest): it stays.
      {"2.0.0", "^3.0.0", "2.1.0", {"2.0.0", "2.1.0"}, "2.0.0", false},
      {"1.5.0", "", "1.4.0", {"1.4.0"}, "1.5.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed + " " + c.policy);
    Listing registry(c.latest, c.versions);
    model::LockEntry entry;
    entry.Version = c.installed;
    entry.Source.Type = model::kLockSourceServer;
    Availability a =
        FindAvailability(Context(), &registry, "kit", entry, c.policy, false, GitRef::kRecorded);
    EXPECT_FALSE(a.Failure);
    // Latest is the registry's newest even when the policy rules it out, as with 2.0.0 under
    // ^1.2.0; Target respects the policy.
    EXPECT_EQ(a.Latest, c.latest);
    EXPECT_EQ(a.Target, c.target);
    EXPECT_EQ(a.Behind(), c.behind);
  }
}

}  // namespace
}  // namespace hivekit::workflow
