#include "support/printout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx {
namespace {

/// The pieces as (stream, text) pairs.
std::vector<std::pair<Stream, std::string>> piecesOf(const Printout& p) {
  std::vector<std::pair<Stream, std::string>> pieces;
  for (size_t i = 0; i < p.pieceCount(); ++i) pieces.emplace_back(p.piece(i).stream, std::string(p.piece(i).text));
  return pieces;
}

TEST(PrintoutTest, KeepsOrderAndJoinsTextOfOneStream) {
  Printout p;
  p.add(Stream::kDiag, "file:out/a.kdb\n");
  p.addf(Stream::kDiag, "path = %s\n", "out");
  p.add(Stream::kStderr, "mkdir error\n");
  p.add(Stream::kStdout, "");  // nothing: no empty piece
  p.addf(Stream::kStdout, "%s cannot be wrote. (%d) \n", "out/a.kdb", 2);
  const std::vector<std::pair<Stream, std::string>> expected = {
      {Stream::kDiag, "file:out/a.kdb\npath = out\n"},
      {Stream::kStderr, "mkdir error\n"},
      {Stream::kStdout, "out/a.kdb cannot be wrote. (2) \n"}};
  EXPECT_EQ(piecesOf(p), expected);
  EXPECT_EQ(p.textOf(Stream::kDiag), "file:out/a.kdb\npath = out\n");

  Printout copy;
  copy.add(Stream::kDiag, "before ");
  copy.add(p);
  EXPECT_EQ(copy.textOf(Stream::kDiag), "before file:out/a.kdb\npath = out\n");
  EXPECT_EQ(copy.pieceCount(), 3u);
}

TEST(PrintoutTest, FormatsTextLongerThanItsFirstGuess) {
  Printout p;
  const std::string id(1000, 'x');
  p.addf(Stream::kStdout, "<%s>", id.c_str());
  p.addf(Stream::kStdout, "%d", 7);
  EXPECT_EQ(p.textOf(Stream::kStdout), "<" + id + ">7");
  EXPECT_EQ(p.pieceCount(), 1u);
}

TEST(PrintoutTest, QuietPrintoutDropsOnlyDiagnostics) {
  Printout p(false);
  p.add(Stream::kDiag, "seraze_ca\n");
  p.addf(Stream::kDiag, "%d", 3);
  p.add(Stream::kStdout, "warning: too many keys in a file.");
  EXPECT_EQ(p.pieceCount(), 1u);
  EXPECT_EQ(p.textOf(Stream::kDiag), "");
  p.clear();
  EXPECT_TRUE(p.empty());
  EXPECT_FALSE(p.wantDiag());
}

}  // namespace
}  // namespace qx
