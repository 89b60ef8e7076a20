/*
 * Shows that a Failure carries its class beside its text, and that the two may disagree. A class
 * given at construction stands whatever the words say; Failure::from_words and classed_by_words
 * are for text that arrives without one, and they take the class that classify_failure gives.
 */
#include "core/failure.hpp"

#include <gtest/gtest.h>

namespace nilvo::core {
namespace {

TEST(Failure, KeepsTheClassItWasGivenWhateverItsWords) {
  // A folder named by the peer inside a disk failure, and a peer's words inside a refusal.
  const Failure disk{FailureClass::Io, "create dir /in/connection lost: Permission denied (os error 13)"};
  EXPECT_EQ(disk.cls, FailureClass::Io);
  EXPECT_FALSE(disk.transient());
  // The folder name contains "connection lost", so reading the text again would turn a lasting
  // disk error into a transient one. Code that holds a Failure should use cls and not classify its
  // text.
  EXPECT_EQ(classify_failure(disk.text), FailureClass::ConnectionLost) << "its words alone would retry it";

  const Failure refused{FailureClass::PeerError, "peer error: stopped by unauthorized shutdown"};
  EXPECT_EQ(refused.cls, FailureClass::PeerError);
  EXPECT_EQ(classify_failure(refused.text), FailureClass::AuthRequired);
}

TEST(Failure, FromWordsClassesAnOutsideTextAsClassifyDoes) {
  for (const char* text : {"signal: rate limit reached", "401 Unauthorized", "connection reset by peer",
                           "something odd happened"}) {
    const Failure f = Failure::from_words(text);
    EXPECT_EQ(f.cls, classify_failure(text)) << text;
    EXPECT_EQ(f.text, text);
    EXPECT_EQ(f.transient(), is_transient(classify_failure(text))) << text;
  }
}

TEST(Failure, ClassedByWordsKeepsAValueAndClassesAText) {
  EXPECT_EQ(classed_by_words(std::expected<int, std::string>(7)).value(), 7);
  EXPECT_TRUE(classed_by_words(std::expected<void, std::string>{}).has_value());
  // Only the error changes type, from string to Failure; values pass through, void included.
  const auto lost = classed_by_words(std::expected<void, std::string>(std::unexpected("connection lost")));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), (Failure{FailureClass::ConnectionLost, "connection lost"}));
}

}  // namespace
}  // namespace nilvo::core
