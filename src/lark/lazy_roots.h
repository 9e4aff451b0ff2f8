// Root certificates that are parsed only when a verification needs them.
// OpenSSL 3 takes about a third of a millisecond to decode one certificate
// (its public key above all), so loading a whole bundle of public roots
// up front costs a one-shot command most of its run; a chain needs one of them.
#pragma once

#include <openssl/x509_vfy.h>

#include <string_view>

namespace lark {

// Makes the certificates of `pem` trusted by `store`: each is indexed by its
// subject name now (cheap) and added to the store the first time a
// verification with this store looks for an issuer or a trust anchor of that
// name. A certificate whose subject cannot be read is added at once. The
// index lives as long as the store.
void install_lazy_roots(X509_STORE* store, std::string_view pem);

}  // namespace lark
