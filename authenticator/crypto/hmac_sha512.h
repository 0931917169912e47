/* HMAC-SHA512 (RFC 2104) over HACL*'s SHA-512 (third_party/hacl/), with the
 * key's inner and outer padded blocks absorbed once, and the two byte-string
 * helpers a secret needs: a comparison in constant time and a wipe
 * (secret_bytes.c). Built with AUTHENTICATOR_HMAC_LIBSODIUM, the HMAC is the
 * system's libsodium's instead (hmac_sha512_libsodium.c).
 *
 * Plain C, so that the benchmark's own C extension (bench/limit_probe.c)
 * computes its fingerprint with the same code as the module. */
#ifndef AUTHENTICATOR_CRYPTO_HMAC_SHA512_H
#define AUTHENTICATOR_CRYPTO_HMAC_SHA512_H

#include <stddef.h>
#include <stdint.h>

#ifdef AUTHENTICATOR_HMAC_LIBSODIUM
#include <sodium.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum { AUTH_SHA512_DIGEST_SIZE = 64, AUTH_SHA512_BLOCK_SIZE = 128 };

/* SHA-512's chaining values after the key's inner and outer padded blocks
 * (or libsodium's keyed state). Read only once made: any number of threads
 * may start messages from one. */
typedef struct auth_hmac_sha512_key {
#ifdef AUTHENTICATOR_HMAC_LIBSODIUM
  crypto_auth_hmacsha512_state state;
#else
  uint64_t inner[8];
  uint64_t outer[8];
#endif
} auth_hmac_sha512_key;

/* Keys `keyed` with `key` (a key longer than a block is hashed first, as
 * RFC 2104 says). `key` may be null when `key_size` is 0. */
void auth_hmac_sha512_init(auth_hmac_sha512_key* keyed, const unsigned char* key, size_t key_size);

/* Writes HMAC-SHA512 of `message` under the key of `keyed` to `digest`.
 * `message` may be null when `message_size` is 0. */
void auth_hmac_sha512(const auth_hmac_sha512_key* keyed, const unsigned char* message,
                      size_t message_size, unsigned char digest[AUTH_SHA512_DIGEST_SIZE]);

/* 1 when the `size` bytes at `a` and `b` are equal, else 0, in a time that
 * depends on `size` alone. */
int auth_equal_bytes(const void* a, const void* b, size_t size);

/* Overwrites `size` bytes at `data` with zeros, a store that the compiler
 * keeps even when nothing reads the memory afterwards. */
void auth_wipe(void* data, size_t size);

/* "HACL* " and the revision of HACL* whose SHA-512 is compiled in (none
 * with libsodium). */
extern const char auth_hacl_version[];

#ifdef __cplusplus
}
#endif

#endif
