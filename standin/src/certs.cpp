/*
 * Makes a small set of test certificates with OpenSSL and returns the paths of its files.
 * ensure_certificates locks the directory, asks usable whether the set there will do, and
 * otherwise lets generate replace it as a whole. generate builds the keys and certificates in
 * memory and starts writing only when all of them succeeded. The server certificates share one key
 * and differ in issuer, host name or dates. OpenSSL objects are owned by the unique_ptr aliases,
 * while Issuer and Subject only borrow them.
 */
#include "standin/src/certs.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "standin/src/settings.h"

namespace standin {

std::filesystem::path CertFiles::cert_file(std::string_view mode) const {
  return dir / fmt::format("server-{}.pem", mode);
}

namespace {

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeCert {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct FreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Cert = std::unique_ptr<X509, FreeCert>;
using Bio = std::unique_ptr<BIO, FreeBio>;

constexpr long kDay = 24 * 60 * 60;

// The values follow the order of the fields in CertFiles, so reordering those fields would swap
// paths without a compile error.
CertFiles files_in(const std::filesystem::path& dir) {
  return {dir, dir / "ca.pem", dir / "other-ca.pem", dir / "server-key.pem"};
}

// Both pointers are borrowed and must outlive the make_cert call. Left null, they make the
// certificate its own issuer, signed with its own key.
struct Issuer {
  X509* cert = nullptr;  // null: the certificate signs itself
  EVP_PKEY* key = nullptr;
};

struct Subject {
  std::string common_name;
  EVP_PKEY* key = nullptr;
  bool is_ca = false;
  std::string alt_names;  // for server certificates, e.g. "IP:127.0.0.1,DNS:localhost"
  // Negative values lie in the past: -kDay means valid since yesterday.
  long valid_from = 0;    // seconds from now
  long valid_until = 0;
};

// The context is needed because values such as "hash" and "keyid:always" are worked out from the
// certificates it refers to.
bool add_extension(X509* cert, X509V3_CTX& ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  return added;
}

base::Result<Cert> make_cert(const Subject& subject, const Issuer& issuer) {
  Cert cert(X509_new());
  // Random because no counter is kept between runs. With the top bit cleared, 63 random bits
  // remain, so a repeated serial is very unlikely.
  unsigned char serial[8];
  if (!cert || RAND_bytes(serial, sizeof serial) != 1) return base::fail("out of resources");
  serial[0] &= 0x7f;  // serial numbers are positive
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  // The number is written into the serial field the certificate already owns, so only the BIGNUM
  // has to be freed. BN_free accepts null.
  const bool serial_set = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);

  // This points into the certificate, so the entries below change it directly. They must be added
  // before the issuer name is set: a self-signed certificate copies its issuer from this same
  // name.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("lark-standin"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(subject.common_name.c_str()),
                             -1, -1, 0);
  X509* signer = issuer.cert ? issuer.cert : cert.get();
  EVP_PKEY* signing_key = issuer.key ? issuer.key : subject.key;
  // Version 2 is how X.509 encodes v3, which extensions need. From here on ok short-circuits, so
  // the first failure skips the remaining steps.
  bool ok = serial_set && X509_set_version(cert.get(), 2) == 1 &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), subject.valid_from) &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), subject.valid_until) &&
            X509_set_pubkey(cert.get(), subject.key) == 1;

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  // A CA needs this identifier too: the "keyid:always" of the certificates it issues is taken from
  // it and fails without one.
  ok = ok && add_extension(cert.get(), ctx, NID_subject_key_identifier, "hash");
  if (subject.is_ca) {
    ok = ok && add_extension(cert.get(), ctx, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert.get(), ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_extension(cert.get(), ctx, NID_authority_key_identifier, "keyid:always") &&
         add_extension(cert.get(), ctx, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert.get(), ctx, NID_key_usage, "critical,digitalSignature") &&
         add_extension(cert.get(), ctx, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), ctx, NID_subject_alt_name, subject.alt_names);
  }
  // Signing comes last because the signature covers all fields and extensions; a change after it
  // would make the signature invalid. X509_sign returns the signature's length, hence the
  // comparison with zero.
  ok = ok && X509_sign(cert.get(), signing_key, EVP_sha256()) > 0;
  if (!ok) return base::fail(fmt::format("making the certificate {}", subject.common_name));
  return cert;
}

std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO, so it is copied into the string before the BIO is freed on
  // return.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and read_key needs no passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Null stands for an unreadable file as well as for one that holds no certificate; usable treats
