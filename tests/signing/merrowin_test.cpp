#include "norvan/signing/merrowin.hpp"

#include "norvan/common/files.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <string>

namespace merrowin = norvan::signing::merrowin;
using norvan::Bytes;
using norvan::to_bytes;

namespace {

std::string text(norvan::ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes private_value(const merrowin::PrivateKey& key) {
  BIGNUM* raw = nullptr;
  const char* name = key.is_rsa() ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key.native(), name, &raw), 1);
  norvan::ossl::UniquePtr<BIGNUM> value(raw);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(value.get())));
  BN_bn2bin(value.get(), out.data());
  return out;
}

template <class Call>
std::string load_error(Call&& call) {
  try {
    call();
  } catch (const merrowin::KeyLoadError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(Keys, DefaultKeyIsEllipticCurveP384) {
  const auto key = merrowin::tarrowby();
  EXPECT_TRUE(key.is_elliptic_curve());
  EXPECT_FALSE(key.is_rsa());
  EXPECT_EQ(EVP_PKEY_get_bits(key.native()), 384);
  char group[64];
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key.native(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "secp384r1");
}

// The only RSA-4096 key of the suite.
TEST(Keys, RsaKeyHas4096BitsAndExponent65537) {
  const auto key = merrowin::tarrowby_rsa();
  EXPECT_TRUE(key.is_rsa());
  EXPECT_FALSE(merrowin::signatures_check_is_one_multiplication(key));
  EXPECT_EQ(EVP_PKEY_get_bits(key.native()), 4096);
  BIGNUM* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.native(), OSSL_PKEY_PARAM_RSA_E, &raw), 1);
  norvan::ossl::UniquePtr<BIGNUM> e(raw);
  EXPECT_EQ(BN_get_word(e.get()), 65537u);
  const std::string pem = text(merrowin::private_key_as_pem(key));
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(private_value(merrowin::private_key_from_pem(to_bytes(pem))), private_value(key));
}

