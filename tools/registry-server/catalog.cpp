/*
 * Turns query parameters into a ListFilter and resources into the JSON replies of the listing.
 * FilterFromRequest reads the request; ListVo then keeps the resources that Passes accepts, sorts
 * pointers to them, cuts out one page and renders each through EntryVo, which DetailVo also uses
 * for its entry part. The functions keep no state between calls. Bad input is not reported: an
 * unusable number becomes 0 and a missing parameter an empty string, and both mean that no such
 * restriction applies.
 */
#include "registry-server/catalog.hpp"

#include <algorithm>
#include <charconv>

#include "base/strings.hpp"

namespace hivekit::registryserver {
namespace {

using json = nlohmann::json;

// Caps what a client may ask for per page: pageSize=1000 is treated as 200.
constexpr int kMaxPageSize = 200;

// The whole text must be a number that fits an int. "12" gives 12, while "", "12x", "-3" and an
// overflowing value all give 0, which ListVo takes as not paged. from_chars stops quietly at the
// first non-digit, so the pointer comparison is what rejects "12x".
int ParsePositive(const std::string& text) {
  int n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size() || n < 0) return 0;
  return n;
}

// Compares case-sensitively, unlike the type filter, and hands an unknown type back unchanged so
// that it still has a label.
std::string TypeLabel(const std::string& type) {
  if (type == "SKILL") return "Skill";
  if (type == "PLUGIN") return "Plugin";
  if (type == "MCP") return "MCP";
  return type;
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  return Contains(ToLowerAscii(haystack), ToLowerAscii(needle));
}

bool EqualsFold(std::string_view a, std::string_view b) {
  return ToLowerAscii(a) == ToLowerAscii(b);
}

bool Passes(const Resource& r, const ListFilter& f, const std::optional<User>& viewer) {
  // One hit in the name, the description or a tag is enough for the keyword, whereas the filters
  // after it must all hold.
  if (!f.Keyword.empty()) {
    bool hit = ContainsFold(r.Name, f.Keyword) || ContainsFold(r.Description, f.Keyword);
    for (const auto& t : r.Tags) hit = hit || ContainsFold(t, f.Keyword);
    if (!hit) return false;
  }
  // From here on an empty filter field is skipped, and a set one must equal the whole value apart
  // from ASCII case.
  if (!f.Type.empty() && !EqualsFold(r.Type, f.Type)) return false;
  if (!f.Source.empty() && !EqualsFold(r.Source, f.Source)) return false;
  if (!f.Category.empty() && !EqualsFold(r.Category, f.Category)) return false;
  if (!f.Tag.empty() && std::none_of(r.Tags.begin(), r.Tags.end(),
                                     [&](const auto& t) { return EqualsFold(t, f.Tag); })) {
    return false;
  }
  // The author filter accepts part of the displayed name. Mine instead compares the owner exactly,
  // and without a viewer it matches nothing.
  if (!f.Author.empty() && !ContainsFold(r.AuthorName, f.Author)) return false;
  if (f.Mine && (!viewer || r.Owner != viewer->Name)) return false;
  return true;
}

}  // namespace

ListFilter FilterFromRequest(const Request& req) {
  ListFilter f;
  f.Keyword = std::string(TrimSpace(req.Param("keyword")));
  f.Type = req.Param("type");
  f.Source = req.Param("source");
  f.Category = req.Param("category");
  f.Tag = req.Param("tag");
  f.Author = req.Param("author");
  f.Sort = req.Param("sort");
  // Lower-cased here because ListVo compares it with "asc" as it stands; Sort is lower-cased there
  // instead.
  f.Order = ToLowerAscii(req.Param("order"));
  f.Mine = ToLowerAscii(req.Param("mine")) == "true";
  f.Page = ParsePositive(req.Param("page"));
  f.PageSize = std::min(ParsePositive(req.Param("pageSize")), kMaxPageSize);
  return f;
}

