#include "norvan/signing/merrowin.hpp"

#include "norvan/common/files.hpp"
#include "norvan/common/secret_bytes.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>

namespace norvan::signing::merrowin {
namespace {

// What the passphrase callback saw while OpenSSL decoded a key.
struct PassphraseRequest {
  const std::optional<ByteView>* password = nullptr;
  bool asked = false;      // the key is encrypted
  bool too_long = false;   // the passphrase did not fit OpenSSL's buffer
};

// Hands the caller's passphrase to OpenSSL. Without one it refuses, so OpenSSL never falls back
// to its own terminal prompt.
int supply_passphrase(char* buffer, int size, int /*rwflag*/, void* user) {
  auto* request = static_cast<PassphraseRequest*>(user);
  request->asked = true;
  if (!request->password->has_value()) return -1;
  const ByteView password = **request->password;
  if (password.size() > static_cast<std::size_t>(size)) {
    request->too_long = true;
    return -1;
  }
  // An empty passphrase may have no storage at all; memcpy must not see its null pointer.
  if (!password.empty()) std::memcpy(buffer, password.data(), password.size());
  return static_cast<int>(password.size());
}

// "<subject> is N bytes long; at most PASSPHRASE_MAX_LENGTH are allowed".
std::string passphrase_too_long(const std::string& subject, ByteView password) {
  return subject + " is " + std::to_string(password.size()) + " bytes long; at most " +
         std::to_string(PASSPHRASE_MAX_LENGTH) + " are allowed";
}

// For reading PEM blocks that are not keys: never asked for anything, never prompts.
int refuse_passphrase(char*, int, int, void*) { return -1; }

bool looks_like_pem_private_key(ByteView pem) {
  // Any block counts, not just the first: a key may follow its certificate in one file.
  const std::string_view text = as_text(pem);
  for (auto begin = text.find("-----BEGIN "); begin != std::string_view::npos;
       begin = text.find("-----BEGIN ", begin + 1)) {
    const std::string_view label = text.substr(begin, 80);
    if (label.substr(0, label.find('\n')).find("PRIVATE KEY-----") != std::string_view::npos) return true;
  }
  return false;
}

// PKCS#8 encryption names its own key-derivation iteration count, and OpenSSL runs whatever
// count a file asks for: 2^31 iterations keep the loader busy for hours. Counts beyond this
// (far above what key writers use, OpenSSL's 2048 included) are refused before decryption.
constexpr std::int64_t kMaxKeyDerivationIterations = 1'000'000;

// The iteration count of a PKCS#8 encryption algorithm (PBES2 with PBKDF2, or a PBES1 or
// PKCS#12 scheme), or nullopt when the parameters are of another kind or do not decode.
std::optional<std::int64_t> key_derivation_iterations(const X509_ALGOR* algorithm) {
  const ASN1_TYPE* parameters = algorithm->parameter;
  const ASN1_INTEGER* iterations = nullptr;
  ossl::UniquePtr<PBE2PARAM> pbes2;
  ossl::UniquePtr<PBKDF2PARAM> pbkdf2;
  ossl::UniquePtr<PBEPARAM> pbes1;
  if (OBJ_obj2nid(algorithm->algorithm) == NID_pbes2) {
    pbes2.reset(static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), parameters)));
    if (!pbes2 || OBJ_obj2nid(pbes2->keyfunc->algorithm) != NID_id_pbkdf2) return std::nullopt;
    pbkdf2.reset(static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter)));
    if (!pbkdf2) return std::nullopt;
    iterations = pbkdf2->iter;
  } else {
    pbes1.reset(static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), parameters)));
    if (!pbes1) return std::nullopt;
    iterations = pbes1->iter;
  }
  std::int64_t count = 0;
  // A count that does not fit 64 bits (or is negative) is beyond any limit.
  if (ASN1_INTEGER_get_int64(&count, iterations) != 1 || count < 0) return std::numeric_limits<std::int64_t>::max();
  return count;
}

