/*
 * Makes the credentials of a local HTTPS server afresh on each call: a throwaway certificate
 * authority, a server certificate signed by it, and a random token. MakeServerCredentials first
 * creates both keys, then the authority, then the server certificate, since each step needs the
 * one before. Clients get the authority as PEM text to verify the server, and TokenMatches
 * compares the token they present with the one made here.
 */
#include "serve/tls.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace meshgather {
namespace {

// Reports the oldest queued OpenSSL error and then empties the queue, so that leftovers are not
// blamed on a later failure.
Error SslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Error::New(what + ": " + text);
}

std::shared_ptr<EVP_PKEY> NewKey() {
  return std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// `issuer` and `cert` give the context from which key identifiers are derived, so the subject's
// public key must be set before this is called. X509_add_ext stores a copy, so the extension made
// here is freed either way.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null `issuer` makes the certificate self-signed: it names itself as issuer and is signed with
// its own key.
std::shared_ptr<X509> NewCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                              bool ca, const std::string& sans) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  if (!cert) return nullptr;
  X509* c = cert.get();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c, 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clearing the top bit keeps the serial a positive number of at most 16 bytes; a first byte of
  // 0x9c becomes 0x1c.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  X509_set_serialNumber(c, sn);
  ASN1_INTEGER_free(sn);
  // Starts an hour back so that a client whose clock is a little slow does not find the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("meshgather-view"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c, key);
  X509* signer = issuer != nullptr ? issuer : c;
  bool ok = true;
  if (ca) {
    // A path length of 0 lets this authority sign server certificates but no further authorities.
    // Its subject key identifier is what "keyid:always" below copies into the server certificate.
    ok = AddExt(c, signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         AddExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExt(c, signer, NID_subject_key_identifier, "hash");
  } else {
    ok = AddExt(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(c, signer, NID_key_usage, "critical,digitalSignature") &&
         AddExt(c, signer, NID_ext_key_usage, "serverAuth") &&
         AddExt(c, signer, NID_subject_alt_name, sans) &&
         AddExt(c, signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return nullptr;
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(c, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

}  // namespace

Result<ServerCredentials> MakeServerCredentials(const std::string& address) {
  ServerCredentials out;
  // The authority's key stays local and is released on return, so no further certificate can be
  // issued under this authority.
  std::shared_ptr<EVP_PKEY> ca_key = NewKey();
  out.key = NewKey();
  if (!ca_key || !out.key) return SslError("error making a key");
  std::shared_ptr<X509> ca =
      NewCert("meshgather-view CA", ca_key.get(), nullptr, nullptr, true, "");
  if (!ca) return SslError("error making the certificate authority");
  std::string sans = "IP:127.0.0.1,DNS:localhost";
  if (!address.empty() && address != "127.0.0.1" && address != "0.0.0.0") sans += ",IP:" + address;
  out.cert = NewCert("meshgather-view", out.key.get(), ca.get(), ca_key.get(), false, sans);
  if (!out.cert) return SslError("error making the server certificate");
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_X509(bio, ca.get()) != 1) {
    if (bio != nullptr) BIO_free(bio);
    return SslError("error writing the certificate authority");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
  out.ca_pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return SslError("error making the token");
  static const char kHex[] = "0123456789abcdef";
  // Each byte becomes two digits, high half first: 0xa7 gives "a7", and 32 bytes give a token of
  // 64 characters.
  for (unsigned char b : raw) {
    out.token.push_back(kHex[b >> 4]);
    out.token.push_back(kHex[b & 15]);
  }
  OPENSSL_cleanse(raw, sizeof raw);
  return out;
}

bool TokenMatches(const std::string& given, const std::string& token) {
  if (given.size() != token.size()) return false;
  // The time CRYPTO_memcmp takes does not depend on where the bytes differ. It needs equal
  // lengths, which the check above ensures.
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace meshgather
