// What the transport asks of the credential source of its requests: the
// credentials of the next request, and the news that the server refused
// them. auth/ holds the sources; the transport knows none of them.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"

namespace meshgather {

// The credentials of one request.
struct Credentials {
  std::string authorization;  // the Authorization header's value; "" for none
  // A client certificate pair (PEM) in place of the connection's own; ""
  // keeps the connection's.
  std::string certPem;
  std::string keyPem;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The credentials of the next request, made under `ctx` (a source that
  // runs a plugin or asks an issuer stops when it is cancelled). A failure
  // ends that request; its text follows the request's URL.
  virtual Result<Credentials> Current(const Context& ctx) = 0;
  // The server answered 401 to a request that carried `used`.
  virtual void Unauthorized(const Credentials& used) = 0;
};

}  // namespace meshgather