// Throws KeyLoadError when an encrypted PKCS#8 block of `pem` asks for more key-derivation
// iterations than kMaxKeyDerivationIterations. Blocks that do not decode are left to the loader.
void refuse_costly_key_derivation(ByteView pem, const std::string& source) {
  auto bio = ossl::memory_reader(pem.data(), pem.size());
  for (;;) {
    ossl::UniquePtr<X509_SIG> encrypted(PEM_read_bio_PKCS8(bio.get(), nullptr, refuse_passphrase, nullptr));
    if (!encrypted) break;
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(encrypted.get(), &algorithm, nullptr);
    const std::optional<std::int64_t> iterations = key_derivation_iterations(algorithm);
    if (iterations && *iterations > kMaxKeyDerivationIterations) {
      ossl::clear_errors();
      const bool representable = *iterations != std::numeric_limits<std::int64_t>::max();
      throw KeyLoadError("The private key in " + source + " asks for " +
                         (representable ? std::to_string(*iterations) : std::string("an absurd number of")) +
                         " key-derivation iterations; more than " + std::to_string(kMaxKeyDerivationIterations) +
                         " are refused, as they would take too long");
    }
  }
  ossl::clear_errors();
}

// "EC" or "RSA" when `pem` starts with a traditional key block of that type, else nullptr.
const char* traditional_key_type(ByteView pem) {
  const std::string_view text = as_text(pem);
  if (text.starts_with("-----BEGIN EC PRIVATE KEY-----")) return "EC";
  if (text.starts_with("-----BEGIN RSA PRIVATE KEY-----")) return "RSA";
  return nullptr;
}

// Decodes a traditional key block of a known type. Told the type, OpenSSL tries only that
// type's decoders, where PEM_read_bio_PrivateKey sets up every decoder of every key type first
// (most of the cost of loading a key). Nothing on failure: the general reader then finds the
// key or says why not.
ossl::UniquePtr<EVP_PKEY> decode_traditional_key(ByteView pem, const char* type, PassphraseRequest& request) {
  EVP_PKEY* raw = nullptr;
  ossl::UniquePtr<OSSL_DECODER_CTX> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, type, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!decoder || OSSL_DECODER_CTX_set_pem_password_cb(decoder.get(), supply_passphrase, &request) != 1) {
    return nullptr;
  }
  const unsigned char* data = pem.data();
  std::size_t size = pem.size();
  const int decoded = OSSL_DECODER_from_data(decoder.get(), &data, &size);
  ossl::UniquePtr<EVP_PKEY> key(raw);
  return decoded == 1 ? std::move(key) : nullptr;
}

PrivateKey load_key(ByteView pem, const std::optional<ByteView>& password, const std::string& source) {
  ossl::clear_errors();
  if (password && password->size() > PASSPHRASE_MAX_LENGTH) {
    throw KeyLoadError(passphrase_too_long("The passphrase for the private key in " + source, *password));
  }
  if (!looks_like_pem_private_key(pem)) {
    throw KeyLoadError("No PEM private key found in " + source);
  }
  refuse_costly_key_derivation(pem, source);
  PassphraseRequest request{&password};
  ossl::UniquePtr<EVP_PKEY> key;
  if (const char* type = traditional_key_type(pem)) {
    key = decode_traditional_key(pem, type, request);
    if (!key) {
      ossl::clear_errors();
      request = PassphraseRequest{&password};
    }
  }
  if (!key) {
    auto bio = ossl::memory_reader(pem.data(), pem.size());
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, supply_passphrase, &request));
  }
  if (!key) {
    const std::string reason = ossl::take_error_reason();
    if (request.asked && (!password || password->empty())) {
      throw KeyLoadError("The private key in " + source +
                         " is encrypted: a passphrase is needed to load it");
    }
    if (request.too_long) {
      throw KeyLoadError("The passphrase for the private key in " + source + " is too long");
    }
    if (request.asked) {
      throw KeyLoadError("Cannot decrypt the private key in " + source +
                         ": the passphrase is wrong (or the key is damaged)");
    }
    throw KeyLoadError("Cannot load the private key in " + source + ": " +
                       (reason.empty() ? std::string("damaged PEM data") : reason));
  }
  if (!request.asked && password && !password->empty()) {
    throw KeyLoadError("A passphrase was given, but the private key in " + source + " is not encrypted");
  }
  return PrivateKey(std::move(key));
}

