// The names of the HTTP layer's methods and results, the same in every build (the native
// requester over curl and the browser's over fetch).
#include "engine/http/http_requester.h"

#include <string>

namespace talvor {

std::string http_result_text(HttpResult result) {
    const char* name = "bilinmeyen";
    switch (result) {
        case HttpResult::OK: name = "yanıt geldi"; break;
        case HttpResult::CANT_CONNECT: name = "bağlanamadı"; break;
        case HttpResult::CANT_RESOLVE: name = "DNS çözülemedi"; break;
        case HttpResult::TLS_FAILURE: name = "TLS hatası"; break;
        case HttpResult::TIMEOUT: name = "zaman aşımı"; break;
        case HttpResult::NO_RESPONSE: name = "yanıt yok"; break;
        case HttpResult::BODY_TOO_LARGE: name = "yanıt çok büyük"; break;
        case HttpResult::FAILED: name = "bağlantı hatası"; break;
    }
    return std::to_string(static_cast<int>(result)) + " " + name;
}

const char* http_method_name(HttpMethod method) {
    switch (method) {
        case HttpMethod::GET:
            return "GET";
        case HttpMethod::PUT:
            return "PUT";
        case HttpMethod::POST:
            return "POST";
    }
    return "GET";
}

}  // namespace talvor
