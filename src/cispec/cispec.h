// The reference of the pipeline file in one language: its top-level and job keywords, the
// fields of a rule, the predefined variables with where each exists, the differences and the
// image presets, as the info page shows it and "/api/v1/ci/spec" serves it as JSON. Every
// text a reader sees comes from the message catalogs ("info." keys); ids, kinds, names and
// scopes are the same in every language. Uses i18n and images.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "images/images.h"

namespace wendrix::cispec {

// A keyword as written in the pipeline file.
struct Item {
  std::string Name;
  std::string Summary;
};

struct Variable {
  std::string Name;
  std::string Scope;  // "both", "container" or "mr".
  std::string Where;  // The catalog text of the scope.
  std::string Summary;
};

struct Preset {
  std::string Name;     // The alias a job names as its image.
  std::string Runtime;  // The Dockerfile's runtime comment; a ready image's image.
  std::string From;     // The base image; a ready image's image.
  std::vector<std::string> Tools;
  std::string Mode;  // "image" for a ready image used as it is, else "dockerfile".
};

// One section carries one of the four lists, as Kind says: "keywords" (Items), "variables",
// "list" (Lines) or "presets".
struct Section {
  std::string ID;
  std::string Title;
  std::string Intro;  // May be empty.
  std::string Kind;
  std::vector<Item> Items;
  std::vector<Variable> Variables;
  std::vector<std::string> Lines;
  std::vector<Preset> Presets;
};

struct Doc {
  std::string File;     // "wend-ci-cd.yml".
  std::string Example;  // A small pipeline file.
  std::vector<Section> Sections;
};

// The reference in the language code given (as i18n::T takes it) with the built-in presets,
// or with the presets given, in their order (an empty list gives a presets section without
// presets).
Doc Build(std::string_view lang);
Doc Build(std::string_view lang, const std::vector<images::Preset>& presets);

// Compact JSON with the fields in their declared order, the empty optional lists and intro
// left out (a preset's tools always written), "<", ">" and "&" escaped inside texts, and a
// line feed at the end.
std::string Marshal(const Doc& doc);

}  // namespace wendrix::cispec
