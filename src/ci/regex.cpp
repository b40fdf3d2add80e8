// Compiling the regular expressions of rules and `only:`/`except:`. RE2 turns some short
// patterns into large programs, and compiles them slowly: a Unicode class costs about a
// millisecond, and repeating it grows the cost faster than the program (measured: "\pL{4}"
// 11 ms, "\pL{50}" 200 ms). So each program is kept small, a pattern met again is compiled
// once, and the compiles of one scope share a budget of instructions: past it every further
// pattern fails to compile.
#include <re2/re2.h>

#include <unordered_map>

#include "ci/parse.h"

namespace wendrix::ci {
namespace {

// Per pattern (RE2's default is 8 MiB): about 16,000 instructions, which still holds
// ".{1000}" and any realistic rule, and compiles in at most some 40 ms.
constexpr std::int64_t kMaxProgramBytes = 256 << 10;
// Per scope, in program instructions: at most about 4 µs each for the slowest patterns, so a
// scope spends well under two seconds compiling, however its patterns are written.
constexpr std::int64_t kBudget = 400'000;
// A compile that fails at the size limit has built about this many instructions.
constexpr std::int64_t kFailedCost = kMaxProgramBytes / 16;

struct Compiled {
  std::shared_ptr<const re2::RE2> re;
  std::string error;
};

}  // namespace

struct PatternScopeState {
  std::int64_t spent = 0;  // Instructions compiled so far.
  std::unordered_map<std::string, Compiled> seen;
};

namespace {

thread_local PatternScopeState* current = nullptr;

Compiled compileNow(const std::string& pattern) {
  re2::RE2::Options opt;
  opt.set_log_errors(false);
  opt.set_max_mem(kMaxProgramBytes);
  auto re = std::make_shared<const re2::RE2>(pattern, opt);
  if (!re->ok()) return Compiled{nullptr, re->error()};
  return Compiled{std::move(re), ""};
}

}  // namespace

PatternScope::PatternScope() {
  if (current) return;
  state_ = new PatternScopeState;
  current = state_;
}

PatternScope::~PatternScope() {
  if (!state_) return;
  current = nullptr;
  delete state_;
}

std::shared_ptr<const re2::RE2> compilePattern(const std::string& pattern, std::string* error) {
  PatternScope scope;  // A scope of its own when the caller opened none.
  PatternScopeState& st = *current;
  auto it = st.seen.find(pattern);
  if (it == st.seen.end()) {
    Compiled c;
    if (st.spent >= kBudget) {
      c.error = "patterns too large in total";
    } else {
      c = compileNow(pattern);
      st.spent += c.re ? c.re->ProgramSize() : kFailedCost;
    }
    it = st.seen.emplace(pattern, std::move(c)).first;
  }
  if (!it->second.re) *error = it->second.error;
  return it->second.re;
}

}  // namespace wendrix::ci
