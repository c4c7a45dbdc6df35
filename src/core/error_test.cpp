/*
 * Checks the order in which context sentences are joined and that the errno outlives added
 * context.
 */
#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace brivel {
namespace {

TEST(Error, ChainJoinsSentencesOutermostFirst) {
  Error error = Error::message("inner").context("middle").context("outer");
  EXPECT_EQ(error.display(), "outer");
  EXPECT_EQ(error.chain(), "outer: middle: inner");
  EXPECT_FALSE(error.os_error().has_value());
}

TEST(Error, SystemErrorKeepsItsKindThroughContext) {
  Error error = Error::system(ENOENT, " at path /x").context("Не удалось прочитать профили");
  EXPECT_EQ(error.chain(),
            "Не удалось прочитать профили: No such file or directory (os error 2) at path /x");
  EXPECT_TRUE(error.is_not_found());
  // EACCES is a system error too, so is_not_found must look at the number and not merely at its
  // presence.
  EXPECT_FALSE(Error::system(EACCES).is_not_found());
}

}  // namespace
}  // namespace brivel
