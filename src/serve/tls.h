// Private to serve/. The server's credentials, made fresh for each run and
// held in memory only: a certificate authority, a server certificate it
// signed for the served address, and a random bearer token.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace meshgather {

struct ServerCredentials {
  std::string ca_pem;  // the authority's certificate, for the kubeconfig
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string token;  // 64 hexadecimal digits
};

// Makes the credentials; the server certificate names `address` (an IPv4
// address) as an IP SAN, 127.0.0.1 always and the DNS name localhost.
Result<ServerCredentials> MakeServerCredentials(const std::string& address);

// Whether `given` is `token`, in time that does not depend on where they
// differ.
bool TokenMatches(const std::string& given, const std::string& token);

}  // namespace meshgather
