// TLS settings of the WebSocket transports, kept free of OpenSSL and Asio headers.
#pragma once

#include <memory>
#include <string>
#include <system_error>

namespace talvor {

// A server presents `certificate_pem` with the private key `key_pem`.
struct TlsServerOptions {
    std::string key_pem;
    std::string certificate_pem;
};

// One parsed X.509 certificate that a client trusts alone.
class PinnedCertificate {
public:
    // Parses PEM text; null when it holds no certificate.
    static std::shared_ptr<const PinnedCertificate> from_pem(const std::string& pem);
    ~PinnedCertificate();
    PinnedCertificate(const PinnedCertificate&) = delete;
    PinnedCertificate& operator=(const PinnedCertificate&) = delete;

    // The OpenSSL X509 object, for the transports.
    void* x509() const { return _x509; }

private:
    explicit PinnedCertificate(void* x509) : _x509(x509) {}
    void* _x509;
};

struct TlsClientOptions {
    enum class Mode : uint8_t {
        none,    // plain ws://
        system,  // the system's trusted authorities and the URL's host name
        pinned,  // exactly `pinned`, which must be issued for `expected_name`
    };
    Mode mode = Mode::none;
    std::shared_ptr<const PinnedCertificate> pinned;
    std::string expected_name;
};

}  // namespace talvor
