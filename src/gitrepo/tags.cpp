// Tag listing, creation and deletion, release tags, and the guards on names and revisions.
#include "gitrepo/tags.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/crypto.h"
#include "base/strings.h"
#include "gitrepo/internal.h"
#include "gitrepo/namelease.h"
#include "gitrepo/pages.h"
#include "gitrepo/read.h"
#include "gitrepo/ref_intent.h"
#include "gitrepo/run.h"
#include "names/names.h"

namespace wendrix::gitrepo {

using internal::parseInt;
using internal::queryArgs;

namespace {

constexpr std::size_t kMaxTagMessage = 5000;

// The bytes that never belong in a name or revision handed to git's command line.
bool hasLineBlank(std::string_view s) {
  return s.find_first_of(" \t\r\n\\") != std::string_view::npos;
}

// A character git leaves out of an identity's name or e-mail wherever it stands.
bool identityBreak(char c) { return c == '\n' || c == '<' || c == '>'; }

// What git makes of an identity's name or e-mail: the characters above left out, then what
// counts as crud at either end (controls and blanks, ".,:;<>\"\\'") trimmed.
std::string identityPart(std::string_view text) {
  std::string kept;
  for (char c : text)
    if (!identityBreak(c)) kept += c;
  auto crud = [](char c) {
    return static_cast<unsigned char>(c) <= 32 ||
           std::string_view(".,:;<>\"\\'").find(c) != std::string_view::npos;
  };
  std::size_t b = 0, e = kept.size();
  while (b < e && crud(kept[b])) ++b;
  while (e > b && crud(kept[e - 1])) --e;
  return kept.substr(b, e - b);
}

// The zone git writes beside a time: the server's own offset, "+0200".
std::string zoneOffset(std::time_t at) {
  std::tm local{};
  ::localtime_r(&at, &local);
  long minutes = local.tm_gmtoff / 60;
  const char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, minutes / 60, minutes % 60);
  return buf;
}

// The object of an annotated tag as "git tag -a" writes it (the message cleaned up by git's
// own rules: comment lines and surplus blank lines go), stored in the repository; its id.
// Making the object first and the ref after lets the change report the id it wrote.
Result<std::string> tagObject(const base::Context& ctx, std::string_view git,
                              const std::string& dir, const std::string& name,
                              const std::string& commit, std::string_view message,
                              std::string_view tagger_name, std::string_view tagger_email) {
  std::string text;
  if (!message.empty()) {
    RunOptions clean;
    clean.input = std::string(message);
    text = TRY(runWith(ctx, git, {"-C", dir, "stripspace", "--strip-comments"}, clean)).out;
  }
  const std::time_t now = std::time(nullptr);
  RunOptions make;
  make.input = "object " + commit + "\ntype commit\ntag " + name + "\ntagger " +
               identityPart(tagger_name) + " <" + identityPart(tagger_email) + "> " +
               std::to_string(static_cast<long long>(now)) + " " + zoneOffset(now) + "\n\n" + text;
  return base::Trim(TRY(runWith(ctx, git, {"-C", dir, "mktag"}, make)).out);
}

// Points the new tag at the object, only where no tag of the name is and no branch has the
// name ("err.tagIsBranch"), judged behind the gate, where no other change makes a branch of the
// name meanwhile: what was made.
Result<RefChanges> placeTag(const base::Context& ctx, std::string_view git, const std::string& dir,
                            const std::string& name, const std::string& object) {
  const std::string ref = TagRef(name);
  NameGate gate = TRY(NameGate::Take(ctx, dir, {name}));
  if (HasBranch(ctx, git, dir, name)) return Fail(Error::Localised("err.tagIsBranch", {name}));
  RefChanges made;
  made.Add(ref, "", object);
  AboutToMove(made);
  TRY(run(ctx, git, std::nullopt,
          WithRevs({"-C", dir, "update-ref", "--no-deref"}, {ref, object, ""})));
  return made;
}

}  // namespace

