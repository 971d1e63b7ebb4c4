// Hostile input for the parsers of the signing side: the PEM key loader, the DER reader and
// SignedData walk, and the signed-message reader. Every case must end in a clear error of the
// right type, without a crash or a hang; bounded work shows in finishing under ctest's timeout.

#include "norvan/signing/brisvale.hpp"
#include "norvan/signing/der.hpp"
#include "norvan/signing/merrowin.hpp"
#include "norvan/signing/mime.hpp"

#include "tests/support/base64.hpp"
#include "tests/support/der_writer.hpp"
#include "tests/support/pki.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace norvan;
using namespace norvan::testing;
using signing::brisvale::CertificateError;
using signing::brisvale::InvalidTrustedCertificateError;
using signing::brisvale::MalformedSignatureError;
using signing::merrowin::KeyLoadError;
using signing::merrowin::private_key_from_pem;
using signing::mime::VerificationError;
using signing::mime::verify_signed_smime;


signing::merrowin::PrivateKey private_key_of(const Credential& credential) {
  EVP_PKEY_up_ref(credential.key.get());
  return signing::merrowin::PrivateKey(ossl::UniquePtr<EVP_PKEY>(credential.key.get()));
}

// The bytes of base64 text in lines (a MIME body).
Bytes decoded_base64_lines(std::string_view text) {
  std::string b64;
  for (const char c : text) {
    if (c != '\r' && c != '\n') b64 += c;
  }
  Bytes der(b64.size());
  const int length = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                     static_cast<int>(b64.size()));
  der.resize(static_cast<std::size_t>(length) - static_cast<std::size_t>(std::count(b64.end() - 2, b64.end(), '=')));
  return der;
}

// A multipart/signed message with `payload` as text/plain and `signature_body` as the body
// of a base64 signature part; `close` false leaves the closing delimiter out.
std::string signed_message(const std::string& payload, const std::string& signature_body, bool close = true) {
  std::string text = "MIME-Version: 1.0\r\nContent-Type: multipart/signed; boundary=\"B\"\r\n\r\n";
  text += "--B\r\nContent-Type: text/plain\r\n\r\n" + payload + "\r\n";
  text += "--B\r\nContent-Type: application/x-pkcs7-signature\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  text += signature_body + "\r\n";
  if (close) text += "--B--\r\n";
  return text;
}

class HostileInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new Credential(make_root_ca("Hostile Root"));
    signer_ = new Credential(issue_certificate(*root_, "Hostile Signer"));
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete root_;
  }

  // The detached SignedData that our signer makes over `payload`, without the MIME around it.
  static Bytes signature_over(std::string_view payload, const Credential& who = *signer_) {
    const Bytes message = signing::mime::sign_payload(to_bytes(who.cert_pem()), private_key_of(who), as_bytes(payload));
    const std::string text(as_text(message));
    const auto body = text.find("\r\n\r\n", text.find("smime.p7s\"\r\n"));
    const auto end = text.find("\r\n--", body);
    return decoded_base64_lines(std::string_view(text).substr(body + 4, end - body - 4));
  }

  static Bytes verify_der(ByteView der, std::string_view payload) {
    return signing::brisvale::verify(der, to_bytes(payload), std::vector<Bytes>{root_->cert_der()});
  }
  static Bytes verify_text(std::string_view message) { return verify_signed_smime(message, {root_->cert_der()}); }

  static inline Credential* root_ = nullptr;
  static inline Credential* signer_ = nullptr;
};

TEST_F(HostileInput, EmptyInputGivesTheParsersOwnErrors) {
  expect_error<KeyLoadError>([] { private_key_from_pem({}); }, "No PEM private key found in the PEM data");
  expect_error<KeyLoadError>([] { private_key_from_pem({}, to_bytes("pw")); }, "No PEM private key found");
  expect_error<MalformedSignatureError>([] { verify_der({}, "payload"); }, "Malformed signature: the signature data is empty");
  expect_error<VerificationError>([] { verify_text(""); }, "Could not find any signature");
}

