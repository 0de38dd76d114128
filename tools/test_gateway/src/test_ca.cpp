/*
 * Builds a throwaway certificate authority in memory and signs short-lived server certificates
 * with it, handing everything out as PEM text. The constructor makes a key and a self-signed root
 * once; each issue() call makes a fresh key and leaf, then signs the leaf with the root's key.
 * Both paths share new_cert() for the common fields and add_ext() for extensions, and sign last,
 * because the signature covers all that was set before it. A failed check() throws
 * std::runtime_error.
 */
#include <vq_test_gateway/test_ca.hpp>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <stdexcept>

namespace vq_test_gateway {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation failed");
  return k;
}

// The context lets OpenSSL derive values from the certificates: "hash" reads the subject's public
// key, "keyid" the issuer's key identifier. Both must therefore be in place before the call.
// X509_add_ext stores a copy, so ext is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& cn) {
  Cert c(X509_new());
  check(c != nullptr, "certificate");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // The bytes are read big-endian, so clearing the top bit of the first one keeps the serial
  // within 63 bits: 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Valid from an hour ago, which tolerates a clock running slightly behind, until 172800 seconds
  // (two days) from now.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 2 * 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The memory still belongs to the BIO, so the text is copied out before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // With no cipher given the key is written unencrypted, so it loads without a passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool is_address(const std::string& s) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

struct TestCa::Impl {
  Key key;
  Cert cert;
  std::string pem;
};

TestCa::TestCa() : impl_(std::make_unique<Impl>()) {
  impl_->key = new_key();
  impl_->cert = new_cert(impl_->key.get(), "quenvar test CA");
  X509* c = impl_->cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(c));
  add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(c, c, NID_subject_key_identifier, "hash");
  check(X509_sign(c, impl_->key.get(), EVP_sha256()) > 0, "signing the CA");
  impl_->pem = pem_of(c);
}

TestCa::~TestCa() = default;

const std::string& TestCa::cert_pem() const { return impl_->pem; }

IssuedCertificate TestCa::issue(const std::vector<std::string>& names) const {
  check(!names.empty(), "a certificate needs at least one name");
  Key key = new_key();
  Cert cert = new_cert(key.get(), names.front());
  X509* c = cert.get();
  X509* ca = impl_->cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(ca));
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (is_address(n) ? "IP:" : "DNS:") + n;
  }
  add_ext(c, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(c, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(c, ca, NID_ext_key_usage, "serverAuth");
  add_ext(c, ca, NID_subject_alt_name, san);
  add_ext(c, ca, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(c, impl_->key.get(), EVP_sha256()) > 0, "signing the certificate");
  return {pem_of(c), pem_of(key.get())};
}

}  // namespace vq_test_gateway
