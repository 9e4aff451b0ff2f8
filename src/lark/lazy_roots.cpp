#include "lark/lazy_roots.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace lark {
namespace {

struct NameFree {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};

struct Root {
  std::unique_ptr<X509_NAME, NameFree> subject;
  std::vector<unsigned char> der;
  bool added = false;
};

// Steps over one DER element; false when there is none well-formed.
bool skip_element(const unsigned char*& p, const unsigned char* end) {
  const unsigned char* inside = p;
  long length = 0;
  int tag = 0, cls = 0;
  const int flags = ASN1_get_object(&inside, &length, &tag, &cls, end - p);
  if ((flags & 0x80) != 0 || flags == 0x21) return false;  // error, or indefinite length
  p = inside + length;
  return true;
}

// The subject of a DER certificate, read by walking to it rather than by
// decoding the certificate. Certificate and TBSCertificate are sequences;
// the subject follows the optional [0] version, the serial number, the
// signature algorithm, the issuer and the validity.
std::unique_ptr<X509_NAME, NameFree> subject_of(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  const unsigned char* const end = der.data() + der.size();
  long length = 0;
  int tag = 0, cls = 0;
  for (int level = 0; level < 2; ++level) {
    const int flags = ASN1_get_object(&p, &length, &tag, &cls, end - p);
    if ((flags & 0x80) != 0 || flags == 0x21 || tag != V_ASN1_SEQUENCE) return nullptr;
  }
  const unsigned char* peek = p;
  if ((ASN1_get_object(&peek, &length, &tag, &cls, end - p) & 0x80) != 0) return nullptr;
  if (cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0 && !skip_element(p, end)) return nullptr;
  for (int field = 0; field < 4; ++field)
    if (!skip_element(p, end)) return nullptr;
  return std::unique_ptr<X509_NAME, NameFree>(d2i_X509_NAME(nullptr, &p, end - p));
}

bool add_der(X509_STORE* store, const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return false;
  X509_STORE_add_cert(store, cert);  // duplicates are harmless
  X509_free(cert);
  return true;
}

class LazyRoots {
 public:
  void index(X509_STORE* store, std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    while (PEM_read_bio(bio, &name, &header, &data, &size) == 1) {
      if (std::string_view(name) == PEM_STRING_X509) {
        Root root;
        root.der.assign(data, data + size);
        root.subject = subject_of(root.der);
        if (root.subject) {
          roots_.push_back(std::move(root));
        } else {
          add_der(store, root.der);
        }
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    ERR_clear_error();  // running out of PEM blocks leaves an error behind
    BIO_free(bio);
  }

  void add_all(X509_STORE* store) {
    std::lock_guard held(mutex_);
    for (auto& root : roots_)
      if (!std::exchange(root.added, true)) add_der(store, root.der);
  }

  void add_named(X509_STORE* store, const X509_NAME* name) {
    if (name == nullptr) return;
    std::lock_guard held(mutex_);
    for (auto& root : roots_) {
      if (root.added || X509_NAME_cmp(root.subject.get(), name) != 0) continue;
      root.added = true;
      add_der(store, root.der);
    }
  }

 private:
  std::mutex mutex_;  // handshakes on different threads may share the store
  std::vector<Root> roots_;
};

void free_lazy_roots(void*, void* roots, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<LazyRoots*>(roots);
}

int roots_index() {
  static const int index =
      X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, free_lazy_roots);
  return index;
}

// Adds the roots named `name` to the verification's store, if it has any.
void add_named(X509_STORE_CTX* ctx, const X509_NAME* name) {
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  if (store == nullptr) return;
  auto* roots = static_cast<LazyRoots*>(X509_STORE_get_ex_data(store, roots_index()));
  if (roots != nullptr) roots->add_named(store, name);
}

// The store's two ways of looking for certificates by name: for the issuer
// of a certificate, and for trust anchors. Both then search the store as
// usual.
int get_issuer(X509** issuer, X509_STORE_CTX* ctx, X509* cert) {
  add_named(ctx, X509_get_issuer_name(cert));
  return X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
}

STACK_OF(X509) * lookup_certs(X509_STORE_CTX* ctx, const X509_NAME* name) {
  add_named(ctx, name);
  return X509_STORE_CTX_get1_certs(ctx, name);
}

}  // namespace

void install_lazy_roots(X509_STORE* store, std::string_view pem) {
  auto roots = std::make_unique<LazyRoots>();
  roots->index(store, pem);
  if (X509_STORE_set_ex_data(store, roots_index(), roots.get()) != 1) {
    // Without the index nothing could be found later: trust them all now.
    roots->add_all(store);
    return;
  }
  roots.release();  // freed with the store
  X509_STORE_set_get_issuer(store, get_issuer);
  X509_STORE_set_lookup_certs(store, lookup_certs);
}

}  // namespace lark
