// The application's command table against the catalogue: every catalogue command is
// either registered or listed as not built, and the catalogue names the folder that
// registers it.

#include "app/commands.h"
#include "ipc/catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

using namespace halvane;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether some source file under src/<area>/ spells the name as a string literal.
bool area_names(std::string_view area, std::string_view name) {
  const fs::path dir = fs::path(HALVANE_SOURCE_DIR) / "src" / area;
  if (!fs::is_directory(dir)) return false;
  std::string literal(1, '"');
  (literal += name) += '"';
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".cpp" && read_text(e.path()).find(literal) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(CommandTable, EveryCatalogueCommandIsRegisteredOrListedAsNotBuilt) {
  auto table = app::build_command_table();  // throws on a name or kind mistake
  std::set<std::string_view> not_built;
  for (auto name : app::not_built_commands()) {
    EXPECT_TRUE(not_built.insert(name).second) << name << " is listed twice";
    EXPECT_NE(ipc::find_command(name), nullptr) << name << " is listed as not built but is no catalogue command";
  }
  for (const auto& e : ipc::catalogue()) {
    const bool registered = table.find(e.name) != nullptr;
    const bool listed = not_built.count(e.name) != 0;
    EXPECT_TRUE(registered || listed) << e.name << " is neither registered nor listed as not built";
    EXPECT_FALSE(registered && listed) << e.name << " is registered: take it off the not-built list";
  }
}

// A registered command's area column names the folder whose code registers it; a
// command not built yet names an area of the build order.
TEST(CommandTable, CatalogueAreaIsTheFolderOfTheCommand) {
  auto table = app::build_command_table();
  const std::string cmake = read_text(fs::path(HALVANE_SOURCE_DIR) / "CMakeLists.txt");
  const auto order_begin = cmake.find("# Areas, bottom first");
  ASSERT_NE(order_begin, std::string::npos);
  const std::string order = cmake.substr(order_begin, cmake.find("foreach(area IN LISTS", order_begin) - order_begin);
  std::set<std::string, std::less<>> areas;
  for (std::size_t i = 0; i < order.size();) {
    auto word = order.find_first_of("abcdefghijklmnopqrstuvwxyz", i);
    if (word == std::string::npos) break;
    auto end = order.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", word);
    areas.insert(order.substr(word, end - word));
    i = end;
  }
  for (const auto& e : ipc::catalogue()) {
    if (table.find(e.name))
      EXPECT_TRUE(area_names(e.area, e.name)) << e.name << ": no source under src/" << e.area << " names it";
    else
      EXPECT_TRUE(areas.count(e.area)) << e.name << ": " << e.area << " is not in the build order";
  }
}
