// The JSON writer of payload documents and template values (json.cpp): keys in the order they
// are written, "<", ">", "&", U+2028 and U+2029 escaped so a payload can sit in HTML or a
// script, invalid UTF-8 as U+FFFD, numbers in their shortest form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wendrix::webhook {

class JSONOut {
 public:
  // indent: two blanks per level with each entry on a line of its own; else compact.
  explicit JSONOut(bool indent) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Float(double v);  // A value that is not finite fails the whole text (see ok).
  void Bool(bool v);

  bool ok() const { return ok_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void close(char bracket);

  bool indent_;
  bool ok_ = true;
  bool after_key_ = false;
  std::vector<int> counts_;  // Entries written in each open container.
  std::string out_;
};

// Appends s as a JSON string literal, quotes included.
void AppendJSONString(std::string& out, std::string_view s);
// The shortest decimal text that reads back as v: plain digits between 1e-6 and 1e21, an
// exponent outside ("1e+21", "1e-7").
std::string FormatFloat(double v);

}  // namespace wendrix::webhook
