// The regular expressions that several parts of the program share, compiled once: full commit
// ids, Markdown and help links, closing keywords with the code spans they skip, and secret
// placeholders; and the closing-number steps built on them. All patterns are RE2 (linear time
// on any input). Uses base and RE2.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace wendrix::textpat {

// The whole text is a SHA-1 or SHA-256 object id in lower-case hexadecimal.
const re2::RE2& FullCommitID();
// "[text](target)": group 1 is the text.
const re2::RE2& MarkdownLink();
// href="/help/<name>.md#fragment": group 1 is the name, group 2 the optional fragment.
const re2::RE2& HelpLink();
// "fixes #12" and its kin: group 1 is the keyword, group 2 the number.
const re2::RE2& ClosingKeyword();
// ```...``` over any number of lines.
const re2::RE2& FencedCode();
// `...` within one line.
const re2::RE2& InlineCode();
// {{ secret.NAME }}: group 1 is the name.
const re2::RE2& SecretPlaceholder();

// Compiles every pattern now; a pattern that does not compile stops the program. Start-up
// calls it so that a broken pattern never waits for the first request.
void MustCompile();

bool IsFullCommitID(std::string_view text);

// The issue numbers that closing keywords name in the texts (commit messages or
// descriptions), outside code spans, in order of first appearance, each once. Numbers below 1
// or beyond 64 bits are skipped.
std::vector<std::int64_t> ClosingNumbers(std::span<const std::string> texts);

// The secret names that placeholders in the text refer to, in order of appearance (repeats
// included).
std::vector<std::string> SecretNames(std::string_view text);

}  // namespace wendrix::textpat
