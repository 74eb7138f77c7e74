// The password derivation against OpenSSL's PBKDF2 called directly with the same inputs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "server/password_hasher.h"

namespace {

const std::string PASSWORD = "çok_gizli_şifre";
// Fixed, not drawn from new_salt, so that both benchmarks derive from identical bytes.
const talvor::PasswordHasher::Bytes SALT(16, 0x5a);

// Comparable with BM_OpenSslDirect only while ITERATIONS equals the 4096 written out there; change
// both together.
void BM_Derive(benchmark::State& state) {
    for (auto _ : state) {
        auto key = talvor::PasswordHasher::derive(PASSWORD, SALT, talvor::PasswordHasher::ITERATIONS);
        benchmark::DoNotOptimize(key.data());
    }
}
BENCHMARK(BM_Derive)->Unit(benchmark::kMicrosecond);

void BM_OpenSslDirect(benchmark::State& state) {
    unsigned char key[32];
    for (auto _ : state) {
        // The length passed is in bytes. The 32 is how many bytes OpenSSL writes, so key must hold
        // at least that many.
        PKCS5_PBKDF2_HMAC(PASSWORD.data(), static_cast<int>(PASSWORD.size()), SALT.data(), static_cast<int>(SALT.size()),
                          4096, EVP_sha256(), 32, key);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_OpenSslDirect)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
