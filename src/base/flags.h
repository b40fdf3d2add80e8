// Command-line flags: "-name value", "--name value", "-name=value"; parsing stops at the first
// argument that is not a flag ("--" ends the flags too), and what is left is Rest(). A boolean
// flag takes a value only after "=". "-h" and "-help" ask for the list of flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wendrix::base {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string name, std::string* dst, std::string def, std::string usage);
  void Bool(std::string name, bool* dst, bool def, std::string usage);
  void Int(std::string name, std::int64_t* dst, std::int64_t def, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // On kHelp the message holds the flag list; on kError an error line and the flag list.
  Outcome Parse(const std::vector<std::string>& args, std::string* message);
  const std::vector<std::string>& Rest() const { return rest_; }
  // "Usage of serve:" and one entry per flag (name, type, description, default).
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    std::string name, usage, def;
    Kind kind;
    void* dst;
  };
  const Flag* find(const std::string& name) const;
  bool set(const Flag& f, const std::string& value);
  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace wendrix::base