Status usableTag(std::string_view name) {
  auto refuse = [&] { return Fail(Error::Localised("err.tag", {std::string(name)})); };
  if (name.empty() || name.size() > 200) return refuse();
  if (name.starts_with('-') || name.starts_with('/') || name.ends_with('/')) return refuse();
  for (std::string_view bad : {"..", "//", "@{"})
    if (base::Contains(name, bad)) return refuse();
  if (name.find_first_of(" \t\r\n\\~^:?*[") != std::string_view::npos) return refuse();
  return {};
}

Result<std::string> resolveCommit(const base::Context& ctx, std::string_view git,
                                  const std::string& dir, std::string_view revision) {
  std::string rev = base::Trim(revision);
  auto refuse = [&] { return Fail(Error::Localised("err.tagRef", {rev})); };
  if (rev.empty() || rev.starts_with('-') || base::Contains(rev, "..") || hasLineBlank(rev))
    return refuse();
  // What the revision reads: its commit, its branch before its tag (then its parent steps),
  // and nothing else.
  auto named = ResolveRevision(ctx, git, dir, rev);
  if (!named || *named == kNoRef) return refuse();
  auto out = run(ctx, git, std::nullopt,
                 WithRevs({"-C", dir, "rev-parse", "--verify"}, {*named + "^{commit}"}));
  if (!out) return refuse();
  return base::Trim(*out);
}

bool HasTag(const base::Context& ctx, std::string_view git, const std::string& dir,
            const std::string& name) {
  if (!usableTag(name)) return false;
  return HasRef(ctx, git, dir, TagRef(name));
}

namespace {

// The tags that the patterns name, as the tags page shows them, in git's order for the sort.
Result<std::vector<TagInfo>> readTags(const base::Context& ctx, std::string_view git,
                                      const std::string& dir, std::vector<std::string> options,
                                      std::vector<std::string> patterns) {
  // Messages are free text, so fields are parted by a marker no tag can know in advance.
  // "lstrip=2" keeps the name exact where the short form would say "tags/x" because a branch
  // x exists too.
  const std::string nonce = "WENDRIX-" + TRY(base::RandomHex(8));
  const std::string sep = std::string(1, '\0') + nonce + '\0';
  const std::string end = std::string(1, '\0') + nonce + "-END" + '\0' + '\n';
  const std::string fs = "%00" + nonce + "%00";
  const std::string format = "--format=%(refname:lstrip=2)" + fs + "%(objecttype)" + fs +
                             "%(objectname)" + fs + "%(*objectname)" + fs + "%(creatordate:unix)" +
                             fs + "%(subject)" + fs + "%(*subject)" + fs + "%(contents)%00" +
                             nonce + "-END%00";
  std::vector<std::string> args = queryArgs(dir, {"for-each-ref"});
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(format);
  auto out = TRY(run(ctx, git, std::nullopt, WithRevs(std::move(args), std::move(patterns))));

  std::vector<TagInfo> tags;
  for (const auto& rec : base::Split(out, end)) {
    auto f = base::Split(rec, sep);
    if (f.size() != 8 || f[0].empty()) continue;
    TagInfo t;
    t.Name = std::move(f[0]);
    t.Unix = parseInt(base::TrimView(f[4]));
    if (f[1] == "tag") {
      t.Annotated = true;
      t.CommitSHA = f[3].empty() ? std::move(f[2]) : std::move(f[3]);
      t.CommitSubject = f[6].empty() ? std::move(f[5]) : std::move(f[6]);
      t.Message = base::Trim(f[7]);
    } else {
      t.CommitSHA = std::move(f[2]);
      t.CommitSubject = std::move(f[5]);
    }
    tags.push_back(std::move(t));
  }
  return tags;
}

}  // namespace

