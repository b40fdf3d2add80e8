/*
 * Finds a language by lowering the path, cutting it to its last component, and trying first the
 * extension table and then two whole file names.
 */
#include "card/lang.h"

#include <unordered_map>

#include "base/strings.h"

namespace wendrix::card {

namespace {

const std::unordered_map<std::string_view, std::string_view>& extensions() {
  static const std::unordered_map<std::string_view, std::string_view> kTable = {
      {".go", "Go"},         {".py", "Python"},      {".js", "JavaScript"}, {".jsx", "JavaScript"},
      {".ts", "TypeScript"}, {".tsx", "TypeScript"}, {".rs", "Rust"},       {".java", "Java"},
      {".rb", "Ruby"},       {".php", "PHP"},        {".c", "C"},           {".h", "C"},
      {".cpp", "C++"},       {".cc", "C++"},         {".cs", "C#"},         {".swift", "Swift"},
      {".kt", "Kotlin"},     {".html", "HTML"},      {".css", "CSS"},       {".scss", "SCSS"},
      {".vue", "Vue"},       {".sh", "Shell"},       {".yml", "YAML"},      {".yaml", "YAML"},
      {".sql", "SQL"},       {".lua", "Lua"},
  };
  return kTable;
}

}  // namespace

std::string langByName(std::string_view path) {
  // Must outlive name, which is only a view into it.
  std::string lower = base::ToLower(path);
  std::string_view name = lower;
  // Directories go first, so in "conf.go/readme" the dot does not count as an extension.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // The last dot decides: "app.test.ts" looks up ".ts". An extension missing from the table falls
  // through, so "Dockerfile.dev" ends with an empty result.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    auto it = extensions().find(name.substr(dot));
    if (it != extensions().end()) return std::string(it->second);
  }
  if (name == "makefile") return "Makefile";
  if (name == "dockerfile") return "Dockerfile";
  return {};
}

}  // namespace wendrix::card
