// Certificate checks are always on: a self-signed service is refused unless its certificate is
// given as the trust anchor, and even then only for the name it was issued for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "engine/http/http_requester.h"
#include "engine/loop/frame_loop.h"
#include "support/pump.h"
#include "support/record_service_process.h"
#include "support/temp_dir.h"

namespace talvor {
namespace {

namespace fs = std::filesystem;

// A self-signed certificate and its key; false when the openssl tool is missing or fails.
bool make_certificate(const fs::path& dir, const std::string& name, const std::string& alt_name) {
    // The key is left unencrypted (-nodes) so the service can load it without a passphrase. The
    // address or name that clients check goes into subjectAltName, with its IP: or DNS: prefix.
    // The tool's output is discarded, so only its exit status tells success.
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -subj /CN=" + name + " -addext subjectAltName=" + alt_name + " -keyout " +
                                (dir / (name + ".key")).string() + " -out " + (dir / (name + ".crt")).string() +
                                " > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

TEST(HttpTls, VerifiesTheCertificateAndTheName) {
    const test::TempDir dir("tls");
    ASSERT_TRUE(make_certificate(dir.path(), "loopback", "IP:127.0.0.1"));
    ASSERT_TRUE(make_certificate(dir.path(), "other", "DNS:talvor-sunucu"));

    // In the last case the certificate is its own trust anchor, so the trust check has nothing to
    // object to and only the name mismatch can cause the failure.
    const struct {
        const char* name;
        std::string served;
        std::optional<std::string> trusted;
        HttpResult result;
        int status;
    } cases[] = {
        {"self-signed, not trusted", "loopback", std::nullopt, http_result::TLS_FAILURE, 0},
        {"trusted and issued for 127.0.0.1", "loopback", "loopback", http_result::OK, 200},
        {"trusted but issued for another name", "other", "other", http_result::TLS_FAILURE, 0},
    };
    ManualClock clock;
    FrameLoop loop(clock);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The certificate is a start-up argument, so each case needs a service process of its own.
        test::RecordServiceProcess service(
            "t", {"--tls-cert", (dir / (c.served + ".crt")).string(), "--tls-key",
                  (dir / (c.served + ".key")).string()});
        ASSERT_TRUE(service.ok());
        HttpRequester http(loop);
        http.set_timeout(5.0);
        // Without this call the self-signed certificate has no anchor, which is the first case.
        if (c.trusted) http.set_ca_file((dir / (*c.trusted + ".crt")).string());
        std::optional<HttpResponse> got;
        Connection done = http.on_completed([&](const HttpResponse& r) { got = r; });
        // Starting succeeds even where TLS will fail: the certificate is seen only during the
        // exchange, so the refusal comes with the completion.
        ASSERT_EQ(http.request("https://127.0.0.1:" + std::to_string(service.port()) + "/echo", HttpMethod::GET),
                  HttpStart::OK);
        ASSERT_TRUE(test::pump_until(loop, [&] { return got.has_value(); }));
        EXPECT_EQ(got->result, c.result);
        EXPECT_EQ(got->status, c.status);
    }
}

}  // namespace
}  // namespace talvor
