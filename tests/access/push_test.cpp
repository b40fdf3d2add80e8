#include "access/push.h"

#include <gtest/gtest.h>

#include "access/patterns.h"

namespace wendrix::access {
namespace {

const std::string kZero(40, '0');
const std::string kA(40, 'a');
const std::string kB(40, 'b');

// "" when allowed, otherwise "key(arg)".
std::string outcome(const Status& s) {
  if (s) return "";
  const Error::LocalisedPart* loc = s.error().AsLocalised();
  if (!loc) return "unlocalised: " + s.error().Text();
  std::string out = loc->key;
  if (!loc->args.empty()) {
    out += "(";
    for (std::size_t i = 0; i < loc->args.size(); ++i) {
      out += (i ? "," : "") + loc->args[i].String();
    }
    out += ")";
  }
  return out;
}

TEST(AuthorizeUpdate, DecisionMatrix) {
  // Protected names are "main" and "v1"; the unprotected ones are "dev" and "v2".
  const std::vector<std::string> branches = {"main"};
  const std::vector<std::string> tags = {"v1"};
  struct Case {
    const char* role;
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      // No role and the roles below developer may write nothing.
      {"", "refs/heads/dev", "err.hook.nowrite(refs/heads/dev)"},
      {"", "refs/heads/main", "err.hook.nowrite(refs/heads/main)"},
      {"", "refs/tags/v2", "err.hook.nowrite(refs/tags/v2)"},
      {"", "refs/tags/v1", "err.hook.nowrite(refs/tags/v1)"},
      {"readonly", "refs/heads/dev", "err.hook.nowrite(refs/heads/dev)"},
      {"readonly", "refs/heads/main", "err.hook.nowrite(refs/heads/main)"},
      {"readonly", "refs/tags/v2", "err.hook.nowrite(refs/tags/v2)"},
      {"readonly", "refs/tags/v1", "err.hook.nowrite(refs/tags/v1)"},
      {"reporter", "refs/heads/dev", "err.hook.nowrite(refs/heads/dev)"},
      {"reporter", "refs/heads/main", "err.hook.nowrite(refs/heads/main)"},
      {"reporter", "refs/tags/v2", "err.hook.nowrite(refs/tags/v2)"},
      {"reporter", "refs/tags/v1", "err.hook.nowrite(refs/tags/v1)"},
      // A role's text is compared exactly.
      {"Maintainer", "refs/heads/dev", "err.hook.nowrite(refs/heads/dev)"},
      {"developer", "refs/heads/dev", ""},
      {"developer", "refs/heads/main", "err.hook.protected(main)"},
      {"developer", "refs/tags/v2", ""},
      {"developer", "refs/tags/v1", "err.hook.tag(v1)"},
      {"maintainer", "refs/heads/dev", ""},
      {"maintainer", "refs/heads/main", ""},
      {"maintainer", "refs/tags/v2", ""},
      {"maintainer", "refs/tags/v1", ""},
  };
  struct Op {
    const char* name;
    const std::string& old_id;
    const std::string& new_id;
  };
  const Op ops[] = {
      {"create", kZero, kA}, {"update", kA, kB}, {"delete", kA, kZero}, {"force", kB, kA}};
  for (const auto& c : cases) {
    for (const auto& op : ops) {
      EXPECT_EQ(outcome(AuthorizeUpdate(Role(c.role), branches, tags, op.old_id, op.new_id, c.ref)),
                c.want)
          << c.role << " " << op.name << " " << c.ref;
    }
  }
}

TEST(AuthorizeUpdate, NamesAndOtherRefs) {
  const std::vector<std::string> branches = {"main"};
  const std::vector<std::string> tags = {"rel/*"};
  struct Case {
    const char* role;
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"developer", "refs/tags/", "err.tag()"},
      {"developer", "refs/tags/-x", "err.tag(-x)"},
      {"developer", "refs/tags/a..b", "err.tag(a..b)"},
      {"developer", "refs/tags/a/", "err.tag(a/)"},
      {"maintainer", "refs/tags//a", "err.tag(/a)"},
      {"developer", "refs/tags/a/b", ""},
      {"developer", "refs/tags/rel/1", "err.hook.tag(rel/1)"},
      {"developer", "refs/heads/", "err.hook.branch()"},
      {"maintainer", "refs/heads/a..b", "err.hook.branch(a..b)"},
      // The stricter branch rule for names the system creates does not apply to pushes.
      {"developer", "refs/heads/-x", ""},
      {"developer", "refs/heads/feature/x", ""},
      {"developer", "refs/notes/commits", ""},
      {"developer", "refs/heads", ""},
      {"developer", "HEAD", ""},
      {"reporter", "refs/heads/..", "err.hook.nowrite(refs/heads/..)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(AuthorizeUpdate(Role(c.role), branches, tags, kA, kB, c.ref)), c.want)
        << c.role << " " << c.ref;
  }
}

// Names git gives refs of its own, as a branch or a tag, would make that name ambiguous in
// every clone: no push makes or moves one, whatever the role, and the refusal reads as the
// website's and the API's. Names that only look alike stay open, and one already there can go.
TEST(AuthorizeUpdate, GitsOwnRefNamesAreNoBranchOrTag) {
  const char* kOwn[] = {
      "HEAD",        "FETCH_HEAD",  "ORIG_HEAD",   "MERGE_HEAD", "AUTO_MERGE", "CHERRY_PICK_HEAD",
      "REBASE_HEAD", "BISECT_HEAD", "REVERT_HEAD", "@"};
  for (const char* name : kOwn) {
    for (const auto& [old_id, new_id] : {std::pair{kZero, kA}, std::pair{kA, kB}}) {
      EXPECT_EQ(outcome(AuthorizeUpdate(Role("maintainer"), {}, {}, old_id, new_id,
                                        std::string("refs/heads/") + name)),
                std::string("err.branchName(") + name + ")");
      EXPECT_EQ(outcome(AuthorizeUpdate(Role("maintainer"), {}, {}, old_id, new_id,
                                        std::string("refs/tags/") + name)),
                std::string("err.tag(") + name + ")");
    }
    EXPECT_EQ(outcome(AuthorizeUpdate(Role("developer"), {}, {}, kA, kZero,
                                      std::string("refs/heads/") + name)),
              "")
        << "deleting branch " << name;
    EXPECT_EQ(outcome(AuthorizeUpdate(Role("developer"), {}, {}, kA, kZero,
                                      std::string("refs/tags/") + name)),
              "")
        << "deleting tag " << name;
  }
  for (const char* name : {"head", "Head", "HEADS", "feature/HEAD", "ORIG_HEAD2", "a@", "@b"}) {
    EXPECT_EQ(outcome(AuthorizeUpdate(Role("developer"), {}, {}, kZero, kA,
                                      std::string("refs/heads/") + name)),
              "")
        << name;
  }
  auto s = AuthorizeUpdates(Role("maintainer"), {}, {}, {{kZero, kA, "refs/heads/HEAD"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Branch name HEAD is not allowed");
  s = AuthorizeUpdates(Role("maintainer"), {}, {}, {{kZero, kA, "refs/tags/FETCH_HEAD"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "tag \"FETCH_HEAD\" cannot be used");
}

// A branch or tag named like another ref (a full ref name, or one git reads as refs/ and the
// name) would stand in for that ref wherever it is named: no push makes or moves one, whatever
// the role; one already there can go. Names that only contain such a word stay open.
TEST(AuthorizeUpdate, NamesOfAnotherRefAreNoBranchOrTag) {
  const char* kSpelled[] = {"refs/heads/main", "refs/tags/v1", "refs/remotes/origin/main", "refs/x",
                            "heads/main",      "tags/v1",      "remotes/origin/main"};
  for (const char* name : kSpelled) {
    for (const auto& [old_id, new_id] : {std::pair{kZero, kA}, std::pair{kA, kB}}) {
      EXPECT_EQ(outcome(AuthorizeUpdate(Role("maintainer"), {}, {}, old_id, new_id,
                                        std::string("refs/heads/") + name)),
                std::string("err.branchName(") + name + ")");
      EXPECT_EQ(outcome(AuthorizeUpdate(Role("maintainer"), {}, {}, old_id, new_id,
                                        std::string("refs/tags/") + name)),
                std::string("err.tag(") + name + ")");
    }
    for (const char* kind : {"refs/heads/", "refs/tags/"}) {
      EXPECT_EQ(
          outcome(AuthorizeUpdate(Role("developer"), {}, {}, kA, kZero, std::string(kind) + name)),
          "")
          << "deleting " << kind << name;
    }
  }
  for (const char* name : {"refs", "heads", "tags", "release/heads/x", "my-tags/v1", "refsx/y"}) {
    EXPECT_EQ(outcome(AuthorizeUpdate(Role("developer"), {}, {}, kZero, kA,
                                      std::string("refs/heads/") + name)),
              "")
        << name;
    EXPECT_EQ(outcome(AuthorizeUpdate(Role("developer"), {}, {}, kZero, kA,
                                      std::string("refs/tags/") + name)),
              "")
        << name;
  }
  auto s = AuthorizeUpdates(Role("maintainer"), {}, {}, {{kZero, kA, "refs/tags/refs/heads/main"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "tag \"refs/heads/main\" cannot be used");
  s = AuthorizeUpdates(Role("maintainer"), {}, {}, {{kZero, kA, "refs/heads/refs/tags/v1"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Branch name refs/tags/v1 is not allowed");
}

// A branch or tag spelled like a full object id reads as that object wherever it is named, in
// git as here: no push makes or moves one, whatever the role; one already there can go.
// Shorter or longer runs of hexadecimal digits stay open.
TEST(AuthorizeUpdate, NamesSpelledLikeAnObjectIdAreNoBranchOrTag) {
  for (const std::string& name : {std::string(40, 'a'), std::string(64, '1'),
                                  std::string("DEADBEEF") + std::string(32, '0')}) {
    for (const auto& [old_id, new_id] : {std::pair{kZero, kA}, std::pair{kA, kB}}) {
      EXPECT_EQ(outcome(AuthorizeUpdate(Role("maintainer"), {}, {}, old_id, new_id,
                                        "refs/heads/" + name)),
                "err.branchName(" + name + ")");
      EXPECT_EQ(
          outcome(AuthorizeUpdate(Role("maintainer"), {}, {}, old_id, new_id, "refs/tags/" + name)),
          "err.tag(" + name + ")");
    }
    for (const char* kind : {"refs/heads/", "refs/tags/"})
      EXPECT_EQ(outcome(AuthorizeUpdate(Role("developer"), {}, {}, kA, kZero, kind + name)), "")
          << "deleting " << kind << name;
  }
  for (const std::string& name :
       {std::string(7, 'a'), std::string(39, 'a'), std::string(41, 'a'), std::string(63, 'a'),
        std::string(65, 'a'), "x/" + std::string(40, 'a')}) {
    for (const char* kind : {"refs/heads/", "refs/tags/"})
      EXPECT_EQ(outcome(AuthorizeUpdate(Role("developer"), {}, {}, kZero, kA, kind + name)), "")
          << kind << name;
  }
}

// git's lookup of a missing branch's or tag's full name goes on to "refs/refs/…" and
// "refs/remotes/refs/…" (and "HEAD" below that one): no push makes or moves such a ref, whatever
// the role; one already there can go. Other refs outside branches and tags stay open.
TEST(AuthorizeUpdate, RefsThatAFullNameWouldReadAreNeverMade) {
  const char* kReading[] = {"refs/refs/heads/main", "refs/refs/tags/v1", "refs/refs/x/y",
                            "refs/remotes/refs/heads/main", "refs/remotes/refs/heads/main/HEAD"};
  for (const char* ref : kReading) {
    for (const auto& [old_id, new_id] : {std::pair{kZero, kA}, std::pair{kA, kB}}) {
      EXPECT_EQ(outcome(AuthorizeUpdate(Role("maintainer"), {}, {}, old_id, new_id, ref)),
                std::string("err.refName(") + ref + ")");
    }
    EXPECT_EQ(outcome(AuthorizeUpdate(Role("developer"), {}, {}, kA, kZero, ref)), "")
        << "deleting " << ref;
  }
  for (const char* ref : {"refs/release/1.0", "refs/remotes/origin/main", "refs/notes/refs",
                          "refs/refsx/y", "refs/remotes/refsx/y", "refs/pull/refs/heads/x"}) {
    EXPECT_EQ(outcome(AuthorizeUpdate(Role("developer"), {}, {}, kZero, kA, ref)), "") << ref;
  }
  auto s = AuthorizeUpdates(Role("maintainer"), {}, {}, {{kZero, kA, "refs/refs/heads/ghost"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "ref name refs/refs/heads/ghost is not allowed");
}

TEST(AuthorizeUpdates, FirstRefusalWinsAndEmptyPushIsRefused) {
  const std::vector<std::string> branches = {"main"};
  std::vector<RefUpdate> push = {
      {kA, kB, "refs/heads/dev"}, {kA, kB, "refs/heads/main"}, {kA, kB, "refs/heads/a..b"}};
  EXPECT_EQ(outcome(AuthorizeUpdates(Role("developer"), branches, {}, push)),
            "err.hook.protected(main)");
  EXPECT_EQ(outcome(AuthorizeUpdates(Role("maintainer"), branches, {}, push)),
            "err.hook.branch(a..b)");
  EXPECT_EQ(outcome(AuthorizeUpdates(Role("maintainer"), branches, {}, {})), "err.hook.empty");
  push.pop_back();
  EXPECT_EQ(outcome(AuthorizeUpdates(Role("maintainer"), branches, {}, push)), "");
}

// The hook prints a refusal's error text: linking the module is enough for it to be English.
TEST(AuthorizeUpdates, RefusalsReadInEnglish) {
  auto s = AuthorizeUpdates(Role("developer"), {"main"}, {}, {{kA, kB, "refs/heads/main"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "branch main is protected; only a maintainer may change it");
  s = AuthorizeUpdates(Role("developer"), {}, {}, {{kA, kB, "refs/heads/a..b"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "invalid branch \"a..b\"");
  s = AuthorizeUpdates(Role("reporter"), {}, {}, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "empty push");
}

// A branch and a tag never share a name, judged on the names the repository holds with the
// push's creations added (its deletions free no name); deletions and moves of a branch that is
// there stay possible.
TEST(RefuseSharedNames, BranchAndTagNeverShareAName) {
  const RefNames existing{{"master", "dev"}, {"v1", "old"}};
  struct Case {
    const char* name;
    std::vector<RefUpdate> push;
    std::string want;
  };
  const Case kCases[] = {
      {"new tag named like a branch", {{kZero, kA, "refs/tags/master"}}, "err.tagIsBranch(master)"},
      {"moved tag named like a branch", {{kA, kB, "refs/tags/dev"}}, "err.tagIsBranch(dev)"},
      {"new branch named like a tag", {{kZero, kA, "refs/heads/v1"}}, "err.branchIsTag(v1)"},
      {"tag and branch made in one push",
       {{kZero, kA, "refs/heads/x"}, {kZero, kA, "refs/tags/x"}},
       "err.branchIsTag(x)"},
      // git may refuse the deletion after the hook and apply the rest.
      {"branch deleted in the same push",
       {{kA, kZero, "refs/heads/dev"}, {kZero, kA, "refs/tags/dev"}},
       "err.tagIsBranch(dev)"},
      {"tag deleted in the same push",
       {{kZero, kA, "refs/heads/old"}, {kA, kZero, "refs/tags/old"}},
       "err.branchIsTag(old)"},
      {"deleting a tag named like a branch", {{kA, kZero, "refs/tags/master"}}, ""},
      {"moving a branch a tag shares", {{kA, kB, "refs/heads/v1"}}, ""},
      {"other names", {{kZero, kA, "refs/tags/v2"}, {kZero, kA, "refs/heads/feature"}}, ""},
      {"refs outside branches and tags", {{kZero, kA, "refs/notes/master"}}, ""},
      {"a ref named like a branch", {{kZero, kA, "refs/master"}}, ""},
      {"a name below a branch's", {{kZero, kA, "refs/tags/master/1"}}, ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(outcome(RefuseSharedNames(c.push, existing)), c.want) << c.name;
  }
  EXPECT_FALSE(NeedsRefNames({{kA, kB, "refs/heads/master"}, {kA, kZero, "refs/tags/v1"}}));
  EXPECT_TRUE(NeedsRefNames({{kZero, kA, "refs/heads/new"}}));
  EXPECT_TRUE(NeedsRefNames({{kA, kB, "refs/tags/v1"}}));
  EXPECT_EQ(NamesMade({{kZero, kA, "refs/heads/x"},
                       {kA, kB, "refs/heads/moved"},
                       {kA, kB, "refs/tags/v2"},
                       {kA, kZero, "refs/tags/gone"},
                       {kZero, kA, "refs/tags/x"},
                       {kZero, kA, "refs/notes/n"}}),
            (std::vector<std::string>{"x", "v2"}));
  EXPECT_FALSE(NeedsRefNames({{kZero, kA, "refs/notes/n"}, {kA, kB, "refs/release/1.0"}}));
}

// A ref outside branches and tags whose name a protected pattern covers needs a maintainer, as
// the branch or tag of that name would: no developer puts her commit under a protected name
// ("refs/stable/1.0" while "stable/*" is protected and no such branch exists yet). The name is
// the one git's own lookup finds the ref by: X of "refs/X", "refs/remotes/X" and
// "refs/remotes/X/HEAD". Refs under other names stay open to every writer.
TEST(AuthorizeUpdate, AnotherRefUnderAProtectedNameNeedsAMaintainer) {
  const std::vector<std::string> branches = {"main", "stable/*"};
  const std::vector<std::string> tags = {"v*"};
  struct Case {
    const char* role;
    const char* ref;
    std::string want;
  };
  const Case kCases[] = {
      {"developer", "refs/stable/1.0", "err.hook.protectedRef(refs/stable/1.0)"},
      {"developer", "refs/main", "err.hook.protectedRef(refs/main)"},
      {"developer", "refs/v1.0", "err.hook.protectedRef(refs/v1.0)"},
      {"developer", "refs/remotes/stable/1.0", "err.hook.protectedRef(refs/remotes/stable/1.0)"},
      {"developer", "refs/remotes/main/HEAD", "err.hook.protectedRef(refs/remotes/main/HEAD)"},
      {"developer", "refs/remotes/origin/main", ""},
      {"developer", "refs/stable/1.0/x", ""},
      {"developer", "refs/notes/commits", ""},
      {"developer", "refs/unstable/1.0", ""},
      {"maintainer", "refs/stable/1.0", ""},
      {"maintainer", "refs/remotes/main/HEAD", ""},
      {"reporter", "refs/stable/1.0", "err.hook.nowrite(refs/stable/1.0)"},
  };
  struct Op {
    const char* name;
    const std::string& old_id;
    const std::string& new_id;
  };
  const Op ops[] = {{"create", kZero, kA}, {"update", kA, kB}, {"delete", kA, kZero}};
  for (const Case& c : kCases) {
    for (const Op& op : ops) {
      EXPECT_EQ(outcome(AuthorizeUpdate(Role(c.role), branches, tags, op.old_id, op.new_id, c.ref)),
                c.want)
          << c.role << " " << op.name << " " << c.ref;
    }
  }
  auto s = AuthorizeUpdates(Role("developer"), branches, tags, {{kZero, kA, "refs/stable/1.0"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "ref refs/stable/1.0 carries a protected branch or tag name; only a maintainer may "
            "change it");
}

TEST(GlobMatch, Cases) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"release/*", "release/2", true},
      {"release/*", "release/", true},
      {"release/*", "release/2/x", false},
      {"release/*", "release", false},
      {"*", "main", true},
      {"*", "", true},
      {"*", "a/b", false},
      {"*/*", "a/b", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbY/c", false},
      {"rel-[0-9]*", "rel-2.0", true},
      {"rel-[0-9]*", "rel-x", false},
      {"v?", "v1", true},
      {"v?", "v/", false},
      {"v?", "v12", false},
      {"v?", "vé", true},  // one character, two bytes
      {"[/]", "/", true},  // a class does not except "/"
      {"a[^b]c", "abc", false},
      {"a[^b]c", "axc", true},
      {"a[^b]c", "a/c", true},
      {"[a-cx]", "b", true},
      {"[a-cx]", "x", true},
      {"[a-cx]", "d", false},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[é-ë]", "ê", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a]b", "a]b", true},
      // Malformed: never matches, even where an earlier part already failed.
      {"feat[", "feat", false},
      {"feat[", "feat[", false},
      {"[]", "]", false},
      {"[]a]", "a", false},
      {"[^]", "a", false},
      {"[-a]", "-", false},
      {"[a-]", "a", false},
      {"[a", "a", false},
      {"a\\", "a", false},
      {"x*[", "yyy", false},
      {"[\\", "\\", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
  }
}

TEST(BranchProtected, TrimsPatternsAndComparesLiterally) {
  EXPECT_TRUE(BranchProtected({" main ", ""}, "main"));
  EXPECT_FALSE(BranchProtected({" main ", ""}, "dev"));
  EXPECT_FALSE(BranchProtected({" main ", ""}, ""));
  // The name is not trimmed.
  EXPECT_FALSE(BranchProtected({"main"}, " main"));
  // A malformed glob still protects the name that equals it.
  EXPECT_TRUE(BranchProtected({"feat["}, "feat["));
  EXPECT_FALSE(BranchProtected({"feat["}, "feat"));
  EXPECT_FALSE(BranchProtected({"feat["}, "feat[x"));
  EXPECT_TRUE(BranchProtected({"x", "release/*"}, "release/2"));
  EXPECT_FALSE(BranchProtected({}, "main"));
}

}  // namespace
}  // namespace wendrix::access