ossl::UniquePtr<EVP_PKEY> generate(EVP_PKEY_CTX* context, const char* what) {
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(context, &raw) <= 0) ossl::throw_error(std::string("Cannot generate ") + what);
  return ossl::UniquePtr<EVP_PKEY>(raw);
}

ossl::UniquePtr<EVP_PKEY_CTX> keygen_context(const char* algorithm) {
  ossl::UniquePtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
  if (!context || EVP_PKEY_keygen_init(context.get()) <= 0) {
    ossl::throw_error(std::string("Cannot set up ") + algorithm + " key generation");
  }
  return context;
}

}  // namespace

PrivateKey::PrivateKey(ossl::UniquePtr<EVP_PKEY> key) : key_(std::move(key)) {}

PrivateKey::PrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}

bool PrivateKey::is_rsa() const noexcept { return EVP_PKEY_is_a(key_.get(), "RSA") == 1; }

bool PrivateKey::is_elliptic_curve() const noexcept { return EVP_PKEY_is_a(key_.get(), "EC") == 1; }

PrivateKey tarrowby_rsa() {
  auto context = keygen_context("RSA");
  ossl::UniquePtr<BIGNUM> exponent(BN_new());
  if (!exponent || BN_set_word(exponent.get(), RSA_PUBLIC_EXPONENT) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), RSA_KEY_SIZE) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) <= 0) {
    ossl::throw_error("Cannot set the RSA key parameters");
  }
  return PrivateKey(generate(context.get(), "an RSA key"));
}

PrivateKey tarrowby_elliptic_curve() {
  auto context = keygen_context("EC");
  const std::string curve(ELLIPTIC_CURVE);
  if (EVP_PKEY_CTX_set_group_name(context.get(), curve.c_str()) <= 0) {
    ossl::throw_error("Cannot select the elliptic curve " + curve);
  }
  return PrivateKey(generate(context.get(), "an elliptic-curve key"));
}

PrivateKey tarrowby() { return tarrowby_elliptic_curve(); }

PrivateKey private_key_from_pem(ByteView pem, const std::optional<ByteView>& password) {
  return load_key(pem, password, "the PEM data");
}

PrivateKey read_private_key_from_pem_file(const std::filesystem::path& pem_file,
                                          const std::optional<ByteView>& password) {
  const SecretBytes pem = read_secret_file(pem_file, "private key file");
  return load_key(pem.view(), password, "'" + pem_file.string() + "'");
}

namespace {

// Whether the EC key's public point is its private scalar times the generator; nothing for an
// RSA key or a key on a curve without a name, or when the parts cannot be read.
// The name of the curve of an EC key whose private value is here; empty for other keys.
std::string curve_of_local_ec_key(const PrivateKey& key) {
  if (key.is_rsa()) return {};
  // A key without provider is one whose operations run elsewhere (a token through libp11):
  // whatever private value it shows is not the one that signs.
  if (EVP_PKEY_get0_provider(key.native()) == nullptr) return {};
  char curve[64] = {};
  if (EVP_PKEY_get_utf8_string_param(key.native(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, nullptr) != 1) {
    return {};
  }
  return curve;
}

std::optional<bool> public_point_is_scalar_times_generator(const PrivateKey& key) {
  const std::string curve = curve_of_local_ec_key(key);
  if (curve.empty()) return std::nullopt;
  ossl::UniquePtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(OBJ_txt2nid(curve.c_str())));
  BIGNUM* raw_scalar = nullptr;
  if (!group || EVP_PKEY_get_bn_param(key.native(), OSSL_PKEY_PARAM_PRIV_KEY, &raw_scalar) != 1) return std::nullopt;
  const ossl::SecretBignum scalar(raw_scalar);
  std::uint8_t encoded[160];
  std::size_t encoded_size = 0;
  if (EVP_PKEY_get_octet_string_param(key.native(), OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded,
                                      &encoded_size) != 1) {
    return std::nullopt;
  }
  ossl::UniquePtr<BN_CTX> context(BN_CTX_secure_new());
  ossl::UniquePtr<EC_POINT> claimed(EC_POINT_new(group.get()));
  ossl::UniquePtr<EC_POINT> computed(EC_POINT_new(group.get()));
  if (!context || !claimed || !computed) return std::nullopt;
  // A point that is not on the curve, or the point at infinity, is no public key.
  if (EC_POINT_oct2point(group.get(), claimed.get(), encoded, encoded_size, context.get()) != 1 ||
      EC_POINT_is_at_infinity(group.get(), claimed.get())) {
    return false;
  }
  if (EC_POINT_mul(group.get(), computed.get(), scalar.get(), nullptr, nullptr, context.get()) != 1) return false;
  return EC_POINT_cmp(group.get(), claimed.get(), computed.get(), context.get()) == 0;
}

}  // namespace