TEST(Keys, PemIsTraditionalAndEncryptedOnlyWithNonEmptyPassphrase) {
  const auto key = merrowin::tarrowby();
  for (const std::optional<Bytes>& none : {std::optional<Bytes>(), std::optional<Bytes>(Bytes{})}) {
    const std::string pem = text(merrowin::private_key_as_pem(key, none));
    EXPECT_EQ(pem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(pem.find("Proc-Type"), std::string::npos);
    EXPECT_EQ(pem.find("DEK-Info"), std::string::npos);
    EXPECT_EQ(pem.back(), '\n');
  }
  const std::string encrypted = text(merrowin::private_key_as_pem(key, to_bytes("s3cret")));
  EXPECT_NE(encrypted.find("Proc-Type: 4,ENCRYPTED\n"), std::string::npos);
  EXPECT_NE(encrypted.find("DEK-Info: AES-256-CBC,"), std::string::npos);
  EXPECT_EQ(encrypted.find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(encrypted.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
}

TEST(Keys, EncryptedKeyLoadsOnlyWithItsPassphrase) {
  const auto key = merrowin::tarrowby();
  const norvan::SecretBytes encrypted = merrowin::private_key_as_pem(key, to_bytes("s3cret"));
  EXPECT_EQ(private_value(merrowin::private_key_from_pem(encrypted, to_bytes("s3cret"))), private_value(key));

  EXPECT_EQ(load_error([&] { merrowin::private_key_from_pem(encrypted); }),
            "The private key in the PEM data is encrypted: a passphrase is needed to load it");
  EXPECT_EQ(load_error([&] { merrowin::private_key_from_pem(encrypted, to_bytes("wrong")); }),
            "Cannot decrypt the private key in the PEM data: the passphrase is wrong (or the key is damaged)");

  const norvan::SecretBytes plain = merrowin::private_key_as_pem(key);
  EXPECT_EQ(load_error([&] { merrowin::private_key_from_pem(plain, to_bytes("s3cret")); }),
            "A passphrase was given, but the private key in the PEM data is not encrypted");
  // An empty passphrase means "none", as when writing.
  EXPECT_EQ(private_value(merrowin::private_key_from_pem(plain, Bytes{})), private_value(key));
}

TEST(Keys, Pkcs8KeysLoadPlainAndEncrypted) {
  norvan::testing::TempDir dir;
  const auto key = merrowin::tarrowby();
  norvan::testing::write_file(dir / "trad.pem", text(merrowin::private_key_as_pem(key)));
  const auto plain = norvan::testing::run_process(
      {"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", (dir / "trad.pem").string()});
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  ASSERT_NE(plain.out.find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(private_value(merrowin::private_key_from_pem(to_bytes(plain.out))), private_value(key));

  const auto encrypted = norvan::testing::run_process(
      {"openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", "pass:pw", "-in", (dir / "trad.pem").string()});
  ASSERT_EQ(encrypted.exit_status, 0) << encrypted.err;
  EXPECT_EQ(private_value(merrowin::private_key_from_pem(to_bytes(encrypted.out), to_bytes("pw"))), private_value(key));
  EXPECT_EQ(load_error([&] { merrowin::private_key_from_pem(to_bytes(encrypted.out)); }),
            "The private key in the PEM data is encrypted: a passphrase is needed to load it");
}

TEST(Keys, BadInputAndMissingFilesFailWithClearErrors) {
  EXPECT_EQ(load_error([] { merrowin::private_key_from_pem(Bytes{}); }), "No PEM private key found in the PEM data");
  EXPECT_EQ(load_error([] {
              merrowin::private_key_from_pem(to_bytes("-----BEGIN EC PRIVATE KEY-----\n!!garbage!!\n-----END EC PRIVATE KEY-----\n"));
            }).rfind("Cannot load the private key in the PEM data: ", 0),
            0u);

  norvan::testing::TempDir dir;
  try {
    merrowin::read_private_key_from_pem_file(dir / "missing.pem");
    FAIL() << "no error";
  } catch (const norvan::FileError& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(std::string(e.what()),
              "Cannot read private key file '" + (dir / "missing.pem").string() + "': No such file or directory");
  }
  EXPECT_THROW(merrowin::read_private_key_from_pem_file(dir.path()), norvan::FileError);
}

namespace {

Bytes public_point(const merrowin::PrivateKey& key) {
  std::size_t size = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key.native(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &size), 1);
  Bytes point(size);
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key.native(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), size, &size), 1);
  return point;
}

// A P-384 key made of `scalar_from`'s private scalar and `point_from`'s public point.
merrowin::PrivateKey mixed_key(const merrowin::PrivateKey& scalar_from, const merrowin::PrivateKey& point_from) {
  Bytes scalar = private_value(scalar_from);
  Bytes point = public_point(point_from);
  norvan::ossl::UniquePtr<BIGNUM> private_scalar(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  char group[] = "P-384";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, scalar.data(), scalar.size()),
      OSSL_PARAM_construct_end()};
  // OSSL_PARAM_construct_BN wants the number in native byte order.
  BN_bn2nativepad(private_scalar.get(), scalar.data(), static_cast<int>(scalar.size()));
  norvan::ossl::UniquePtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(context.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_KEYPAIR, params), 1);
  return merrowin::PrivateKey(norvan::ossl::UniquePtr<EVP_PKEY>(raw));
}

}  // namespace

TEST(Keys, SigningCheckRefusesAnEcKeyWhosePublicPointIsNotItsOwn) {
  const merrowin::PrivateKey first = merrowin::tarrowby();
  const merrowin::PrivateKey second = merrowin::tarrowby();
  EXPECT_NO_THROW(merrowin::check_signatures_verify(first, "'first.pem'"));
  EXPECT_TRUE(merrowin::signatures_check_is_one_multiplication(first));
  EXPECT_NO_THROW(merrowin::check_signatures_verify(mixed_key(first, first), "'same.pem'"));
  EXPECT_EQ(load_error([&] { merrowin::check_signatures_verify(mixed_key(first, second), "'mixed.pem'"); })
                .rfind("Signatures made with the private key in 'mixed.pem' cannot be verified: ", 0),
            0u);
}
