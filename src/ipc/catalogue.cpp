#include "ipc/catalogue.h"

#include <array>
#include <vector>

namespace halvane::ipc {

namespace {

constexpr CommandKind Task = CommandKind::Task;
constexpr CommandKind Inline = CommandKind::Inline;

#define HALVANE_COMMAND(name, kind, area, injected, keys) CatalogueEntry{name, kind, area, injected, keys},
constexpr CatalogueEntry kEntries[] = {
#include "ipc/catalogue_table.inc"
};
#undef HALVANE_COMMAND

constexpr std::size_t kMinLen = 7, kMaxLen = 35;

// Names bucketed by byte length: a call compares only against names of its own length.
struct Buckets {
  std::array<std::vector<const CatalogueEntry*>, kMaxLen + 1> by_len;
  Buckets() {
    for (const auto& e : kEntries) by_len[e.name.size()].push_back(&e);
  }
};

const Buckets& buckets() {
  static const Buckets b;
  return b;
}

}  // namespace

std::span<const CatalogueEntry> catalogue() { return kEntries; }

const CatalogueEntry* find_command(std::string_view name) {
  if (name.size() < kMinLen || name.size() > kMaxLen) return nullptr;
  for (const auto* e : buckets().by_len[name.size()])
    if (e->name == name) return e;
  return nullptr;
}

}  // namespace halvane::ipc
