#include "updater/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <string>

#include "minisign_signer.h"

namespace {

using testsupport::MinisignSigner;
using SignatureFault = vupdater::UpdaterFailure;

std::optional<SignatureFault> check(std::string_view data, std::string_view signature, std::string_view key) {
  try {
    vupdater::verify_minisign_signature(data, signature, key);
    return std::nullopt;
  } catch (const vupdater::UpdaterError& error) {
    EXPECT_FALSE(std::string(error.what()).empty());
    EXPECT_TRUE(error.is_signature_failure());
    return error.failure();
  }
}

// The decoded signature file with its trusted comment replaced, encoded again.
std::string with_trusted_comment(const std::string& signature_base64, const std::string& comment) {
  std::string text(signature_base64.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), signature_base64.data(),
                    signature_base64.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  text.resize(length);
  const auto start = text.find("trusted comment: ", text.find('\n')) + 17;
  text.replace(start, text.find('\n', start) - start, comment);
  return testsupport::base64_encoded(text);
}

TEST(MinisignSignature, ChecksWhatMinisignSignedAndRefusesEveryAlteration) {
  const MinisignSigner signer;
  const MinisignSigner other_signer;
  const std::string archive = "a release archive\n" + std::string(5000, '\x8f');
  const std::string tampered = archive.substr(0, archive.size() - 1) + "x";
  const auto prehashed = signer.sign(archive);
  const auto legacy = signer.sign(archive, MinisignSigner::Mode::legacy);
  const auto& key = signer.public_key_base64();

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    std::string key;
    std::optional<SignatureFault> fault;
  };
  const Case cases[] = {
      {"prehashed", archive, prehashed, key, std::nullopt},
      {"legacy", archive, legacy, key, std::nullopt},
      {"surrounding blanks", archive, " " + prehashed + "\n", key, std::nullopt},
      {"tampered, prehashed", tampered, prehashed, key, SignatureFault::signature_mismatch},
      {"tampered, legacy", tampered, legacy, key, SignatureFault::signature_mismatch},
      {"another key", archive, other_signer.sign(archive), key, SignatureFault::signature_mismatch},
      {"checked with another key", archive, prehashed, other_signer.public_key_base64(),
       SignatureFault::signature_mismatch},
      {"altered trusted comment", archive, with_trusted_comment(prehashed, "timestamp:0"), key,
       SignatureFault::signature_mismatch},
      {"two lines only", archive, testsupport::base64_encoded("untrusted comment: x\nRWQ=\n"), key,
       SignatureFault::signature_mismatch},
      {"bad Base64", archive, prehashed.substr(1), key, SignatureFault::signature_base64},
      {"Base64 not of text", archive, prehashed + "!", key, SignatureFault::signature_base64},
      {"bad Base64 inside", archive,
       testsupport::base64_encoded("untrusted comment: x\n@@@@\ntrusted comment: y\n@@@@\n"), key,
       SignatureFault::signature_base64},
      {"not UTF-8", archive, testsupport::base64_encoded("untrusted comment: \xff\xfe\n"), key,
       SignatureFault::signature_utf8},
      {"key not UTF-8", archive, prehashed, testsupport::base64_encoded("\xc3\x28"), SignatureFault::signature_utf8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.data, c.signature, c.key), c.fault) << c.name;
  }
}

}  // namespace
