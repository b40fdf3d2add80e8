// The reference of the pipeline file in one language: its keywords, rules, predefined
// variables, image presets and differences, as the info page shows it and "/api/v1/ci/spec"
// serves it as JSON. The texts come from the message catalogs. Uses i18n and images.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "images/images.h"

namespace wendrix::cispec {

// One keyword or variable with its meaning; Where is set for variables only.
struct Item {
  std::string Name;
  std::string Meaning;
  std::string Where;
};

// One image preset as the reference lists it.
struct PresetRow {
  std::string Name;
  std::string Base;
  std::vector<std::string> Tools;  // Empty for a ready image used as it is.
};

struct Section {
  std::string ID;  // The anchor on the info page.
  std::string Title;
  std::string Intro;  // May be empty.
  std::string Kind;   // "keywords", "variables", "list" or "presets".
  std::vector<Item> Items;
  std::vector<std::string> Lines;
  std::vector<PresetRow> Presets;
};

struct Doc {
  std::string File;     // "wend-ci-cd.yml".
  std::string Example;  // A small pipeline file.
  std::vector<Section> Sections;
};

Doc Build(std::string_view lang, const std::vector<images::Preset>& presets);
// The document as JSON with the keys "file", "example" and "sections"; "<", ">" and "&" are
// escaped inside texts.
std::string Marshal(const Doc& doc);

}  // namespace wendrix::cispec
