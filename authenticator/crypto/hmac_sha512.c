#include "crypto/hmac_sha512.h"

#include <string.h>

#include "internal/Hacl_Hash_SHA2.h"

const char auth_hacl_version[] = "HACL* " AUTHENTICATOR_HACL_REVISION;

/* HACL*'s block functions take the length of a run of whole blocks as 32
 * bits: longer input goes in runs of this many bytes (a multiple of the
 * block). */
#define RUN_SIZE ((size_t)1 << 30)

/* Absorbs `size` bytes at `data` into `state`, which has absorbed `before`
 * bytes already, then pads, and writes the digest to `digest`. HACL* takes
 * its input through non-const pointers, and only reads it. */
static void finish_hash(uint64_t state[8], const unsigned char *data, size_t size,
                        uint64_t before, unsigned char digest[AUTH_SHA512_DIGEST_SIZE]) {
  uint64_t total = before + (uint64_t)size;
  size_t whole = size - size % AUTH_SHA512_BLOCK_SIZE;
  while (whole > 0) {
    size_t run = whole < RUN_SIZE ? whole : RUN_SIZE;
    Hacl_Hash_SHA2_sha512_update_nblocks((uint32_t)run, (uint8_t *)data, state);
    data += run;
    size -= run;
    whole -= run;
  }
  Hacl_Hash_SHA2_sha512_update_last(FStar_UInt128_uint64_to_uint128(total), (uint32_t)size,
                                    (uint8_t *)data, state);
  Hacl_Hash_SHA2_sha512_finish(state, digest);
}

static void absorb_pad(uint64_t state[8], unsigned char block[AUTH_SHA512_BLOCK_SIZE]) {
  Hacl_Hash_SHA2_sha512_init(state);
  Hacl_Hash_SHA2_sha512_update_nblocks(AUTH_SHA512_BLOCK_SIZE, block, state);
}

void auth_hmac_sha512_init(auth_hmac_sha512_key *keyed, const unsigned char *key,
                           size_t key_size) {
  unsigned char block[AUTH_SHA512_BLOCK_SIZE] = {0};
  if (key_size > AUTH_SHA512_BLOCK_SIZE) {
    uint64_t state[8];
    Hacl_Hash_SHA2_sha512_init(state);
    finish_hash(state, key, key_size, 0, block);
    auth_wipe(state, sizeof state);
  } else if (key_size > 0) {
    memcpy(block, key, key_size);
  }
  for (size_t i = 0; i < sizeof block; ++i) {
    block[i] ^= 0x36;
  }
  absorb_pad(keyed->inner, block);
  for (size_t i = 0; i < sizeof block; ++i) {
    block[i] ^= 0x36 ^ 0x5c;
  }
  absorb_pad(keyed->outer, block);
  auth_wipe(block, sizeof block);
}

void auth_hmac_sha512(const auth_hmac_sha512_key *keyed, const unsigned char *message,
                      size_t message_size, unsigned char digest[AUTH_SHA512_DIGEST_SIZE]) {
  static const unsigned char nothing = 0;
  uint64_t state[8];
  unsigned char inner[AUTH_SHA512_DIGEST_SIZE];
  memcpy(state, keyed->inner, sizeof state);
  finish_hash(state, message_size > 0 ? message : &nothing, message_size,
              AUTH_SHA512_BLOCK_SIZE, inner);
  memcpy(state, keyed->outer, sizeof state);
  finish_hash(state, inner, sizeof inner, AUTH_SHA512_BLOCK_SIZE, digest);
  auth_wipe(state, sizeof state);
  auth_wipe(inner, sizeof inner);
}
