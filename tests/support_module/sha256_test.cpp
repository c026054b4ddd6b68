/*
 * Runs a table of inputs through sha256 and to_hex and compares the text with known digests, so
 * the hash and its lower-case hex form are checked together.
 */
#include "support/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ambrel::support {
namespace {

// The FIPS 180-4 examples and lengths around the padding's block boundary, against the digests that
// `sha256sum` gives for the same bytes.
TEST(Sha256, GivesTheStandardDigests) {
    // Padding adds at least one byte and an 8-byte length: 55 + 9 = 64 fills one block exactly,
    // while 56 + 9 = 65 spills into a second. At 64 bytes, and at a million (15625 whole blocks),
    // the padding takes a block of its own.
    const struct Case {
        std::string name;
        std::string bytes;
        std::string digest;
    } cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks of the standard", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"55 bytes: the length fits the block", std::string(55, 'a'),
         "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"56 bytes: the length needs a second block", std::string(56, 'a'),
         "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"64 bytes", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {"a million bytes", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_hex(sha256(c.bytes)), c.digest);
    }
}

}  // namespace
}  // namespace ambrel::support
