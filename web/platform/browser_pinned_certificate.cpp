// The browser checks every certificate itself; a page cannot pin one. No PEM text gives a
// certificate here, and the WebSocket transport leaves the trust to the browser.
#include "engine/net/tls_options.h"

namespace talvor {

std::shared_ptr<const PinnedCertificate> PinnedCertificate::from_pem(const std::string&) { return nullptr; }

PinnedCertificate::~PinnedCertificate() = default;

}  // namespace talvor
