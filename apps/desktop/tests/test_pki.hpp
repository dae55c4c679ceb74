/*
 * Builds a two-level X.509 chain with OpenSSL and saves it as PEM. The CA is made first, because
 * the server certificate takes its issuer name from the CA certificate and is signed with the CA
 * key. Once the files are written, the OpenSSL objects are freed and the caller keeps just the
 * paths. The CA key is not saved, so nothing more can be issued under this CA afterwards.
 */
#pragma once

// A certificate authority and a loopback server certificate made for one test run, for the
// tests that talk HTTPS to a server of their own on 127.0.0.1.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>

namespace glimmary::test_pki {

namespace fs = std::filesystem;

// create() writes the CA certificate, the server certificate and its key into a folder.
struct TestPki {
  fs::path ca_path;
  fs::path cert_path;
  fs::path key_path;

  static X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                         long serial) {
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Valid from an hour ago until 24 hours from now, which tolerates a slightly slow clock.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // A null issuer makes the certificate self-signed: its own subject is also its issuer.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    // "hash" and "keyid:always" below read the certificates given here, so the public key must
    // already be set.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy, so ext is freed here; -1 appends.
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    };
    if (ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
      add(NID_subject_key_identifier, "hash");
    } else {
      add(NID_basic_constraints, "critical,CA:FALSE");
      add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      add(NID_ext_key_usage, "serverAuth");
      add(NID_authority_key_identifier, "keyid:always");
    }
    // The signature covers all the fields above, so signing comes last.
    X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
    return x;
  }

  static TestPki create(const fs::path& dir) {
    TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, "Glimmary Test CA", nullptr, nullptr, true, 1);
    X509* server = make_cert(server_key, "localhost", ca, ca_key, false, 2);
    auto write = [](const fs::path& path, auto fn) {
      FILE* f = std::fopen(path.c_str(), "wb");
      fn(f);
      std::fclose(f);
    };
    write(pki.ca_path, [&](FILE* f) { PEM_write_X509(f, ca); });
    write(pki.cert_path, [&](FILE* f) { PEM_write_X509(f, server); });
    write(pki.key_path, [&](FILE* f) {
      PEM_write_PrivateKey(f, server_key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(ca_key);
    return pki;
  }
};

}  // namespace glimmary::test_pki