TEST_F(HostileInput, PemWithGarbageBetweenTheMarkersIsRefused) {
  const std::string cases[] = {
      "-----BEGIN EC PRIVATE KEY-----\n!!! not base64 !!!\n-----END EC PRIVATE KEY-----\n",
      "-----BEGIN PRIVATE KEY-----\nAAAAAAAAAAAAAAAAAAAAAAAA\n-----END PRIVATE KEY-----\n",
      "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,zz\n\nAAAA\n"
      "-----END EC PRIVATE KEY-----\n",
      "-----BEGIN RSA PRIVATE KEY-----\n" + std::string(100000, 'A') + "\n",  // never ends
  };
  for (const std::string& pem : cases) {
    expect_error<KeyLoadError>([&] { private_key_from_pem(as_bytes(pem)); }, "private key in the PEM data");
    expect_error<KeyLoadError>([&] { private_key_from_pem(as_bytes(pem), to_bytes("secret")); },
                               "private key in the PEM data");
  }
}

TEST_F(HostileInput, EncryptedKeysWithAbsurdIterationCountsAreRefusedBeforeDecryption) {
  // PKCS#8 keys (passphrase "pw") whose key derivation asks for 2^31-1 PBKDF2 iterations, and
  // for 2^64 PKCS#12 iterations: OpenSSL would run them for hours.
  const std::string pbkdf2 =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
      "MIHuMFkGCSqGSIb3DQEFDTBMMCsGCSqGSIb3DQEFDDAeBAh3hGMDgb7wQwIEf////zAMBggqhkiG\n"
      "9w0CCQUAMB0GCWCGSAFlAwQBAgQQChV8XU5kkxIVFceFNIlYjASBkK+yhhIaPALIpo5j5tfqZkU5\n"
      "+YjdCQRfefc8RX+pDOWE1cLFuuInlXPC1LmY3Ws4pDXMojQxWS7bV6mbagJT++gzOPEamIfVpwiw\n"
      "KZ8iKUjZGgjFeRNYcUrUIm7ou4yjch1vjGMbN7SOjX2aIxebsmejqnwj6wILnOyN28iu+VVDJ9Tl\n"
      "2njgvHYkY+Fiewonvw==\n"
      "-----END ENCRYPTED PRIVATE KEY-----\n";
  const std::string pkcs12 =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
      "MIG4MCMGCiqGSIb3DQEMAQMwFQQIuNjREipT9agCCQEAAAAAAAAAAASBkCcTdOi6SSr8NjUbXAoU\n"
      "TTYfU2cueaMiKkJ6Kf1Sxm2+YcfP1/KG3WpKoLUbX0SN9ouy2Ii1oe1tUALHwjvotwxTuBh3gi1w\n"
      "WJF6kGPHPJGFMgXfAPRIb9MbSYlAFjS9Sv/B4oQTF0YPpc9L4FJ8QDPDGr1yb3j40VUrJ5VXQI5e\n"
      "LqM8QzLo09EVcgBWZS/4pg==\n"
      "-----END ENCRYPTED PRIVATE KEY-----\n";
  const std::string refused = " key-derivation iterations; more than 1000000 are refused, as they would take too long";
  expect_error<KeyLoadError>([&] { private_key_from_pem(as_bytes(pbkdf2), to_bytes("pw")); },
                             "The private key in the PEM data asks for 2147483647" + refused);
  expect_error<KeyLoadError>([&] { private_key_from_pem(as_bytes(pbkdf2)); }, "asks for 2147483647" + refused);
  // Behind another PEM block, too.
  expect_error<KeyLoadError>([&] { private_key_from_pem(as_bytes(root_->cert_pem() + pkcs12), to_bytes("pw")); },
                             "asks for an absurd number of" + refused);
  // A key behind a certificate is found and loaded.
  const std::string key = root_->key_pem();
  EXPECT_TRUE(private_key_from_pem(as_bytes(root_->cert_pem() + key)).is_elliptic_curve());
}

