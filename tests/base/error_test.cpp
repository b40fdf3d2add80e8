/*
 * Checks that an error keeps its identity, status and localised part while wrappers put text
 * around it. The tests build chains from kSentinel or a localised error and then ask the outermost
 * one, which must find the answer further down.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace wendrix {
namespace {

const Error kSentinel("niet gevonden");

Result<int> lookup(bool found) {
  if (!found) return Fail(kSentinel);
  return 7;
}

Result<int> twice(bool found) {
  // TRY returns the error from this function at once, so the doubling runs only on a value.
  int v = TRY(lookup(found));
  return v * 2;
}

TEST(Error, WrapChainsTextAndKeepsSentinelIdentity) {
  Error e = Wrap("config lezen", Wrap("open /x", kSentinel));
  EXPECT_EQ(e.Text(), "config lezen: open /x: niet gevonden");
  EXPECT_TRUE(e.Is(kSentinel));
  // Same text, different value: not the sentinel.
  EXPECT_FALSE(Error("niet gevonden").Is(kSentinel));
}

TEST(Error, ErrorfWithWMakesTheCause) {
  // %w places the error's text and also keeps it as the cause, so Is still finds the sentinel.
  Error e = Errorf("ci.presets %s: %w", "team/tools", kSentinel);
  EXPECT_EQ(e.Text(), "ci.presets team/tools: niet gevonden");
  EXPECT_TRUE(e.Is(kSentinel));
  ASSERT_NE(e.Cause(), nullptr);
}

TEST(Error, StatusAndLocalisedPartAreFoundThroughTheChain) {
  Error loc = Error::Localised("err.repoExists", {base::Arg("ann/garden")});
  Error op = Wrap("create", opError(409, loc));
  EXPECT_EQ(op.Status(), 409);
  ASSERT_NE(op.AsLocalised(), nullptr);
  EXPECT_EQ(op.AsLocalised()->key, "err.repoExists");
  // Status 0 means that no error in the chain has chosen one.
  EXPECT_EQ(Error("plain").Status(), 0);
  // A status frame without a chosen status still reads as its cause.
  EXPECT_EQ(opError(0, kSentinel).Text(), "niet gevonden");
  EXPECT_EQ(opError(0, kSentinel).Status(), 0);
  EXPECT_TRUE(opError(0, kSentinel).Is(kSentinel));
  EXPECT_EQ(Error("plain").AsLocalised(), nullptr);
}

TEST(Error, WithTextReadsAsItsOwnTextOverItsCause) {
  Error loc = Error::Localised("edit.same");
  Error e = WithText("nothing to commit, working tree clean", opError(422, loc));
  // WithText hides the text of its cause, whereas Wrap puts its own in front.
  EXPECT_EQ(e.Text(), "nothing to commit, working tree clean");
  ASSERT_NE(e.AsLocalised(), nullptr);
  EXPECT_EQ(e.AsLocalised()->key, "edit.same");
  EXPECT_EQ(e.Status(), 422);
  EXPECT_TRUE(e.Is(loc));
  EXPECT_EQ(Wrap("commit", e).Text(), "commit: nothing to commit, working tree clean");
}

TEST(Error, TryPropagatesAndUnwraps) {
  EXPECT_EQ(*twice(true), 14);
  auto r = twice(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kSentinel));
}

}  // namespace
}  // namespace wendrix
