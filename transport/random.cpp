#include "transport/random.h"

#include <atomic>
#include <stdexcept>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <psa/crypto.h>

#include "transport/labels.h"
#include "transport/mutex.h"

namespace remote::tls {
namespace {

struct Generator {
    Mutex setup_mutex;  // serialises the one-time set-up
    std::atomic<bool> ready{false};
    // Guards the generator state, from seeding on: every draw, and the
    // reseeds inside it, use both contexts. mbedtls takes them by address,
    // which the lock analysis does not follow: reach them through these.
    Mutex draw_mutex;
    mbedtls_entropy_context* entropy() REQUIRES(draw_mutex) { return &entropy_state; }
    mbedtls_ctr_drbg_context* drbg() REQUIRES(draw_mutex) { return &drbg_state; }

private:
    mbedtls_entropy_context entropy_state GUARDED_BY(draw_mutex);
    mbedtls_ctr_drbg_context drbg_state GUARDED_BY(draw_mutex);
};

// Never destroyed: threads may still draw while static objects are torn down.
Generator& generator() {
    static Generator* g = new Generator;
    return *g;
}

std::atomic<bool> g_fail_draws{false};

}  // namespace

void init_random() {
    Generator& g = generator();
    if (g.ready.load(std::memory_order_acquire)) return;
    MutexLock setup(g.setup_mutex);
    if (g.ready.load(std::memory_order_relaxed)) return;

    (void)psa_crypto_init();
    (void)mbedtls_ssl_list_ciphersuites();
    MutexLock state(g.draw_mutex);
    mbedtls_entropy_init(g.entropy());
    mbedtls_ctr_drbg_init(g.drbg());
    const auto& label = remote::labels::kRandomPersonalisation;
    int r = mbedtls_ctr_drbg_seed(g.drbg(), mbedtls_entropy_func, g.entropy(),
                                  reinterpret_cast<const unsigned char*>(label.data()), label.size());
    if (r != 0) {
        mbedtls_ctr_drbg_free(g.drbg());
        mbedtls_entropy_free(g.entropy());
        throw std::runtime_error("cannot seed the random generator");
    }
    g.ready.store(true, std::memory_order_release);
}

int rng(void*, unsigned char* output, size_t length) {
    // Called from inside mbedtls (C code): a failed set-up becomes an error code
    // here, never an exception unwinding through the library.
    try {
        init_random();
    } catch (...) {
        return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
    }
    if (g_fail_draws.load(std::memory_order_relaxed)) return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
    Generator& g = generator();
    MutexLock lock(g.draw_mutex);
    // One CTR-DRBG call yields at most MBEDTLS_CTR_DRBG_MAX_REQUEST bytes.
    while (length > 0) {
        size_t n = length < MBEDTLS_CTR_DRBG_MAX_REQUEST ? length : MBEDTLS_CTR_DRBG_MAX_REQUEST;
        int r = mbedtls_ctr_drbg_random(g.drbg(), output, n);
        if (r != 0) return r;
        output += n;
        length -= n;
    }
    return 0;
}

void random_bytes(void* buffer, size_t length) {
    init_random();
    if (rng(nullptr, static_cast<unsigned char*>(buffer), length) != 0)
        throw std::runtime_error("random generator failed");
}

namespace testing {
void fail_random_draws(bool on) { g_fail_draws.store(on); }
}  // namespace testing

}  // namespace remote::tls