TEST_F(HostileInput, TruncatedSignatureAtEveryLengthIsMalformed) {
  const Bytes der = signature_over("truncate me\n");
  ASSERT_EQ(verify_der(der, "truncate me\n"), to_bytes("truncate me\n"));
  for (std::size_t length = 1; length < der.size(); ++length) {
    SCOPED_TRACE(length);
    expect_error<MalformedSignatureError>([&] { verify_der(ByteView(der).first(length), "truncate me\n"); },
                                          "Malformed signature: ContentInfo truncated at byte ");
  }
}

TEST_F(HostileInput, LengthFieldsBeyondTheInputAreMalformedAndBerIsRead) {
  const Bytes der = signature_over("lengths\n");
  ASSERT_EQ(der[0], 0x30);
  ASSERT_EQ(der[1], 0x82);  // two length octets follow
  const Bytes contents(der.begin() + 4, der.end());
  const auto with_header = [&](Bytes header) {
    header.insert(header.end(), contents.begin(), contents.end());
    return header;
  };
  const std::size_t size = contents.size();
  const std::uint8_t high = static_cast<std::uint8_t>((size + 1) >> 8), low = static_cast<std::uint8_t>((size + 1) & 0xFF);
  expect_error<MalformedSignatureError>([&] { verify_der(with_header({0x30, 0x82, high, low}), "lengths\n"); },
                                        "Malformed signature: ContentInfo truncated at byte ");
  expect_error<MalformedSignatureError>(
      [&] { verify_der(with_header({0x30, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "lengths\n"); },
      "Malformed signature: ContentInfo truncated at byte ");
  expect_error<MalformedSignatureError>(  // 2^64
      [&] { verify_der(with_header({0x30, 0x89, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}), "lengths\n"); },
      "ContentInfo has a length field that is too large at byte 0");

  // BER, which CMS allows: the outer SEQUENCE with an indefinite length closed by an
  // end-of-contents marker, and with surplus length octets, is read like the DER.
  Bytes indefinite = with_header({0x30, 0x80});
  indefinite.insert(indefinite.end(), {0x00, 0x00});
  EXPECT_EQ(verify_der(indefinite, "lengths\n"), to_bytes("lengths\n"));
  const std::uint8_t exact_high = static_cast<std::uint8_t>(size >> 8), exact_low = static_cast<std::uint8_t>(size & 0xFF);
  EXPECT_EQ(verify_der(with_header({0x30, 0x84, 0, 0, exact_high, exact_low}), "lengths\n"), to_bytes("lengths\n"));
  // Without its end-of-contents marker, or with one that has contents, it is truncated or malformed.
  expect_error<MalformedSignatureError>([&] { verify_der(with_header({0x30, 0x80}), "lengths\n"); },
                                        "Malformed signature: ContentInfo truncated at byte " + std::to_string(size + 2));
  Bytes bad_marker = with_header({0x30, 0x80});
  bad_marker.insert(bad_marker.end(), {0x00, 0x01, 0x00});
  expect_error<MalformedSignatureError>([&] { verify_der(bad_marker, "lengths\n"); },
                                        "Malformed signature: ContentInfo has a misplaced or malformed end-of-contents "
                                        "marker at byte " + std::to_string(size + 2));
}

TEST_F(HostileInput, DerReaderBoundsNestingAndLengths) {
  // Thousands of nested SEQUENCEs with indefinite lengths (refused when the depth cap is
  // reached while looking for their end), then with definite ones.
  Bytes nested;
  for (int i = 0; i < 5000; ++i) nested.insert(nested.end(), {0x30, 0x80});
  expect_error<MalformedSignatureError>([&] { verify_der(nested, "x"); },
                                        "Malformed signature: ContentInfo is nested too deeply at byte " +
                                            std::to_string(2 * signing::der::kMaxDepth));

  Bytes definite{0x05, 0x00};
  for (std::size_t level = 0; level < signing::der::kMaxDepth + 2; ++level) definite = der_element(signing::der::kSequence, definite);
  signing::der::Reader reader(definite);
  const std::function<bool(signing::der::Reader)> walk = [&](signing::der::Reader r) {
    while (!r.empty()) {
      signing::der::Tag tag = 0;
      signing::der::Reader contents;
      if (!r.get_any(tag, contents)) return r.error() == signing::der::Error::too_deep;
      if ((tag & signing::der::kConstructed) != 0) return walk(contents);
    }
    return false;
  };
  EXPECT_TRUE(walk(reader)) << "nesting beyond kMaxDepth must fail with too_deep";
}

TEST_F(HostileInput, CorruptSignatureBase64AndCertificatesGiveClearErrors) {
  const Bytes der = signature_over("body");
  // A character outside the base64 alphabet is skipped by the decoder, so what remains no
  // longer lines up: the DER is damaged.
  std::string damaged = base64(der);
  damaged[10] = '!';
  expect_error<MalformedSignatureError>([&] { verify_text(signed_message("body", damaged)); }, "Malformed signature");
  expect_error<MalformedSignatureError>([&] { verify_text(signed_message("body", "%%%% not base64 %%%%")); },
                                        "Malformed signature");

  // A trusted certificate that is none.
  expect_error<InvalidTrustedCertificateError>(
      [&] { signing::brisvale::verify(der, to_bytes("body"), std::vector<Bytes>{to_bytes("garbage")}); },
      "certificate");
  expect_error<InvalidTrustedCertificateError>(
      [&] {
        signing::brisvale::verify(der, to_bytes("body"),
                                  std::vector<Bytes>{to_bytes("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")});
      },
      "certificate");
}

TEST_F(HostileInput, MessageStructureExtremesEndInClearErrors) {
  // The text part's body is "payload": its CR LF belongs to the delimiter that follows.
  const std::string signature = base64(signature_over("payload"));

  // A boundary that never closes: the last part runs to the end of the text and still counts.
  EXPECT_EQ(verify_text(signed_message("payload", signature, /*close=*/false)), to_bytes("payload"));

  // Thousands of nested multiparts, the signed message innermost.
  std::string deep = signed_message("payload", signature);
  for (int level = 0; level < 3000; ++level) {
    const std::string boundary = "L" + std::to_string(level);
    deep = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary + "\r\n" + deep +
           "\r\n--" + boundary + "--\r\n";
  }
  // GMime stops building the tree at its own depth limit, so the signature is not found.
  expect_error<VerificationError>([&] { verify_text(deep); }, "Could not find any signature");

  // Very many parts: the last signature and the last text win.
  std::string many = "Content-Type: multipart/mixed; boundary=\"M\"\r\n\r\n";
  for (int part = 0; part < 50000; ++part) many += "--M\r\nContent-Type: application/octet-stream\r\n\r\nx\r\n";
  many += "--M\r\n" + signed_message("payload", signature) + "\r\n--M--\r\n";
  EXPECT_EQ(verify_text(many), to_bytes("payload"));

  // Many parts, none of them a signature.
  std::string unsigned_parts = "Content-Type: multipart/mixed; boundary=\"M\"\r\n\r\n";
  for (int part = 0; part < 50000; ++part) unsigned_parts += "--M\r\nContent-Type: text/plain\r\n\r\nx\r\n";
  expect_error<VerificationError>([&] { verify_text(unsigned_parts + "--M--\r\n"); }, "Could not find any signature");
}

TEST_F(HostileInput, NonUtf8TextIsVerifiedAsBytes) {
  const std::string payload = "latin-1 caf\xE9, stray \xFF\xFE and \xC3(\n";
  const Bytes message = signing::mime::sign_payload(to_bytes(signer_->cert_pem()), private_key_of(*signer_),
                                                    as_bytes(payload));
  EXPECT_EQ(verify_text(as_text(message)), to_bytes(payload));

  std::string tampered(as_text(message));
  tampered[tampered.find("caf\xE9") + 3] = '\xE8';
  expect_error<signing::brisvale::HashValueError>([&] { verify_text(tampered); },
                                                  "Different hash values for raw and signed payload digests");
}

TEST_F(HostileInput, HundredMegabyteBase64LineIsDecodedAndRefused) {
  // 100 MB of base64 on one line: decodes to 75 MB of zero bytes, which are no SignedData
  // (they begin like an end-of-contents marker).
  const std::string line(100u << 20, 'A');
  expect_error<MalformedSignatureError>(
      [&] { verify_text(signed_message("payload", line)); },
      "Malformed signature: ContentInfo has a misplaced or malformed end-of-contents marker at byte 0");
}

TEST_F(HostileInput, CertificatesWithAbsurdFieldsAreJudgedNotCrashedOn) {
  // A signer certificate with a 64-octet negative serial number, a subject of 200 attributes
  // with 1 KB values and a validity that ends in the year 9999.
  const Credential signer = issue_certificate(*root_, "Absurd Signer");
  X509* cert = signer.cert.get();
  ossl::UniquePtr<BIGNUM> serial(BN_new());
  ASSERT_TRUE(BN_rand(serial.get(), 512, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
  BN_set_negative(serial.get(), 1);
  ossl::UniquePtr<ASN1_STRING> serial_integer(BN_to_ASN1_INTEGER(serial.get(), nullptr));
  ASSERT_TRUE(X509_set_serialNumber(cert, serial_integer.get()));
  ossl::UniquePtr<X509_NAME> subject(X509_NAME_new());
  const std::string value(1000, 'v');
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(X509_NAME_add_entry_by_txt(subject.get(), "1.2.3.4.5", MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(value.data()),
                                           static_cast<int>(value.size()), -1, 0));
  }
  ASSERT_TRUE(X509_set_subject_name(cert, subject.get()));
  ossl::UniquePtr<ASN1_STRING> far_future(ASN1_TIME_new());
  ASSERT_TRUE(ASN1_TIME_set_string(far_future.get(), "99991231235959Z"));
  ASSERT_TRUE(X509_set1_notAfter(cert, far_future.get()));
  ASSERT_GT(X509_sign(cert, root_->key.get(), EVP_sha256()), 0);

  const std::string payload = "absurd\n";
  const Bytes der = signature_over(payload, signer);
  // The root vouches for it, and RFC 5280 asks readers to cope with such serial numbers: the
  // signer is found by comparing the 64-octet serials and the signature verifies.
  EXPECT_EQ(verify_der(der, payload), to_bytes(payload));
  // Not trusted: the absurd certificate is judged, and refused, like any other.
  expect_error<CertificateError>(
      [&] { signing::brisvale::verify(der, to_bytes(payload), std::vector<Bytes>{signer_->cert_der()}); },
      "unable to get local issuer certificate");
}

}  // namespace

// ---- RFC 8551 mode and opaque messages ------------------------------------------------------

namespace norvan::testing {
namespace {

namespace der = signing::der;
const std::filesystem::path kSigningData = std::filesystem::path(NORVAN_TEST_DATA_DIR) / "signing";

// The elements inside the constructed DER `element`.
std::vector<Bytes> elements_in(ByteView element) {
  der::Reader outer(element, der::Rules::ber);
  der::Tag tag = 0;
  der::Reader contents;
  EXPECT_TRUE(outer.get_any(tag, contents));
  std::vector<Bytes> parts;
  ByteView child;
  std::size_t header_size = 0;
  while (!contents.empty() && contents.get_any_element(tag, child, header_size)) parts.emplace_back(child.begin(), child.end());
  return parts;
}

Bytes joined(der::Tag tag, const std::vector<Bytes>& parts) {
  Bytes contents;
  for (const auto& part : parts) contents.insert(contents.end(), part.begin(), part.end());
  return der_element(tag, contents);
}

// `datas` (a ContentInfo holding SignedData) with its encapContentInfo replaced by `encap`.
Bytes with_encapsulated(ByteView datas, const Bytes& encap) {
  auto content_info = elements_in(datas);
  auto wrapper = elements_in(content_info[1]);
  auto signed_data = elements_in(wrapper[0]);
  signed_data[2] = encap;
  wrapper[0] = joined(der::kSequence, signed_data);
  content_info[1] = joined(der::context_tag(0, true), wrapper);
  return joined(der::kSequence, content_info);
}

std::string opaque_message(ByteView signed_data) {
  return "MIME-Version: 1.0\r\nContent-Type: application/pkcs7-mime; smime-type=signed-data\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" + base64(signed_data) + "\r\n";
}

// The fixture signer's key and certificate, and its root as the one trusted certificate.
class HostileMail : public ::testing::Test {
 protected:
  static Bytes sign(std::string_view entity, bool opaque) {
    signing::mime::SignOptions options;
    options.rfc8551 = true;
    options.entity = true;
    options.opaque = opaque;
    return signing::mime::sign_payload(to_bytes(read_text(kSigningData / "ec-signer.pem")),
                                       signing::merrowin::read_private_key_from_pem_file(kSigningData / "ec-signer.key"),
                                       as_bytes(entity), options);
  }
  // The DER SignedData of an opaque message signed over kEntity.
  static Bytes opaque_signed_data() {
    const std::string message(as_text(sign(kEntity, true)));
    return decoded_base64_lines(std::string_view(message).substr(message.find("\r\n\r\n") + 4));
  }
  static Bytes verify(std::string_view message) {
    signing::mime::VerifyOptions options;
    options.rfc8551 = true;
    return signing::mime::verify_message(as_bytes(message), std::vector<Bytes>{to_bytes(read_text(kSigningData / "root-ca.pem"))},
                                         std::nullopt, options);
  }
  // Verification must fail with an error of type E whose one line starts with `start`.
  template <class E = Error>
  static void refused(std::string_view message, const std::string& start) {
    try {
      const Bytes out = verify(message);
      ADD_FAILURE() << "verified, gave " << out.size() << " bytes: " << as_text(out).substr(0, 200);
    } catch (const E& error) {
      const std::string what = error.what();
      EXPECT_EQ(what.rfind(start, 0), 0u) << what.substr(0, 400);
      EXPECT_EQ(what.find('\n'), std::string::npos);
      EXPECT_LT(what.size(), 600u);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "wrong error type: " << std::string(error.what()).substr(0, 400);
    }
  }
  static constexpr std::string_view kEntity = "Content-Type: text/plain\r\n\r\nsigned line\r\n";
  static constexpr const char* kDataOid = "1.2.840.113549.1.7.1";
};

TEST_F(HostileMail, OpaqueEncapsulatedContentOfHostileShapes) {
  const Bytes original = opaque_signed_data();
  EXPECT_EQ(as_text(verify(opaque_message(original))), kEntity);

  // No eContent: a detached signature presented as opaque.
  refused<signing::brisvale::MalformedSignatureError>(
      opaque_message(with_encapsulated(original, der_element(der::kSequence, der_oid(kDataOid)))),
      "Malformed signature: the SignedData carries no content (a detached signature)");

  // The eContent in 1-byte pieces (BER allows it): read whole, and it verifies.
  std::vector<Bytes> pieces;
  for (const char c : kEntity) pieces.push_back(der_element(der::kOctetString, as_bytes(std::string_view(&c, 1))));
  const Bytes in_pieces = joined(der::kSequence, {der_oid(kDataOid),
                                                 der_element(der::context_tag(0, true),
                                                             joined(der::kOctetString | der::kConstructed, pieces))});
  EXPECT_EQ(as_text(verify(opaque_message(with_encapsulated(original, in_pieces)))), kEntity);

  // Pieces nested thousands deep: bounded by the reader's depth limit, never the stack.
  Bytes nested = der_element(der::kOctetString, as_bytes(kEntity));
  for (int level = 0; level < 5000; ++level) nested = der_element(der::kOctetString | der::kConstructed, nested);
  refused<signing::brisvale::MalformedSignatureError>(
      opaque_message(with_encapsulated(
          original, joined(der::kSequence, {der_oid(kDataOid), der_element(der::context_tag(0, true), nested)}))),
      "Malformed signature: SignedData.encapContentInfo.eContent is nested too deeply");

  // An eContentType of 100,000 arcs: refused, and the error line shows only its start.
  std::string huge = "1.2";
  for (int arc = 0; arc < 100000; ++arc) huge += ".1";
  refused<signing::brisvale::MalformedSignatureError>(
      opaque_message(with_encapsulated(
          original, joined(der::kSequence, {der_oid(huge), der_element(der::context_tag(0, true),
                                                                        der_element(der::kOctetString, as_bytes(kEntity)))}))),
      "Malformed signature: the signed content is of type 1.2.1.1.1.1");
}

// A signature that the same key made over another CMS content type (here a time-stamp token's
// TSTInfo, by `openssl cms -econtent_type`) never passes for a signed entity; without signed
// attributes the signature covers the content itself and the rule does not apply.
TEST_F(HostileMail, OtherContentTypesAreNotSignedEntities) {
  TempDir dir;
  write_file(dir / "entity", std::string(kEntity));
  const auto openssl_opaque = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"openssl", "cms", "-sign", "-nodetach", "-binary", "-md", "sha256", "-signer",
                                  (kSigningData / "ec-signer.pem").string(), "-inkey",
                                  (kSigningData / "ec-signer.key").string(), "-in", (dir / "entity").string(),
                                  "-outform", "DER", "-out", (dir / "signed.der").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto result = run_process(argv);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return opaque_message(to_bytes(read_text(dir / "signed.der")));
  };
  EXPECT_EQ(as_text(verify(openssl_opaque({}))), kEntity);
  refused<signing::brisvale::MalformedSignatureError>(
      openssl_opaque({"-econtent_type", "1.2.840.113549.1.9.16.1.4"}),
      "Malformed signature: the signed content is of type 1.2.840.113549.1.9.16.1.4, not data");
  EXPECT_EQ(as_text(verify(openssl_opaque({"-noattr"}))), kEntity);
}

// Clear-signed messages whose structure is broken: the signature first, the boundary missing
// or never closed, the signed entity changed. None gives bytes.
TEST_F(HostileMail, BrokenClearSignedStructures) {
  const std::string message(as_text(sign(kEntity, false)));
  EXPECT_EQ(as_text(verify(message)), kEntity);
  const std::size_t boundary_at = message.find("boundary=\"");
  ASSERT_NE(boundary_at, std::string::npos) << message;
  const std::size_t value_at = boundary_at + 10;
  const std::string boundary = message.substr(value_at, message.find('"', value_at) - value_at);
  const std::string delimiter = "\r\n--" + boundary;
  const std::size_t first = message.find("--" + boundary);
  const std::size_t second = message.find(delimiter, first + 1);
  const std::size_t close = message.find(delimiter + "--");
  ASSERT_TRUE(first != std::string::npos && second != std::string::npos && close != std::string::npos);

  // The signature part first, the signed entity second.
  const std::string entity_part = message.substr(first, second - first);
  const std::string signature_part = message.substr(second + 2, close - second - 2);
  const std::string swapped =
      message.substr(0, first) + signature_part + "\r\n" + entity_part + message.substr(close);
  refused<signing::mime::VerificationError>(
      swapped, "Could not find any signature: the second part of the top-level multipart/signed is text/plain, not "
               "application/pkcs7-signature");

  // No boundary parameter at all.
  std::string no_boundary = message;
  no_boundary.erase(boundary_at, value_at + boundary.size() + 1 - boundary_at);
  refused<signing::mime::VerificationError>(
      no_boundary, "Could not find any signature: the top-level multipart/signed has no boundary parameter");

  // No delimiter lines in the body.
  std::string no_delimiters = message;
  for (std::size_t at = no_delimiters.find("--" + boundary, first); at != std::string::npos;
       at = no_delimiters.find("--" + boundary, at)) {
    no_delimiters.replace(at, boundary.size() + 2, "xx");
  }
  refused<signing::mime::VerificationError>(
      no_delimiters, "Could not find any signature: the top-level multipart/signed has no signature part after the signed part");

  // A changed body line of the signed entity.
  std::string changed = message;
  changed.replace(changed.find("signed line"), 11, "signed lime");
  refused<signing::brisvale::HashValueError>(changed, "Different hash values");
}

}  // namespace
}  // namespace norvan::testing
