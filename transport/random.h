// The process-wide cryptographic random generator: one CTR-DRBG seeded from
// the system entropy source, set up on first use and shared by every thread.
#pragma once

#include <cstddef>

namespace remote::tls {

// Random callback in the form mbedtls expects (the context is ignored).
// Returns 0 or an mbedtls error code; never throws, since mbedtls calls it
// (a generator that cannot be set up gives an error code).
int rng(void* context, unsigned char* output, size_t length);

// Fills buffer from rng; throws std::runtime_error("random generator failed")
// when the generator fails, or the set-up's error (below).
void random_bytes(void* buffer, size_t length);

// Makes sure the generator is set up (once per process). Throws
// std::runtime_error("cannot seed the random generator") when seeding fails;
// the next caller then tries again. Also initialises the PSA crypto layer and the
// TLS ciphersuite list so that later TLS set-ups on any thread find them ready.
void init_random();

namespace testing {
// Makes every draw fail while on (forces the failure paths in tests).
void fail_random_draws(bool on);
}  // namespace testing

}  // namespace remote::tls
