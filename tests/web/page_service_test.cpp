// The development directory service as the page's server (--site): the page's files with
// their types, nothing outside the folder, and the CORS answers a page on another origin
// needs to read the directory.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/service_process.h"
#include "support/temp_dir.h"

namespace talvor {
namespace {

namespace fs = std::filesystem;

// Starts the service on a temporary folder and questions it over real HTTP with libcurl. Each
// fetch() is one blocking request that fills an Answer; a transfer that fails leaves status at 0,
// which no check expects. A table pairs paths with their expected answers, then two requests with
// an Origin header cover the directory. Since headers are lower-cased, expected header text must
// be written in lower case too.
struct Answer {
    long status = 0;
    std::string headers;  // lower-cased
    std::string body;
};

Answer fetch(const std::string& method, const std::string& url, const std::vector<std::string>& header_lines = {}) {
    Answer a;
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const std::string& h : header_lines) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Bypasses any proxy set in the environment, so the requests go straight to the local service.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
    // Replaces only the method word; libcurl otherwise handles the exchange as a GET, which suits
    // both GET and OPTIONS here.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // Paths exactly as written: no "../" folded away before sending.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt() needs. Returning anything but s * n would make libcurl abort the
    // transfer.
    auto append = +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
    };
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &a.headers);
    if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &a.status);
    for (char& c : a.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // libcurl does not copy the header list, so it can be freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return a;
}

TEST(PageServiceTest, ServesThePageFolderAloneAndAnswersCrossOriginRequests) {
    const fs::path dir = test::make_temp_dir("page_service");
    fs::create_directories(dir / "site" / "sub");
    std::ofstream(dir / "site" / "index.html") << "<!doctype html>sayfa";
    std::ofstream(dir / "site" / "talvor.js") << "var Module;";
    std::ofstream(dir / "site" / "talvor.wasm") << "\0asm";
    std::ofstream(dir / "site" / "notes.txt") << "not served";
    std::ofstream(dir / "site" / "sub" / "deep.js") << "nested";
    // Has an extension that is served inside the folder, so its type alone would not keep it from
    // being sent.
    std::ofstream(dir / "secret.js") << "outside";
    const fs::path bin = fs::path(std::getenv("TALVOR_BINARY")).parent_path();
    test::ServiceProcess service({(bin / "talvor-directory-service").string(), "--site", (dir / "site").string(),
                                  "--url", "ws://127.0.0.1:9000"});
    ASSERT_TRUE(service.ok());

    struct Case {
        const char* path;
        long status;
        const char* type;  // expected Content-Type start; empty: not checked
        // Null where the body is not compared.
        const char* body;
    };
    const Case cases[] = {
        {"/", 200, "text/html", "<!doctype html>sayfa"},
        {"/index.html?arg=--touch", 200, "text/html", "<!doctype html>sayfa"},
        {"/talvor.js", 200, "text/javascript", "var Module;"},
        {"/talvor.wasm", 200, "application/wasm", nullptr},
        {"/notes.txt", 404, "", nullptr},
        {"/sub/deep.js", 404, "", nullptr},
        {"/../secret.js", 404, "", nullptr},
        {"/%2e%2e/secret.js", 404, "", nullptr},
        {"/.hidden.js", 404, "", nullptr},
        {"/missing.js", 404, "", nullptr},
    };
    for (const Case& k : cases) {
        const Answer a = fetch("GET", service.url() + k.path);
        EXPECT_EQ(a.status, k.status) << k.path;
        if (*k.type) {
            // Matches the start of the value only, so a suffix such as "; charset=utf-8" still
            // passes.
            EXPECT_NE(a.headers.find(std::string("content-type: ") + k.type), std::string::npos) << k.path;
        }
        if (k.body) {
            EXPECT_EQ(a.body, k.body) << k.path;
        }
        // Checked for every path, 404 answers included: an error body must not carry the text of
        // secret.js either.
        EXPECT_EQ(a.body.find("outside"), std::string::npos) << k.path;
    }

    // The directory answer may be read by a page of any origin, and the preflight of its
    // Cache-Control header is answered.
    const Answer adres = fetch("GET", service.url() + "/adres", {"Origin: http://127.0.0.1:1"});
    EXPECT_EQ(adres.status, 200);
    EXPECT_NE(adres.headers.find("access-control-allow-origin: *"), std::string::npos) << adres.headers;
    // Repeats what a browser sends before a cross-origin GET with a Cache-Control header, which is
    // not on the CORS safelist and so needs permission first.
    const Answer preflight = fetch("OPTIONS", service.url() + "/adres",
                                   {"Origin: http://127.0.0.1:1", "Access-Control-Request-Method: GET",
                                    "Access-Control-Request-Headers: cache-control"});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_NE(preflight.headers.find("access-control-allow-headers: cache-control"), std::string::npos)
        << preflight.headers;
    EXPECT_NE(preflight.headers.find("access-control-allow-methods: get"), std::string::npos) << preflight.headers;

    // The service stops before its folder is removed, and the error_code overload keeps a failed
    // removal from throwing.
    service.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace talvor
