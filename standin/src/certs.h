// The test CA and the server certificates, made on first start and reused
// after. Besides the good certificate there are three that a client must
// refuse: issued by another CA, for another host, and expired.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace standin {

struct CertFiles {
  std::filesystem::path dir;
  std::filesystem::path ca_file;        // the CA clients are told to trust
  std::filesystem::path other_ca_file;  // the CA behind the "untrusted-ca" certificate
  std::filesystem::path key_file;       // the key of every server certificate

  // The server certificate of a mode (see kTlsModes).
  std::filesystem::path cert_file(std::string_view mode) const;
};

// Makes the directory (private to the user when it is new) and the files in
// it, unless a complete set is there whose good certificate is valid for at
// least another day. Safe when several processes start at once.
base::Result<CertFiles> ensure_certificates(const std::filesystem::path& dir);

}  // namespace standin
