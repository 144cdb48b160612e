// The catalogue as the registry lists it: resources in their reply forms
// (EntryVo, DetailVo, ListVo) and the list filters of the list endpoints.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "registry-server/http.hpp"
#include "registry-server/store.hpp"

namespace hivekit::registryserver {

struct ListFilter {
  std::string Keyword, Type, Source, Category, Tag, Author, Sort, Order;
  bool Mine = false;
  int Page = 0;  // paging applies only when both are above 0
  int PageSize = 0;
};

ListFilter FilterFromRequest(const Request& req);

// The list reply (ListVo) of the resources that pass the filter, sorted and paged.
nlohmann::json ListVo(const std::vector<Resource>& resources, const ListFilter& filter,
                      const std::optional<User>& viewer);
// One resource as listed (EntryVo); canEdit for its owner and tenant managers.
nlohmann::json EntryVo(const Resource& r, const std::optional<User>& viewer);
// The detail reply (DetailVo); `integrity` replaces every version's integrity when set.
nlohmann::json DetailVo(const Resource& r, const std::optional<User>& viewer,
                        const std::optional<std::string>& integrity = std::nullopt);

}  // namespace hivekit::registryserver