// both as a reason to make a new set.
Cert read_cert(const std::filesystem::path& path) {
  const auto text = base::read_file(path);
  if (!text) return nullptr;
  // The BIO reads the text in place without copying it, so text must stay alive until parsing is
  // done.
  Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Key read_key(const std::filesystem::path& path) {
  const auto text = base::read_file(path);
  if (!text) return nullptr;
  Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// A set made earlier can be used when every file is there, the good
// certificate belongs to the key and stays valid for at least another day.
bool usable(const CertFiles& files) {
  for (const auto mode : kTlsModes)
    if (!read_cert(files.cert_file(mode))) return false;
  const Key key = read_key(files.key_file);
  const Cert good = read_cert(files.cert_file("good"));
  if (!key || !read_cert(files.ca_file) || !read_cert(files.other_ca_file)) return false;
  std::time_t tomorrow = std::time(nullptr) + kDay;
  // X509_cmp_time returns 0 for a date it cannot read, so asking for more than zero rejects that
  // too. The expired certificate's dates are not looked at, since being out of date is its
  // purpose.
  return X509_check_private_key(good.get(), key.get()) == 1 &&
         X509_cmp_time(X509_get0_notAfter(good.get()), &tomorrow) > 0;
}

base::Status write_pem(const std::filesystem::path& path, const std::string& content) {
  if (auto written = base::replace_file(path, content); !written)
    return base::fail(fmt::format("writing {}: {}", path.string(), written.error()));
  return {};
}

base::Status generate(const CertFiles& files) {
  // Each CA has its own key, so a signature by one does not verify against the other. The one
  // server key lets a server change certificate without changing key.
  const Key ca_key(EVP_EC_gen("P-256"));
  const Key other_key(EVP_EC_gen("P-256"));
  const Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !other_key || !server_key) return base::fail("making EC P-256 keys failed");

  constexpr long kYears10 = 3650 * kDay;
  // The empty issuer makes both CAs self-signed. Starting a day early keeps them valid for a
  // client whose clock runs somewhat behind.
  auto ca = make_cert({"lark-standin test CA", ca_key.get(), true, "", -kDay, kYears10}, {});
  auto other = make_cert({"lark-standin other CA", other_key.get(), true, "", -kDay, kYears10}, {});
  if (!ca) return base::fail(ca.error());
  if (!other) return base::fail(other.error());

  std::error_code error_ignored;
  const std::string loopback = "IP:127.0.0.1,DNS:localhost";
  const Issuer trusted{ca->get(), ca_key.get()};
  struct Made {
    std::string_view mode;
    base::Result<Cert> cert;
  };
  // The bad certificates each depart from the good one in one respect. "untrusted-ca" changes only
  // the issuer, "wrong-host" the names, and "expired" the dates: valid from 30 days ago until
  // yesterday.
  Made made[] = {
      {"good",
       make_cert({"127.0.0.1", server_key.get(), false, loopback, -kDay, 825 * kDay}, trusted)},
      {"untrusted-ca",
       make_cert({"127.0.0.1", server_key.get(), false, loopback, -kDay, 825 * kDay},
                 {other->get(), other_key.get()})},
      {"wrong-host", make_cert({"wrong-host.invalid", server_key.get(), false,
                                "DNS:wrong-host.invalid", -kDay, 825 * kDay},
                               trusted)},
      {"expired",
       make_cert({"127.0.0.1", server_key.get(), false, loopback, -30 * kDay, -kDay}, trusted)},
  };
  for (auto& [mode, cert] : made)
    if (!cert) return base::fail(cert.error());

  // The key first and the good certificate last: a set is only taken as
  // complete once everything it needs is in place.
  if (auto status = write_pem(files.key_file, pem_of(server_key.get())); !status) return status;
  std::filesystem::permissions(
      files.key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, error_ignored);
  // The braces evaluate both writes before the loop looks at a status, so the second file is
  // written even when the first fails.
  for (auto status : {write_pem(files.ca_file, pem_of(ca->get())),
                      write_pem(files.other_ca_file, pem_of(other->get()))})
    if (!status) return status;
  // Walks the array backwards, so "good" has to stay its first entry to be written last.
  for (auto it = std::rbegin(made); it != std::rend(made); ++it)
    if (auto status = write_pem(files.cert_file(it->mode), pem_of(it->cert->get())); !status)
      return status;
  return {};
}

// Holds an exclusive lock on a file in the directory while it lives.
class DirLock {
 public:
  explicit DirLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~DirLock() {
    // Closing the descriptor releases the lock. The file stays, because removing it could let two
    // processes lock different files of the same name.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and give up the lock early.
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

base::Result<CertFiles> ensure_certificates(const std::filesystem::path& dir) {
  std::error_code error;
  // The returned paths are absolute, so they stay right if the process changes its working
  // directory.
  const auto absolute = std::filesystem::absolute(dir, error).lexically_normal();
  if (error) return base::fail(fmt::format("creating {}: {}", dir.string(), error.message()));
  // Only a directory made here gets its permissions set; an existing one is left as it is.
  if (!std::filesystem::exists(absolute)) {
    std::filesystem::create_directories(absolute, error);
    if (!error)
      std::filesystem::permissions(absolute, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, error);
    if (error) return base::fail(fmt::format("creating {}: {}", dir.string(), error.message()));
  }
  const CertFiles files = files_in(absolute);
  // Taken before usable and held until return: a second process starting meanwhile waits here,
  // then finds the finished set and reuses it.
  const DirLock lock(absolute / ".lock");
  if (!lock.held())
    return base::fail(fmt::format("locking {}: {}", absolute.string(), base::os_error_text(errno)));
  if (usable(files)) return files;
  if (auto made = generate(files); !made) return base::fail(made.error());
  return files;
}

}  // namespace standin
