#include "qx/attestation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/attestation_internal.h"

namespace qx {
namespace {

// Runs `f` and returns what it printed on standard output.
template <typename F>
std::string printedBy(F&& f) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

void* failingMalloc(size_t) { return nullptr; }

size_t lastRequestedSize = 0;
void* recordingMalloc(size_t size) {
  lastRequestedSize = size;
  return std::malloc(size);
}

// The allocator is process-wide; every test starts and ends with malloc.
class AttestationTest : public testing::Test {
 protected:
  void SetUp() override {
    serializer_malloc = std::malloc;
    lastRequestedSize = 0;
  }
  void TearDown() override { serializer_malloc = std::malloc; }
};

std::vector<uint8_t> bytesOf(const uint8_t* buffer, uint32_t size) {
  return std::vector<uint8_t>(buffer, buffer + size);
}

TEST_F(AttestationTest, RequestLayout) {
  const uint8_t data[] = {0xAA, 0xBB, 0xCC};
  struct Case {
    AttestationData request;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {{1, 3, data}, {1, 0, 0, 0, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC}},
      {{0x04030201, 1, data}, {1, 2, 3, 4, 1, 0, 0, 0, 0xAA}},
      {{7, 0, data}, {7, 0, 0, 0, 0, 0, 0, 0}},
      {{7, 0, nullptr}, {7, 0, 0, 0, 0, 0, 0, 0}},  // no bytes: null data is fine
  };
  for (const Case& c : cases) {
    uint8_t* out = nullptr;
    uint32_t size = 0;
    int32_t status = 0;
    EXPECT_EQ(printedBy([&] { status = km_attestation_data_serialize(&c.request, &out, &size); }),
              "");
    ASSERT_EQ(status, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(size, c.expected.size());
    EXPECT_EQ(bytesOf(out, size), c.expected);
    std::free(out);
  }
}

TEST_F(AttestationTest, RawBufferLayout) {
  const uint8_t data[] = {0x01, 0x02};
  struct Case {
    RawBuffer buffer;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {{2, data}, {2, 0, 0, 0, 1, 2}},
      {{0, nullptr}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    uint8_t* out = nullptr;
    uint32_t size = 0;
    int32_t status = 0;
    EXPECT_EQ(printedBy([&] { status = km_raw_buffer_serialize(&c.buffer, &out, &size); }), "");
    ASSERT_EQ(status, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(bytesOf(out, size), c.expected);
    std::free(out);
  }
}

// Refused arguments: the message, -1, and nothing written through the
// pointers that were given.
TEST_F(AttestationTest, SerialisersRefuseInvalidArguments) {
  const uint8_t data[] = {1, 2, 3};
  uint8_t sentinel = 0;
  struct Case {
    const char* what;
    bool nullRequest, nullOut, nullOutLen;
    const uint8_t* data;
    uint32_t len;
  };
  const Case cases[] = {
      {"null request", true, false, false, data, 3},
      {"null out", false, true, false, data, 3},
      {"null outLen", false, false, true, data, 3},
      {"null data with a length", false, false, false, nullptr, 3},
  };
  for (const Case& c : cases) {
    for (bool raw : {false, true}) {
      uint8_t* out = &sentinel;
      uint32_t size = 12345;
      const AttestationData request = {9, c.len, c.data};
      const RawBuffer buffer = {c.len, c.data};
      int32_t status = 0;
      std::string printed = printedBy([&] {
        uint8_t** outArg = c.nullOut ? nullptr : &out;
        uint32_t* sizeArg = c.nullOutLen ? nullptr : &size;
        status = raw ? km_raw_buffer_serialize(c.nullRequest ? nullptr : &buffer, outArg, sizeArg)
                     : km_attestation_data_serialize(c.nullRequest ? nullptr : &request, outArg,
                                                     sizeArg);
      });
      EXPECT_EQ(printed, "ERR_INVALID_ARGS") << c.what << (raw ? " (raw)" : "");
      EXPECT_EQ(status, -1) << c.what;
      EXPECT_EQ(out, &sentinel) << c.what;
      EXPECT_EQ(size, 12345u) << c.what;
    }
  }
}

// The largest lengths whose sizes fit in 32 bits pass the checks (the
// failing allocator keeps the test from asking for 4 GiB); one more is
// refused before anything is allocated.
TEST_F(AttestationTest, LengthBoundOfThe32BitSize) {
  const uint8_t data[1] = {0};
  serializer_malloc = failingMalloc;
  struct Case {
    bool raw;
    uint32_t len;
    const char* printed;
    uint32_t size;
  };
  const Case cases[] = {
      {false, kMaxAttestationDataLen, "ERR_NO_MEMORY", 0xFFFFFFFFu},
      {false, kMaxAttestationDataLen + 1, "ERR_INVALID_ARGS", 0},
      {false, 0xFFFFFFFFu, "ERR_INVALID_ARGS", 0},
      {true, kMaxRawBufferLen, "ERR_NO_MEMORY", 0xFFFFFFFFu},
      {true, kMaxRawBufferLen + 1, "ERR_INVALID_ARGS", 0},
  };
  for (const Case& c : cases) {
    uint8_t* out = nullptr;
    uint32_t size = 0;
    const AttestationData request = {1, c.len, data};
    const RawBuffer buffer = {c.len, data};
    int32_t status = 0;
    EXPECT_EQ(printedBy([&] {
                status = c.raw ? km_raw_buffer_serialize(&buffer, &out, &size)
                               : km_attestation_data_serialize(&request, &out, &size);
              }),
              c.printed)
        << c.len;
    EXPECT_EQ(status, -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, c.size) << c.len;
  }
}

TEST_F(AttestationTest, AllocationFailureLeavesNullBufferAndTheSize) {
  serializer_malloc = failingMalloc;
  const uint8_t data[] = {1, 2, 3};
  uint8_t sentinel = 0;
  uint8_t* out = &sentinel;
  uint32_t size = 0;
  const AttestationData request = {1, 3, data};
  int32_t status = 0;
  EXPECT_EQ(printedBy([&] { status = km_attestation_data_serialize(&request, &out, &size); }),
            "ERR_NO_MEMORY");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 11u);
}

using PublicOperation = int32_t (*)(const uint8_t*, uint32_t, uint32_t);
const PublicOperation kPublicOperations[] = {trusty_set_attestation_key,
                                             trusty_append_attestation_cert_chain};

// Both operations build the same request from the same arguments, print
// nothing and release it (LeakSanitizer would report a buffer left behind).
TEST_F(AttestationTest, PublicOperationsBuildAndReleaseTheRequest) {
  serializer_malloc = recordingMalloc;
  const uint8_t data[] = {0xAA, 0xBB, 0xCC};
  for (PublicOperation operation : kPublicOperations) {
    struct Case {
      const uint8_t* data;
      uint32_t len;
      size_t size;
    };
    for (const Case& c : {Case{data, 3, 11}, Case{data, 0, 8}, Case{nullptr, 0, 8}}) {
      lastRequestedSize = 0;
      int32_t status = -2;
      EXPECT_EQ(printedBy([&] { status = operation(c.data, c.len, 1); }), "");
      EXPECT_EQ(status, 0);
      EXPECT_EQ(lastRequestedSize, c.size);
    }
  }
}

TEST_F(AttestationTest, PublicOperationsReportFailures) {
  const uint8_t data[] = {0xAA, 0xBB, 0xCC};
  for (PublicOperation operation : kPublicOperations) {
    serializer_malloc = failingMalloc;
    int32_t status = 0;
    EXPECT_EQ(printedBy([&] { status = operation(data, 3, 1); }),
              "ERR_NO_MEMORYfailed (-1) to serialize request\n");
    EXPECT_EQ(status, -1);

    serializer_malloc = recordingMalloc;
    lastRequestedSize = 0;
    EXPECT_EQ(printedBy([&] { status = operation(nullptr, 3, 1); }),
              "ERR_INVALID_ARGSfailed (-1) to serialize request\n");
    EXPECT_EQ(status, -1);
    EXPECT_EQ(lastRequestedSize, 0u);
  }
}

}  // namespace
}  // namespace qx