json EntryVo(const Resource& r, const std::optional<User>& viewer) {
  json e = {{"name", r.Name},          {"description", r.Description},
            {"type", r.Type},          {"typeLabel", TypeLabel(r.Type)},
            {"source", r.Source},      {"sourceLabel", r.Source == "CLI" ? "命令行发布" : r.Source},
            {"originUrl", r.OriginUrl}};
  // The category and version keys are left out when there is no value, so readers of the entry
  // must cope with their absence.
  if (!r.Category.empty()) e["category"] = r.Category;
  e["tags"] = r.Tags;
  e["authorName"] = r.AuthorName;
  if (const auto* latest = r.Latest()) e["version"] = latest->Version;
  e["downloadCount"] = r.DownloadCount;
  e["updatedAt"] = r.UpdatedAt;
  // has_value comes first because the viewer is empty for an anonymous request, which then gets
  // false.
  e["canEdit"] = viewer.has_value() && (viewer->Name == r.Owner || viewer->TenantManager);
  return e;
}

json DetailVo(const Resource& r, const std::optional<User>& viewer,
              const std::optional<std::string>& integrity) {
  json versions = json::array();
  for (const auto& v : r.Versions) {
    versions.push_back({{"version", v.Version},
                        {"integrity", integrity.value_or(v.Integrity)},
                        {"publishedAt", v.PublishedAt},
                        {"publishedBy", v.PublishedBy},
                        {"publishedByName", v.PublishedByName},
                        {"releaseNotes", v.ReleaseNotes}});
  }
  // Without a version, "latest" is still present as an empty string, while the entry above it
  // drops its version key.
  const auto* latest = r.Latest();
  return {{"entry", EntryVo(r, viewer)},
          {"latest", latest ? latest->Version : ""},
          {"versions", std::move(versions)}};
}

json ListVo(const std::vector<Resource>& resources, const ListFilter& filter,
            const std::optional<User>& viewer) {
  // Pointers into `resources` spare copying each one while sorting; they are used only during this
  // call, while the caller's vector is alive.
  std::vector<const Resource*> hits;
  for (const auto& r : resources) {
    if (Passes(r, filter, viewer)) hits.push_back(&r);
  }
  std::string sort = ToLowerAscii(filter.Sort);
  bool by_name = sort == "name";
  bool by_downloads = sort == "downloadcount" || sort == "downloads" || sort == "hot";
  // Without an order, names run upwards and counts or times run from the largest down. A given
  // order other than "asc" means descending.
  bool ascending = filter.Order.empty() ? by_name : filter.Order == "asc";
  // An unknown sort key falls through to UpdatedAt. Equal counts or times are ordered by name,
  // upwards in both directions, and equal names in a name sort keep their input order, so the same
  // data gives the same pages.
  std::stable_sort(hits.begin(), hits.end(), [&](const Resource* a, const Resource* b) {
    if (by_name) return ascending ? a->Name < b->Name : a->Name > b->Name;
    int64_t x = by_downloads ? a->DownloadCount : a->UpdatedAt;
    int64_t y = by_downloads ? b->DownloadCount : b->UpdatedAt;
    if (x == y) return a->Name < b->Name;
    return ascending ? x < y : x > y;
  });

  size_t total = hits.size();
  // The unpaged case: the whole result counts as page 1, with its own length as the page size.
  size_t begin = 0, end = total;
  int page = 1;
  int page_size = static_cast<int>(total);
  if (filter.Page > 0 && filter.PageSize > 0) {
    page = filter.Page;
    page_size = filter.PageSize;
    // With 45 hits and 20 per page, page 3 covers indexes 40 to 44; page 4 would start at 60, is
    // held to 45 and comes out empty. Widening before the multiplication keeps a huge page number
    // from overflowing int.
    begin = std::min(total, static_cast<size_t>(page - 1) * static_cast<size_t>(page_size));
    end = std::min(total, begin + static_cast<size_t>(page_size));
  }
  json list = json::array();
  for (size_t i = begin; i < end; ++i) list.push_back(EntryVo(*hits[i], viewer));
  // The total counts the hits before paging, so a client can work out how many pages there are.
  return {{"list", std::move(list)}, {"total", total}, {"page", page}, {"pageSize", page_size}};
}

}  // namespace hivekit::registryserver
