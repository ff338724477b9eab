// The certificate authorities trusted when a cluster names none, read as
// Go's crypto/x509 reads them on Linux (and so as kubectl trusts them).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace meshgather {

// The PEM certificates of the first readable file of `files` and of every
// entry of each directory of `dirs` (non-recursive, whatever its name;
// symbolic links whose target names no directory, the hash links, are
// skipped), concatenated. Only CERTIFICATE blocks are kept.
std::string ReadRootCertificates(const std::vector<std::string>& files,
                                 const std::vector<std::string>& dirs);

// The system roots: the file named by SSL_CERT_FILE, else the first of the
// distributions' bundles; the directories named by SSL_CERT_DIR
// (colon-separated), else /etc/ssl/certs and /etc/pki/tls/certs. The two
// variables are independent and add up. Read once per value of the two
// variables. Fails when no certificate was found.
Result<std::string> SystemRootsPem();

}  // namespace meshgather
