#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>
#include <fstream>
#include <sys/stat.h>

using norvan::testing::read_text;
using norvan::testing::run_norvan;
using norvan::testing::run_process;
using norvan::testing::TempDir;

TEST(TarrowbyCommand, WritesKeysThatOpensslAccepts) {
  TempDir dir;
  const auto plain = run_norvan({"tarrowby"});
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  EXPECT_EQ(plain.out.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_TRUE(plain.out.ends_with("\n-----END EC PRIVATE KEY-----\n"));
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(run_process({"openssl", "ec", "-check", "-noout"}, plain.out).exit_status, 0);

  const auto empty = run_norvan({"tarrowby", "-p", ""});
  ASSERT_EQ(empty.exit_status, 0) << empty.err;
  EXPECT_EQ(empty.out.find("ENCRYPTED"), std::string::npos);

  const auto encrypted = run_norvan({"tarrowby", "--password=s3cret", "-o", (dir / "key.pem").string()});
  ASSERT_EQ(encrypted.exit_status, 0) << encrypted.err;
  EXPECT_EQ(encrypted.out, "");
  const std::string pem = read_text(dir / "key.pem");
  EXPECT_NE(pem.find("DEK-Info: AES-256-CBC,"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "key.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto opened = run_process({"openssl", "ec", "-check", "-noout", "-passin", "pass:s3cret", "-in", (dir / "key.pem").string()});
  EXPECT_EQ(opened.exit_status, 0) << opened.err;
  EXPECT_NE(opened.err.find("EC Key valid"), std::string::npos);
}

TEST(TarrowbyCommand, PassphraseFromStandardInputAndUsageErrors) {
  const auto piped = run_norvan({"tarrowby", "--password"}, "from-stdin\n");
  ASSERT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_EQ(run_process({"openssl", "ec", "-noout", "-passin", "pass:from-stdin"}, piped.out).exit_status, 0);

  const auto no_line = run_norvan({"tarrowby", "--password"});
  EXPECT_EQ(no_line.exit_status, 1);
  EXPECT_EQ(no_line.out, "");
  EXPECT_EQ(no_line.err, "No passphrase on standard input: it ended before a line was read\n");

  const auto unknown = run_norvan({"tarrowby", "--bogus"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_NE(unknown.err.find("--bogus"), std::string::npos);
}

// "--password=" names the empty passphrase: nothing is asked or read from standard input, the
// key is written unencrypted, and an encrypted key does not load with it. Bare "--password"
// still reads standard input off a terminal.
TEST(TarrowbyCommand, PasswordWithEqualsAndNoValueIsTheEmptyPassphrase) {
  TempDir dir;
  const auto empty = run_norvan({"tarrowby", "--password="}, "would-be-read\n");
  ASSERT_EQ(empty.exit_status, 0) << empty.err;
  EXPECT_EQ(empty.err, "");
  EXPECT_EQ(empty.out.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(empty.out.find("ENCRYPTED"), std::string::npos);

  const auto bare = run_norvan({"tarrowby", "--password"}, "would-be-read\n");
  ASSERT_EQ(bare.exit_status, 0) << bare.err;
  EXPECT_NE(bare.out.find("ENCRYPTED"), std::string::npos);

  const auto encrypted = run_norvan({"tarrowby", "--password=s3cret", "-o", (dir / "key.pem").string()});
  ASSERT_EQ(encrypted.exit_status, 0) << encrypted.err;
  const auto refused = run_norvan({"palisande", "-k", (dir / "key.pem").string(), "--password="}, "s3cret\n");
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "The private key in '" + (dir / "key.pem").string() +
                             "' is encrypted: a passphrase is needed to load it\n");

  // Still one source at most.
  std::ofstream(dir / "secret.txt") << "s3cret\n";
  const auto twice = run_norvan({"tarrowby", "--password=", "--password-file", (dir / "secret.txt").string()});
  EXPECT_EQ(twice.exit_status, 2);
  EXPECT_NE(twice.err.find("--password-file"), std::string::npos) << twice.err;
}

// One passphrase limit for writing and loading: a key written with the longest passphrase
// loads again; a longer one is refused, and a line on standard input is not read beyond it.
TEST(TarrowbyCommand, PassphrasesUpToTheLimitRoundTripLongerOnesAreRefused) {
  TempDir dir;
  const std::string longest(1024, 'p');
  const auto written = run_norvan({"tarrowby", "--password=" + longest, "-o", (dir / "key.pem").string()});
  ASSERT_EQ(written.exit_status, 0) << written.err;
  const auto loaded = run_norvan({"palisande", "-k", (dir / "key.pem").string(), "--password=" + longest});
  EXPECT_EQ(loaded.exit_status, 0) << loaded.err;

  const std::string too_long(1025, 'p');
  const auto refused = run_norvan({"tarrowby", "--password=" + too_long, "-o", (dir / "long.pem").string()});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "The passphrase is 1025 bytes long; at most 1024 are allowed\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "long.pem"));
  const auto not_loaded = run_norvan({"palisande", "-k", (dir / "key.pem").string(), "--password=" + too_long});
  EXPECT_EQ(not_loaded.exit_status, 1);
  EXPECT_EQ(not_loaded.err, "The passphrase for the private key in '" + (dir / "key.pem").string() +
                                "' is 1025 bytes long; at most 1024 are allowed\n");

  const auto endless_line = run_norvan({"tarrowby", "--password"}, std::string(4 << 20, 'p') + "\n");
  EXPECT_EQ(endless_line.exit_status, 1);
  EXPECT_EQ(endless_line.err, "The passphrase on standard input is longer than 1024 bytes, the most allowed\n");
  EXPECT_EQ(endless_line.out, "");
  const auto crlf = run_norvan({"tarrowby", "--password"}, longest + "\r\n");
  EXPECT_EQ(crlf.exit_status, 0) << crlf.err;
}

// A private key written over a file that others could read ends readable by its owner only;
// a certificate keeps the mode of the file it replaces.
TEST(TarrowbyCommand, KeysEndOwnerOnlyCertificatesKeepTheTargetsMode) {
  TempDir dir;
  const auto key = dir / "key.pem";
  const auto cert = dir / "cert.pem";
  norvan::testing::write_file(key, "old");
  norvan::testing::write_file(cert, "old");
  ::chmod(key.c_str(), 0644);
  ::chmod(cert.c_str(), 0664);
  ASSERT_EQ(run_norvan({"tarrowby", "-o", key.string()}).exit_status, 0);
  ASSERT_EQ(run_norvan({"palisande", "-k", key.string(), "-o", cert.string()}).exit_status, 0);
  struct stat info {};
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(cert.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0664u);

  const auto endless = run_norvan({"palisande", "-k", "/dev/zero"});
  EXPECT_EQ(endless.exit_status, 1);
  EXPECT_EQ(endless.err, "Cannot read private key file '/dev/zero': it is larger than 16 MiB, the limit for this input\n");
}