Result<std::vector<TagInfo>> ListTags(const base::Context& ctx, std::string_view git,
                                      const std::string& dir) {
  std::vector<TagInfo> tags = TRY(readTags(ctx, git, dir, {"--sort=-creatordate"}, {"refs/tags"}));
  std::stable_sort(tags.begin(), tags.end(), [](const TagInfo& a, const TagInfo& b) {
    if (a.Unix != b.Unix) return a.Unix > b.Unix;
    return a.Name < b.Name;
  });
  return tags;
}

Result<std::vector<TagInfo>> TagsNamed(const base::Context& ctx, std::string_view git,
                                       const std::string& dir,
                                       const std::vector<std::string>& names) {
  if (names.empty()) return std::vector<TagInfo>{};
  // An escaped first character makes each pattern a whole-name match: a plain pattern would
  // also take every tag below the name ("v1" takes "v1/rc").
  std::vector<std::string> patterns;
  for (const std::string& name : names) patterns.push_back("refs/tags/\\" + name);
  std::vector<TagInfo> read = TRY(readTags(ctx, git, dir, {}, std::move(patterns)));
  std::vector<TagInfo> tags;
  for (const std::string& name : names) {
    auto it =
        std::find_if(read.begin(), read.end(), [&](const TagInfo& t) { return t.Name == name; });
    if (it != read.end()) tags.push_back(std::move(*it));
  }
  return tags;
}

Result<RefChanges> CreateTag(const base::Context& ctx, std::string_view git, const std::string& dir,
                             const std::string& name, const std::string& revision,
                             std::string_view message, std::string_view actor_name,
                             std::string_view actor_email) {
  TRY(names::ValidTag(name));
  std::string commit = TRY(resolveCommit(ctx, git, dir, revision));
  if (HasTag(ctx, git, dir, name)) return Fail(Error::Localised("err.tagExists", {name}));
  if (HasBranch(ctx, git, dir, name)) return Fail(Error::Localised("err.tagIsBranch", {name}));
  std::string msg = base::Trim(message);
  if (msg.size() > kMaxTagMessage) return Fail(Error::Localised("err.tagLong"));
  if (msg.empty()) return placeTag(ctx, git, dir, name, commit);
  const std::string object =
      TRY(tagObject(ctx, git, dir, name, commit, msg, actor_name, actor_email));
  return placeTag(ctx, git, dir, name, object);
}

Status DeleteTag(const base::Context& ctx, std::string_view git, const std::string& dir,
                 const std::string& name) {
  TRY(usableTag(name));
  if (!HasTag(ctx, git, dir, name)) return Fail(Error::Localised("err.tagMissing", {name}));
  // A ref transaction, not "git tag -d": that one drops a packed tag before it tries the tag's
  // lock, so it would delete a tag that a release holds (and still report a failure).
  TRY(run(ctx, git, std::nullopt,
          WithRevs({"-C", dir, "update-ref", "--no-deref", "-d"}, {TagRef(name)})));
  return {};
}

Result<RefChanges> Tag(const base::Context& ctx, std::string_view git, const std::string& dir,
                       const std::string& name, const std::string& commit, std::string_view message,
                       std::string_view tagger_name, std::string_view tagger_email,
                       std::string_view noreply_email) {
  if (base::TrimView(tagger_name).empty() || base::TrimView(tagger_email).empty()) {
    tagger_name = "Wendrix";
    tagger_email = noreply_email;
  }
  // The commit's whole id, however the caller abbreviated it.
  const std::string full = base::Trim(
      TRY(run(ctx, git, std::nullopt, WithRevs({"-C", dir, "rev-parse", "--verify"}, {commit}))));
  // A release tag is always annotated, even with an empty message.
  const std::string object =
      TRY(tagObject(ctx, git, dir, name, full, message, tagger_name, tagger_email));
  return placeTag(ctx, git, dir, name, object);
}

}  // namespace wendrix::gitrepo
