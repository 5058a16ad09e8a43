/*
 * Keeps instance addresses in a flat list searched front to back by network name, and turns
 * connectivity outcomes into their JSON strings.
 */
#include "model/records.h"

namespace halvane::model {

AddressMap::AddressMap(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) insert_or_assign(e.first, e.second);
}

void AddressMap::insert_or_assign(std::string network, std::vector<InstanceAddress> addresses) {
  for (auto& e : entries_) {
    if (e.first == network) {
      e.second = std::move(addresses);
      return;
    }
  }
  entries_.emplace_back(std::move(network), std::move(addresses));
}

// The pointer aims into the map's own storage, so adding a network later may leave it dangling.
const std::vector<InstanceAddress>* AddressMap::find(std::string_view network) const {
  for (const auto& e : entries_) {
    if (e.first == network) return &e.second;
  }
  return nullptr;
}

// Names go unchecked here: given a duplicate, find would return just the first.
AddressMap AddressMap::from_unique(std::vector<Entry> entries) {
  AddressMap m;
  m.entries_ = std::move(entries);
  return m;
}

std::string_view to_string(ConnectivityStatus s) {
  switch (s) {
    case ConnectivityStatus::Full: return "FULL";
    case ConnectivityStatus::Partial: return "PARTIAL";
    case ConnectivityStatus::Blocked: return "BLOCKED";
    case ConnectivityStatus::NoRoute: return "NO_ROUTE";
    case ConnectivityStatus::Isolated: return "ISOLATED";
  }
  // Reached only by a value that matches no enumerator.
  return "FULL";
}

}  // namespace halvane::model
