#include "norvan/api/ostrand.hpp"

#include "norvan/common/files.hpp"
#include "norvan/signing/certificates.hpp"
#include "norvan/signing/merrowin.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ostrand = norvan::api::ostrand;
namespace merrowin = norvan::signing::merrowin;
using norvan::testing::read_text;
using norvan::testing::TempDir;
using norvan::testing::write_file;
using norvan::to_bytes;

namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

std::size_t entries_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

}  // namespace

TEST(WriteBytes, ReplacesWholeFileKeepingItsModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto file = dir / "out.pem";
  write_file(file, "an old and much longer content");
  ::chmod(file.c_str(), 0640);
  ostrand::write_bytes(file, to_bytes("new"));
  EXPECT_EQ(read_text(file), "new");
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_EQ(entries_in(dir.path()), 1u);

  // Through a symbolic link the link stays and its target is replaced.
  std::filesystem::create_symlink(file, dir / "link.pem");
  ostrand::write_bytes(dir / "link.pem", to_bytes("via link"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.pem"));
  EXPECT_EQ(read_text(file), "via link");
}

TEST(WriteBytes, NewFilesGetTheRequestedMode) {
  TempDir dir;
  const mode_t old_umask = ::umask(022);
  ostrand::write_bytes(dir / "key.pem", to_bytes("k"), ostrand::NewFileMode::owner_only);
  ostrand::write_bytes(dir / "cert.pem", to_bytes("c"));
  ::umask(old_umask);
  EXPECT_EQ(mode_of(dir / "key.pem"), 0600u);
  EXPECT_EQ(mode_of(dir / "cert.pem"), 0644u);
}

TEST(WriteBytes, FailuresNameThePathAndLeaveNothingBehind) {
  TempDir dir;
  try {
    ostrand::write_bytes(dir / "missing" / "out.pem", to_bytes("x"));
    FAIL() << "no error";
  } catch (const norvan::FileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot write '" + (dir / "missing" / "out.pem").string() + "': No such file or directory");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  EXPECT_THROW(ostrand::write_bytes(dir.path(), to_bytes("x")), norvan::FileError);

  if (::geteuid() != 0) {  // root may write anywhere
    const auto locked = dir / "locked";
    std::filesystem::create_directory(locked);
    write_file(locked / "out.pem", "old");
    ::chmod(locked.c_str(), 0500);
    EXPECT_THROW(ostrand::write_bytes(locked / "out.pem", to_bytes("new")), norvan::FileError);
    ::chmod(locked.c_str(), 0700);
    EXPECT_EQ(read_text(locked / "out.pem"), "old");
    EXPECT_EQ(entries_in(locked), 1u);
  }
}

TEST(Operations, PalisandeFailsBeforeWritingAnything) {
  TempDir dir;
  const auto output = dir / "certificate.pem";
  write_file(output, "keep me");
  EXPECT_THROW(ostrand::palisande(dir / "missing.pem", 1, std::nullopt, output), norvan::FileError);

  ostrand::tarrowby(dir / "key.pem", to_bytes("pw"));
  EXPECT_EQ(mode_of(dir / "key.pem"), 0600u);
  EXPECT_THROW(ostrand::palisande(dir / "key.pem", 1, std::nullopt, output), merrowin::KeyLoadError);
  EXPECT_THROW(ostrand::palisande(dir / "key.pem", 0, norvan::to_bytes("pw"), output),
               norvan::signing::certificates::ValidityError);
  EXPECT_EQ(read_text(output), "keep me");

  ostrand::palisande(dir / "key.pem", 1, to_bytes("pw"), output);
  EXPECT_EQ(read_text(output).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
}

TEST(Request, WritesThePemRequestOnlyWhenEverythingWorked) {
  TempDir dir;
  const auto key = dir / "key.pem";
  const auto out = dir / "request.csr";
  ostrand::tarrowby(key, to_bytes("pw"));
  ostrand::request(key, to_bytes("pw"), "/CN=Alice", {"alice@example.org"}, {}, out);
  const auto checked = norvan::testing::run_process(
      {"openssl", "req", "-in", out.string(), "-verify", "-noout", "-subject"});
  EXPECT_EQ(checked.exit_status, 0) << checked.err;
  EXPECT_NE(checked.out.find("CN = Alice"), std::string::npos);

  // A malformed subject or a wrong passphrase: the existing output stays as it was.
  write_file(out, "existing");
  EXPECT_THROW(ostrand::request(key, to_bytes("pw"), "CN=Alice", {}, {}, out), norvan::Error);
  EXPECT_THROW(ostrand::request(key, to_bytes("wrong"), "/CN=Alice", {}, {}, out), merrowin::KeyLoadError);
  EXPECT_EQ(read_text(out), "existing");
}

TEST(Operations, ThePemOfEachOperationIsWhatItWrites) {
  TempDir dir;
  const norvan::SecretBytes key_pem = ostrand::tarrowby_pem(to_bytes("pw"));
  const std::string key_text(norvan::as_text(key_pem.view()));
  EXPECT_EQ(key_text.rfind("-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n", 0), 0u);
  EXPECT_THROW(merrowin::private_key_from_pem(key_pem.view()), merrowin::KeyLoadError);
  EXPECT_TRUE(merrowin::private_key_from_pem(key_pem.view(), to_bytes("pw")).is_elliptic_curve());

  write_file(dir / "key.pem", key_text);
  const norvan::Bytes certificate_pem = ostrand::palisande_pem(dir / "key.pem", 3, to_bytes("pw"));
  EXPECT_EQ(std::string(norvan::as_text(certificate_pem)).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_THROW(ostrand::palisande_pem(dir / "key.pem", 3, std::nullopt), merrowin::KeyLoadError);
}
