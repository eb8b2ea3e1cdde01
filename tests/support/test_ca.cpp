/*
 * Builds a small certificate chain with OpenSSL. makeTestCertificates generates two keys, lets the
 * first sign its own certificate and then the server's, and turns the results into PEM text.
 * Helpers report errors by a null or false result, which ends the work with a test failure.
 */
#include "support/test_ca.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

namespace launcher::testing_support {

namespace {

// The free function is part of the type, so the deleter has no state and the pointers need no
// deleter argument.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

Key newKey() { return Key(EVP_EC_gen("P-256")); }

// Takes the writer as a function on void*, so certificates and keys share this body. Returns "" if
// the writer fails.
std::string pemOf(int (*write)(BIO*, void*), void* object) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get(), object)) return "";
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  return std::string(data, static_cast<size_t>(n));
}

int writeCert(BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }
int writeKey(BIO* b, void* k) {
  return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
}

// `issuer` and `cert` form the context from which values such as "hash" and "keyid:always" are
// computed. X509_add_ext stores a copy, so the extension is freed here whether or not that worked.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `subjectKey` named `cn`, signed by `issuerKey` (issuer: `issuer`, or itself).
Cert makeCert(EVP_PKEY* subjectKey, const std::string& cn, EVP_PKEY* issuerKey, X509* issuer, long serial,
              bool authority) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Version numbers count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  // The public key must be set by now, as "hash" is computed from it. The subject identifier comes
  // first because a self-signed certificate takes its authority identifier from its own.
  bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
  }
  // Signing comes last, because the signature covers every field and extension set above.
  if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

}  // namespace

TestCertificates makeTestCertificates(const std::string& commonName) {
  TestCertificates out;
  Key caKey = newKey(), serverKey = newKey();
  if (!caKey || !serverKey) {
    ADD_FAILURE() << "EC key generation failed";
    return out;
  }
  Cert ca = makeCert(caKey.get(), commonName, caKey.get(), nullptr, 1, true);
  // The null issuer above makes the authority self-signed; this certificate names the authority as
  // issuer and is signed with its key.
  Cert server = ca ? makeCert(serverKey.get(), "127.0.0.1", caKey.get(), ca.get(), 2, false) : nullptr;
  if (!ca || !server) {
    ADD_FAILURE() << "certificate creation failed";
    return out;
  }
  out.caPem = pemOf(writeCert, ca.get());
  out.serverCertPem = pemOf(writeCert, server.get());
  out.serverKeyPem = pemOf(writeKey, serverKey.get());
  return out;
}

}  // namespace launcher::testing_support
