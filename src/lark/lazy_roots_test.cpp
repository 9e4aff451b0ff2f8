#include "lark/lazy_roots.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "lark/tls.h"

namespace lark {
namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;
using Cert = std::unique_ptr<X509, CertFree>;

std::vector<Cert> parse_all(std::string_view pem) {
  std::vector<Cert> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
    out.emplace_back(cert);
  BIO_free(bio);
  return out;
}

Store lazy_store() {
  Store store(X509_STORE_new());
  install_lazy_roots(store.get(), kBuiltInRoots);
  return store;
}

Store eager_store() {
  Store store(X509_STORE_new());
  for (auto& cert : parse_all(kBuiltInRoots))
    X509_STORE_add_cert(store.get(), cert.get());
  return store;
}

// The verification error for `cert` against `store`, X509_V_OK when trusted.
int verify(X509_STORE* store, X509* cert) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  const int ok = X509_verify_cert(ctx);
  const int error = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  return ok == 1 ? X509_V_OK : error;
}

int certificates_in(X509_STORE* store) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
}

// A self-signed certificate with a fresh key and the given subject.
Cert self_signed(const X509_NAME* subject) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), subject);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_sign(cert.get(), key, EVP_sha256());
  EVP_PKEY_free(key);
  return cert;
}

TEST(LazyRoots, TrustEveryBuiltInRootExactlyAsLoadingThemAllWould) {
  const auto roots = parse_all(kBuiltInRoots);
  ASSERT_GT(roots.size(), 100u);
  auto lazy = lazy_store();
  auto eager = eager_store();
  EXPECT_EQ(certificates_in(lazy.get()), 0);  // nothing parsed yet

  int trusted = 0;
  for (const auto& root : roots) {
    const int expected = verify(eager.get(), root.get());
    EXPECT_EQ(verify(lazy.get(), root.get()), expected)
        << X509_NAME_oneline(X509_get_subject_name(root.get()), nullptr, 0);
    trusted += expected == X509_V_OK;
  }
  // Expired roots may drop out over the years; nearly all must be trusted.
  EXPECT_GT(trusted, static_cast<int>(roots.size()) * 9 / 10);
}

TEST(LazyRoots, AddOnlyTheRootsAChainAsksFor) {
  const auto roots = parse_all(kBuiltInRoots);
  auto lazy = lazy_store();
  EXPECT_EQ(verify(lazy.get(), roots.back().get()), X509_V_OK);
  const int added = certificates_in(lazy.get());
  EXPECT_GE(added, 1);
  EXPECT_LE(added, 2);  // a root and, at most, another version under the same name
}

TEST(LazyRoots, RefuseCertificatesNoRootSigned) {
  auto lazy = lazy_store();
  auto eager = eager_store();
  X509_NAME* stranger = X509_NAME_new();
  X509_NAME_add_entry_by_txt(stranger, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("not a root"), -1, -1, 0);
  const auto unknown = self_signed(stranger);
  X509_NAME_free(stranger);
  EXPECT_EQ(verify(lazy.get(), unknown.get()), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);

  // Named like a built-in root, but with a key of its own: the name brings
  // the real root in, and the signature still does not match it.
  const auto roots = parse_all(kBuiltInRoots);
  const auto impostor = self_signed(X509_get_subject_name(roots.front().get()));
  const int refused = verify(lazy.get(), impostor.get());
  EXPECT_NE(refused, X509_V_OK);
  EXPECT_EQ(refused, verify(eager.get(), impostor.get()));
}

}  // namespace
}  // namespace lark
