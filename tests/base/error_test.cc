/*
 * Checks that an error carries readable text and a separate identity, and that Result holds either
 * a value or such an error. Wrapping extends the text while Is and IsErrno still find the original
 * underneath.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/base/result.h"
#include "tests/testutil/testutil.h"

namespace dovevav::base {
namespace {

const Error kSentinel = Error::Sentinel("agent state file does not exist");

TEST(ErrorTest, WrapChainsTextAndKeepsIdentity) {
  Error err = Wrap(Wrap(kSentinel, "load state {}", "/x"), "start");
  EXPECT_EQ(err.Message(), "start: load state /x: agent state file does not exist");
  EXPECT_TRUE(Is(err, kSentinel));
  // Same text is not the same error.
  EXPECT_FALSE(Is(err, Error::New("agent state file does not exist")));
  // An empty error stands for success: it matches only another empty one, and wrapping it leaves
  // it empty.
  EXPECT_FALSE(Is(Error(), kSentinel));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_OK(Wrap(Error(), "nothing"));
}

TEST(ErrorTest, ErrnoTextIsLowerCaseAndCarriesCode) {
  Error err = Wrap(ErrnoError(ENOENT), "open {}", "/nope");
  EXPECT_EQ(err.Message(), "open /nope: no such file or directory");
  EXPECT_TRUE(IsErrno(err, ENOENT));
  EXPECT_FALSE(IsErrno(err, EACCES));
}

TEST(ErrorTest, WithCauseKeepsCauseWithoutAppending) {
  // The given text is the whole message; the cause can be reached only through Is.
  Error err = Error::WithCause("x (see above)", kSentinel);
  EXPECT_EQ(err.Message(), "x (see above)");
  EXPECT_TRUE(Is(err, kSentinel));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  EXPECT_OK(ok.error());
  Result<int> bad = Errorf("bad {}", 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "bad 1");
  EXPECT_EQ(bad.value_or(3), 3);
}

}  // namespace
}  // namespace dovevav::base
