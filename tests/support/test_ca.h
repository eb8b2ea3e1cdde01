#pragma once
// A certificate authority made in memory for the TLS tests: its certificate and a server
// certificate it signed for 127.0.0.1, all as PEM text. Nothing leaves the test.

#include <string>

namespace launcher::testing_support {

struct TestCertificates {
  std::string caPem;          // the authority's self-signed certificate
  std::string serverCertPem;  // for the IP address 127.0.0.1 only (no DNS name)
  std::string serverKeyPem;   // unencrypted PKCS #8
};

// A fresh authority and server certificate (P-256 keys, valid from an hour ago for a day).
// `commonName` tells authorities of different tests apart. Fails the calling test on an
// OpenSSL error and returns what it has.
TestCertificates makeTestCertificates(const std::string& commonName = "launcher test CA");

}  // namespace launcher::testing_support
