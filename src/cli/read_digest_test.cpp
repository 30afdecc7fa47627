#include "cli/read_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <string>

#include "testutil.h"

namespace qx {
namespace {

std::string shaOf(const std::string& bytes) {
  uint8_t sha[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), sha);
  return std::string(reinterpret_cast<const char*>(sha), sizeof sha);
}

std::string digestOf(const ReadDigest& digest) {
  uint8_t out[kSha256Size];
  return digest.digest(out) ? std::string(reinterpret_cast<const char*>(out), sizeof out) : "none";
}

std::string readAll(std::FILE* file) {
  std::string text;
  char buf[3000];  // less than a read of the stream's buffer, more than some
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  return text;
}

// The digest is that of the bytes read from the file since its last rewind
// to the start; a move elsewhere beyond what the stream holds leaves no
// digest.
TEST(ReadDigestTest, HashesWhatIsReadInOrder) {
  test::ScopedTempDir dir;
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + "\n";
  test::writeFile("data.xml", content);

  for (const char* move : {"none", "rewind", "elsewhere"}) {
    SCOPED_TRACE(move);
    auto digest = std::make_shared<ReadDigest>();
    std::FILE* file = openDigestedStream(open("data.xml", O_RDONLY | O_CLOEXEC), digest);
    ASSERT_NE(file, nullptr);
    char head[100];
    ASSERT_EQ(std::fread(head, 1, sizeof head, file), sizeof head);
    const std::string moveTo = move;
    if (moveTo != "none") {
      ASSERT_EQ(std::fseek(file, moveTo == "rewind" ? 0 : 150000, SEEK_SET), 0);
    }
    const std::string rest = readAll(file);
    EXPECT_EQ(std::fclose(file), 0);
    if (moveTo == "elsewhere") {
      EXPECT_EQ(digestOf(*digest), "none");
    } else {
      EXPECT_EQ(moveTo == "rewind" ? rest : std::string(head, sizeof head) + rest, content);
      EXPECT_EQ(digestOf(*digest), shaOf(content));
      EXPECT_EQ(digest->bytes(), content.size());
    }
  }

  // A pipe is read once, as it comes.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auto digest = std::make_shared<ReadDigest>();
  std::FILE* file = openDigestedStream(fds[0], digest);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(write(fds[1], content.data(), 4096), 4096);
  close(fds[1]);
  EXPECT_EQ(readAll(file), content.substr(0, 4096));
  std::fclose(file);
  EXPECT_EQ(digestOf(*digest), shaOf(content.substr(0, 4096)));
}

}  // namespace
}  // namespace qx
