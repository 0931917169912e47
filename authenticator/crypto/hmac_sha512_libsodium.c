/* HMAC-SHA512 from the system's libsodium, in place of the one over the
 * HACL* in the tree (hmac_sha512.c), for distributions that build against
 * their own libsodium: CMakeLists.txt's AUTHENTICATOR_HMAC=libsodium. The
 * keyed state is libsodium's own, copied for each message. */
#include "crypto/hmac_sha512.h"

#include <string.h>

void auth_hmac_sha512_init(auth_hmac_sha512_key *keyed, const unsigned char *key,
                           size_t key_size) {
  static const unsigned char nothing = 0;
  /* libsodium asks to be initialised before use; safe from any thread, any
   * number of times. What it can fail at (its random source) is nothing
   * that SHA-512 and its HMAC use: they have one implementation and no
   * randomness. */
  int initialised = sodium_init();
  (void)initialised;
  crypto_auth_hmacsha512_init(&keyed->state, key_size > 0 ? key : &nothing, key_size);
}

void auth_hmac_sha512(const auth_hmac_sha512_key *keyed, const unsigned char *message,
                      size_t message_size, unsigned char digest[AUTH_SHA512_DIGEST_SIZE]) {
  static const unsigned char nothing = 0;
  crypto_auth_hmacsha512_state state;
  memcpy(&state, &keyed->state, sizeof state);
  crypto_auth_hmacsha512_update(&state, message_size > 0 ? message : &nothing, message_size);
  crypto_auth_hmacsha512_final(&state, digest);
  auth_wipe(&state, sizeof state);
}