void check_signatures_verify(const PrivateKey& key, const std::string& source) {
  ossl::clear_errors();
  const std::uint8_t digest[32] = {'n', 'o', 'r', 'v', 'a', 'n'};
  const auto fail = [&source] {
    const std::string reason = ossl::take_error_reason();
    throw KeyLoadError("Signatures made with the private key in " + source + " cannot be verified: " +
                       (reason.empty() ? std::string("they do not match the key") : reason));
  };
  // An EC key signs verifiably exactly when its public point is its private scalar times the
  // generator: one multiplication checks that, where a trial signature and its verification
  // cost three. RSA keys (verification may refuse a public exponent, "bad e value", that
  // signing accepts) and curves without a name get the trial.
  if (const std::optional<bool> matches = public_point_is_scalar_times_generator(key)) {
    if (!*matches) fail();
    return;
  }
  const auto prepare = [&key, &fail](EVP_PKEY_CTX* context) {
    if (EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) <= 0) fail();
    // Only RSA has a padding (EC keys get here when their private value stays in a token).
    if (key.is_rsa() && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) <= 0) fail();
  };

  ossl::UniquePtr<EVP_PKEY_CTX> signing(EVP_PKEY_CTX_new(key.native(), nullptr));
  if (!signing || EVP_PKEY_sign_init(signing.get()) <= 0) fail();
  prepare(signing.get());
  std::size_t length = 0;
  if (EVP_PKEY_sign(signing.get(), nullptr, &length, digest, sizeof digest) <= 0) fail();
  Bytes signature(length);
  if (EVP_PKEY_sign(signing.get(), signature.data(), &length, digest, sizeof digest) <= 0) fail();

  ossl::UniquePtr<EVP_PKEY_CTX> checking(EVP_PKEY_CTX_new(key.native(), nullptr));
  if (!checking || EVP_PKEY_verify_init(checking.get()) <= 0) fail();
  prepare(checking.get());
  if (EVP_PKEY_verify(checking.get(), signature.data(), length, digest, sizeof digest) != 1) fail();
}

bool signatures_check_is_one_multiplication(const PrivateKey& key) { return !curve_of_local_ec_key(key).empty(); }

SecretBytes private_key_as_pem(const PrivateKey& key, const std::optional<ByteView>& password) {
  const bool encrypt = password && !password->empty();
  if (encrypt && password->size() > PASSPHRASE_MAX_LENGTH) {
    throw std::invalid_argument(passphrase_too_long("The passphrase", *password));
  }
  // A secure-memory BIO wipes the (possibly unencrypted) key text when it is freed.
  ossl::UniquePtr<BIO> out(BIO_new(BIO_s_secmem()));
  if (!out) ossl::throw_error("Cannot allocate a memory buffer");
  // Traditional (not PKCS#8) PEM; AES-256-CBC with OpenSSL's classic MD5-based key derivation.
  const int written = PEM_write_bio_PrivateKey_traditional(
      out.get(), key.native(), encrypt ? EVP_aes_256_cbc() : nullptr,
      encrypt ? const_cast<unsigned char*>(password->data()) : nullptr,
      encrypt ? static_cast<int>(password->size()) : 0, nullptr, nullptr);
  if (written != 1) ossl::throw_error("Cannot write the private key as PEM");
  const char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return SecretBytes(Bytes(data, data + size));
}

}  // namespace norvan::signing::merrowin
