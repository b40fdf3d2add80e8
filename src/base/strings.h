// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wendrix::base {

// White space as the configuration and forms mean it: blank, tab, line feed, carriage return,
// vertical tab and form feed.
bool IsSpace(char c);
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);
std::string_view TrimLeftView(std::string_view s, std::string_view cutset);
std::string_view TrimRightView(std::string_view s, std::string_view cutset);
std::string ToLower(std::string_view s);  // ASCII letters only.
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive.
std::vector<std::string> Split(std::string_view s, std::string_view sep);  // Keeps empties.
std::vector<std::string> Fields(std::string_view s);  // Split at runs of white space.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
bool Contains(std::string_view s, std::string_view part);
std::string HexEncode(std::string_view bytes);  // Lower case.
// For HTML text and quoted attribute values: & < > " ' become &amp; &lt; &gt; &#34; &#39;.
std::string HTMLEscape(std::string_view s);
// As the page templates write a value: the same five references, and NUL (which browsers drop
// or replace inconsistently) as U+FFFD; appended to out.
void AppendHTMLText(std::string& out, std::string_view s);
// One word of a POSIX shell: the text in single quotes, each quote inside written as '\''
// (close, escaped quote, reopen); the shell takes every other character literally.
std::string ShellQuote(std::string_view s);

}  // namespace wendrix::base
