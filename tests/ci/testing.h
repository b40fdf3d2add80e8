// Helpers of the pipeline-file tests: findings as readable lines and YAML snippets as nodes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ci/ci.h"
#include "ci/node.h"
#include "ci/parse.h"

namespace wendrix::ci::testing {

// "3 ci.err.script: script must be a list of commands": line, key and English text.
inline std::vector<std::string> Lines(const Issues& issues) {
  std::vector<std::string> out;
  for (const Issue& is : issues)
    out.push_back(std::to_string(is.Line) + " " + is.Key + ": " + is.Error());
  return out;
}

// A decoded snippet that keeps its tree alive.
struct Snippet {
  std::shared_ptr<Tree> tree;
  const Node* root = nullptr;
  // The value of the key "v" at the snippet's top level.
  const Node& Value() const {
    EXPECT_TRUE(root && root->IsMapping() && root->Pairs() == 1);
    return root->Value(0);
  }
};

inline Snippet Decoded(std::string_view yaml) {
  auto t = Decode(yaml);
  EXPECT_TRUE(t) << t.error().Text();
  Snippet s;
  if (!t) return s;
  s.tree = std::make_shared<Tree>(std::move(*t));
  s.root = s.tree->Root();
  return s;
}

// The snippet parsed as a whole pipeline file, includes read through read; a failure is the
// test's.
inline Parsed Parse(std::string_view yaml, const IncludeReader& read = nullptr) {
  IncludeBudget budget;
  auto p = parseBytes(yaml, read, {}, budget);
  EXPECT_TRUE(p) << p.error().Text();
  return p ? std::move(*p) : Parsed{};
}

}  // namespace wendrix::ci::testing
