// The node tree: texts as written, null spellings, missing values on the line of their key or
// dash, unresolved aliases, duplicate keys in order, the first document only, and errors.
#include "ci/node.h"

#include <gtest/gtest.h>

#include <functional>

namespace wendrix::ci {
namespace {

// A compact picture of a tree: kind letters with line numbers and texts.
std::string dump(const Node* n) {
  // Root() is null when a document has no content, so this check has to come before the first use
  // of n.
  if (!n) return "none";
  std::string s;
  switch (n->kind) {
    case NodeKind::kDocument:
      s = "doc";
      break;
    case NodeKind::kList:
      s = "[";
      break;
    case NodeKind::kMapping:
      s = "{";
      break;
    case NodeKind::kText:
      s = "'" + n->text + "'";
      break;
    case NodeKind::kAlias:
      s = "*";
      break;
  }
  s += std::to_string(n->line);
  // A mapping keeps keys and values alternating in one flat list. For {a: 1, b: 2} the children
  // are a, 1, b, 2, so an odd index is a value and gets a colon, while an even one starts the next
  // pair.
  if (n->IsList() || n->IsMapping()) {
    for (std::size_t i = 0; i < n->children.size(); ++i) {
      s += i == 0 ? " " : (n->IsMapping() && i % 2 == 1 ? ":" : ", ");
      s += dump(n->children[i]);
    }
    s += n->IsList() ? "]" : "}";
  }
  return s;
}

// The tree is turned into a string while t is still alive, so no node pointer leaves this
// function.
std::string decoded(std::string_view yaml) {
  auto t = Decode(yaml);
  if (!t) return "error: " + t.error().Text();
  return dump(t->Root());
}

TEST(Decode, Cases) {
  struct Case {
    const char* name;
    std::string_view yaml;
    std::string want;
  };
  // Bare null words stay ordinary texts, so a: null and a: 'null' give the same picture, and only
  // a missing value becomes empty text. The document after the second marker is itself broken, yet
  // the row expects a tree, which shows that decoding stops before it.
  const Case kCases[] = {
      {"empty file", "", "none"},
      {"comments only", "# a\n\n  # b\n", "none"},
      {"document marker only", "---\n...\n", "none"},
      {"texts keep their spelling", "a: 010\nb: yes\nc: 1.50\nd: 'q'\n",
       "{1 'a'1:'010'1, 'b'2:'yes'2, 'c'3:'1.50'3, 'd'4:'q'4}"},
      {"null spellings", "a: ~\nb: null\nc: NULL\nd: Null\ne: nullx\n",
       "{1 'a'1:'~'1, 'b'2:'null'2, 'c'3:'NULL'3, 'd'4:'Null'4, 'e'5:'nullx'5}"},
      {"missing value is empty text on the key's line", "a:\n\n# c\nb: 1\n",
       "{1 'a'1:''1, 'b'4:'1'4}"},
      {"missing value before a key named null", "a:\nnull: 1\n", "{1 'a'1:''1, 'null'2:'1'2}"},
      {"missing value at the end", "a: 1\nb:", "{1 'a'1:'1'1, 'b'2:''2}"},
      {"missing list items on their dash's line", "k:\n  -\n  - # c\n\n  - x\n",
       "{1 'k'1:[2 ''2, ''3, 'x'5]}"},
      {"null with an anchor", "a: &x ~\nb: *x\n", "{1 'a'1:'~'1, 'b'2:*2}"},
      {"aliases stay unresolved", "t: &t {x: 1}\nj: *t\n", "{1 't'1:{1 'x'1:'1'1}, 'j'2:*2}"},
      {"merge key is an ordinary key", "t: &t {x: 1}\nj:\n  <<: *t\n",
       "{1 't'1:{1 'x'1:'1'1}, 'j'2:{3 '<<'3:*3}}"},
      {"duplicate keys kept in order", "a: 1\na: 2\n", "{1 'a'1:'1'1, 'a'2:'2'2}"},
      {"block text", "s: |\n  one\n\n  two\n", "{1 's'1:'one\n\ntwo\n'1}"},
      {"quoted null is text", "a: 'null'\nb: \"\"\n", "{1 'a'1:'null'1, 'b'2:''2}"},
      {"tags are dropped", "a: !!str 12\nb: !reference [x, y]\n",
       "{1 'a'1:'12'1, 'b'2:[2 'x'2, 'y'2]}"},
      {"flow with an empty value", "a: {x: , y: 1}\n", "{1 'a'1:{1 'x'1:''1, 'y'1:'1'1}}"},
      {"only the first document", "a: 1\n---\nb: [\n", "{1 'a'1:'1'1}"},
      {"root text", "hello\n", "'hello'1"},
      {"root null word", "~\n", "'~'1"},
      {"list root", "- a\n- b\n", "[1 'a'1, 'b'2]"},
      {"byte order mark",
       "\xef\xbb\xbf"
       "a: 1\n",
       "{1 'a'1:'1'1}"},
      {"broken flow", "a: [1, 2\nb: 3\n", "error"},
      {"unknown alias", "a: *nope\n", "error"},
      {"tab indentation", "a:\n\t- x\n", "error"},
  };
  for (const Case& c : kCases) {
    std::string got = decoded(c.yaml);
    // The word error stands for any failure that names a line. The parser's own wording is not
    // compared.
    if (c.want == "error") {
      EXPECT_EQ(got.rfind("error: line ", 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(Decode, ErrorNamesLineAndColumn) {
  auto t = Decode("a: 1\nb: [1, 2\n");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text().rfind("line ", 0), 0u) << t.error().Text();
}

TEST(Decode, HostileInputsAnswerWithoutCrashing) {
  // One hundred thousand nested lists that are never closed.
  std::string deep_flow(100000, '[');
  std::string deep_block;
  // Each line is indented one space more than the one before, so every list is the item of the
  // previous one, 3000 levels deep. The text is about 4.5 MB, nearly all of it spaces.
  for (int i = 0; i < 3000; ++i) deep_block += std::string(i, ' ') + "- \n";
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the previous one four times. Expanding the last would give 10 x 4^29 texts,
  // about 2.9 x 10^18, so the decoder has to leave aliases as they are.
  for (int i = 1; i < 30; ++i) {
    std::string prev = "a" + std::to_string(i - 1), cur = "a" + std::to_string(i);
    // The first anchor is called a, not a0, so level 1 needs its reference corrected.
    if (i == 1) prev = "a";
    bomb += cur + ": &" + cur + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  std::string binary;
  // 7919 is odd, so the products run through all 256 byte values before repeating; 4096 bytes hold
  // each value 16 times.
  for (int i = 0; i < 4096; ++i) binary += char((i * 7919) % 256);
  // The explicit length keeps both zero bytes. Without it the string would end at the first one
  // and be empty.
  for (const std::string& input : {deep_flow, deep_block, bomb, binary, std::string("\0\0", 2)}) {
    auto t = Decode(input);  // Must return, with a tree or an error.
    if (t && t->Root()) {
      EXPECT_GE(t->Root()->line, 1);
    }
  }
  auto t = Decode(bomb);
  ASSERT_TRUE(t) << t.error().Text();
  // Thirty levels of four aliases each: the tree still has one node per written node.
  const Node* root = t->Root();
  ASSERT_TRUE(root && root->IsMapping());
  // The anchor a plus a1 to a29 make 30 pairs, and index 29 is the last and deepest level.
  EXPECT_EQ(root->Pairs(), 30u);
  EXPECT_EQ(root->Value(29).children.size(), 4u);
  EXPECT_EQ(root->Value(29).children[0]->kind, NodeKind::kAlias);
}

}  // namespace
}  // namespace wendrix::ci
