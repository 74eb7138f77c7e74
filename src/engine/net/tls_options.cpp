/*
 * Parses PEM text into an X509 object that the shared PinnedCertificate owns and frees; a failed
 * step yields null.
 */
#include "engine/net/tls_options.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace talvor {

std::shared_ptr<const PinnedCertificate> PinnedCertificate::from_pem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return nullptr;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return nullptr;
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<const PinnedCertificate>(new PinnedCertificate(cert));
}

PinnedCertificate::~PinnedCertificate() { X509_free(static_cast<X509*>(_x509)); }

}  // namespace talvor
