#include "services/hmac_sha512.h"

// Only for Py_GIL_DISABLED: whether the interpreter is a free-threaded build.
#include <pyconfig.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#ifdef Py_GIL_DISABLED
#include <pthread.h>
#endif

namespace auth {

namespace {

// The HMAC implementation, and a context keyed with the key last used, from
// which every message starts. Keying is the costly part of a short message's
// HMAC (the digest of the key's two padded blocks), so it is done once per
// key, not once per message. The key is compared by content, not by the
// identity of the object it came from, at every call, so a changed key (a new
// `key` on a class, another subclass) is keyed afresh before its first
// message.
//
// With the interpreter's lock, one such state serves the process: every call
// runs with the lock held, so no two calls use it at once. A free-threaded
// interpreter runs calls at once in several threads, so there each thread
// keeps a state of its own (libcrypto's contexts are not to be shared while
// in use), made at its first HMAC and freed when the thread ends; the HMAC
// implementation itself, which libcrypto lets threads share, is fetched once.
struct KeyedHmac {
  EVP_MAC* hmac = nullptr;  // fetched once; never freed
  EVP_MAC_CTX* keyed = nullptr;
  unsigned char* key = nullptr;  // a copy of the key `keyed` was made with
  size_t key_size = 0;
  // Whether `keyed` may be started again on its key with EVP_MAC_init and
  // no key. Before OpenSSL 3.0.3 that call answered success without
  // resetting an HMAC, and the next digest came out wrong; there each
  // message starts from a duplicate of the keyed context instead, which
  // costs an allocation and a copy of three digest contexts per message.
  bool restartable = false;
};

bool restartable_here() noexcept {
  return OPENSSL_version_major() > 3 ||
         (OPENSSL_version_major() == 3 &&
          (OPENSSL_version_minor() > 0 || OPENSSL_version_patch() >= 3));
}

#ifdef Py_GIL_DISABLED

pthread_once_t setup_once = PTHREAD_ONCE_INIT;
pthread_key_t state_key;
bool key_made = false;
EVP_MAC* shared_hmac = nullptr;
bool shared_restartable = false;

void free_state(void* data) noexcept {
  auto* ended = static_cast<KeyedHmac*>(data);
  EVP_MAC_CTX_free(ended->keyed);
  OPENSSL_clear_free(ended->key, ended->key_size);
  OPENSSL_free(ended);
}

void set_up() noexcept {
  key_made = pthread_key_create(&state_key, free_state) == 0;
  shared_hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  shared_restartable = restartable_here();
}

// This thread's state, made at its first call; null when it cannot be made.
KeyedHmac* thread_state() noexcept {
  if (pthread_once(&setup_once, set_up) != 0 || !key_made || shared_hmac == nullptr) {
    return nullptr;
  }
  auto* mine = static_cast<KeyedHmac*>(pthread_getspecific(state_key));
  if (mine != nullptr) [[likely]] {
    return mine;
  }
  mine = static_cast<KeyedHmac*>(OPENSSL_zalloc(sizeof(KeyedHmac)));
  if (mine == nullptr) {
    return nullptr;
  }
  mine->hmac = shared_hmac;
  mine->restartable = shared_restartable;
  if (pthread_setspecific(state_key, mine) != 0) {
    OPENSSL_free(mine);
    return nullptr;
  }
  return mine;
}

#else

KeyedHmac process_state;

// The process's state, with the HMAC implementation fetched at the first
// call; null when it cannot be fetched.
KeyedHmac* thread_state() noexcept {
  if (process_state.hmac == nullptr) [[unlikely]] {
    process_state.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (process_state.hmac == nullptr) {
      return nullptr;
    }
    process_state.restartable = restartable_here();
  }
  return &process_state;
}

#endif

void forget_key(KeyedHmac& state) noexcept {
  EVP_MAC_CTX_free(state.keyed);
  state.keyed = nullptr;
  OPENSSL_clear_free(state.key, state.key_size);
  state.key = nullptr;
  state.key_size = 0;
}

bool is_current_key(const KeyedHmac& state, std::span<const unsigned char> key) noexcept {
  return state.keyed != nullptr && key.size() == state.key_size &&
         (key.empty() || CRYPTO_memcmp(key.data(), state.key, key.size()) == 0);
}

bool use_key(KeyedHmac& state, std::span<const unsigned char> key) noexcept {
  if (is_current_key(state, key)) {
    return true;
  }
  forget_key(state);
  // An empty key still needs a pointer: a null one asks to keep the
  // context's previous key.
  static const unsigned char no_key = 0;
  const unsigned char* key_data = key.empty() ? &no_key : key.data();
  char digest[] = "SHA512";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  EVP_MAC_CTX* keyed = EVP_MAC_CTX_new(state.hmac);
  auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(key.empty() ? 1 : key.size()));
  if (keyed == nullptr || copy == nullptr ||
      EVP_MAC_init(keyed, key_data, key.size(), params) != 1 ||
      EVP_MAC_CTX_get_mac_size(keyed) != kSha512DigestSize) {
    EVP_MAC_CTX_free(keyed);
    OPENSSL_free(copy);
    return false;
  }
  if (!key.empty()) {
    std::memcpy(copy, key.data(), key.size());
  }
  state.keyed = keyed;
  state.key = copy;
  state.key_size = key.size();
  return true;
}

}  // namespace

bool hmac_sha512(std::span<const unsigned char> key, std::span<const unsigned char> message,
                 unsigned char (&digest_out)[kSha512DigestSize]) noexcept {
  KeyedHmac* found = thread_state();
  if (found == nullptr || !use_key(*found, key)) {
    return false;
  }
  KeyedHmac& state = *found;
  size_t written = 0;
  if (state.restartable) {
    return EVP_MAC_init(state.keyed, nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(state.keyed, message.data(), message.size()) == 1 &&
           EVP_MAC_final(state.keyed, digest_out, &written, kSha512DigestSize) == 1 &&
           written == kSha512DigestSize;
  }
  EVP_MAC_CTX* work = EVP_MAC_CTX_dup(state.keyed);
  const bool done = work != nullptr && EVP_MAC_update(work, message.data(), message.size()) == 1 &&
                    EVP_MAC_final(work, digest_out, &written, kSha512DigestSize) == 1 &&
                    written == kSha512DigestSize;
  EVP_MAC_CTX_free(work);
  return done;
}

}  // namespace auth
