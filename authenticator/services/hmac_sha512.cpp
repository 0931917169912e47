#include "services/hmac_sha512.h"

// Only for Py_GIL_DISABLED: whether the interpreter is a free-threaded build.
#include <pyconfig.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/hmac_sha512.h"

#ifdef Py_GIL_DISABLED
#include <pthread.h>
#endif

namespace auth {

static_assert(kSha512DigestSize == AUTH_SHA512_DIGEST_SIZE);

namespace {

// The state keyed with the key last used, from which every message starts.
// Keying is the costly part of a short message's HMAC (the digest of the
// key's two padded blocks), so it is done once per key, not once per
// message. The key is compared by content, not by the identity of the object
// it came from, at every call, so a changed key (a new `key` on a class,
// another subclass) is keyed afresh before its first message. That
// comparison need not take constant time: both sides are the application's
// own keys, and no caller chooses either.
//
// With the interpreter's lock, one such state serves the process: every call
// runs with the lock held, so no two calls use it at once. A free-threaded
// interpreter runs calls at once in several threads, so there each thread
// keeps a state of its own, made at its first HMAC and freed when the thread
// ends: a thread rekeys only its own state, and no state is ever read by one
// thread while another changes it.
struct KeyedHmac {
  auth_hmac_sha512_key keyed;
  unsigned char* key = nullptr;  // a copy of the key `keyed` was made with
  size_t key_size = 0;
  bool made = false;
};

void forget_key(KeyedHmac& state) noexcept {
  if (state.key != nullptr) {
    auth_wipe(state.key, state.key_size);
    std::free(state.key);
  }
  auth_wipe(&state.keyed, sizeof state.keyed);
  state.key = nullptr;
  state.key_size = 0;
  state.made = false;
}

#ifdef Py_GIL_DISABLED

pthread_once_t setup_once = PTHREAD_ONCE_INIT;
pthread_key_t state_key;
bool key_made = false;

// The states are made in the C allocator's memory, with placement new,
// which needs nothing of the C++ runtime (the module links none).
void free_state(void* data) noexcept {
  auto* ended = static_cast<KeyedHmac*>(data);
  forget_key(*ended);
  ended->~KeyedHmac();
  std::free(ended);
}

void set_up() noexcept {
  key_made = pthread_key_create(&state_key, free_state) == 0;
}

// This thread's state, made at its first call; null when it cannot be made.
KeyedHmac* thread_state() noexcept {
  if (pthread_once(&setup_once, set_up) != 0 || !key_made) {
    return nullptr;
  }
  auto* mine = static_cast<KeyedHmac*>(pthread_getspecific(state_key));
  if (mine != nullptr) [[likely]] {
    return mine;
  }
  void* memory = std::malloc(sizeof(KeyedHmac));
  if (memory == nullptr) {
    return nullptr;
  }
  mine = new (memory) KeyedHmac;
  if (pthread_setspecific(state_key, mine) != 0) {
    free_state(mine);
    return nullptr;
  }
  return mine;
}

#else

KeyedHmac process_state;

KeyedHmac* thread_state() noexcept {
  return &process_state;
}

#endif

bool use_key(KeyedHmac& state, std::span<const unsigned char> key) noexcept {
  if (state.made && key.size() == state.key_size &&
      (key.empty() || std::memcmp(key.data(), state.key, key.size()) == 0)) [[likely]] {
    return true;
  }
  forget_key(state);
  unsigned char* copy = nullptr;
  if (!key.empty()) {
    copy = static_cast<unsigned char*>(std::malloc(key.size()));
    if (copy == nullptr) {
      return false;
    }
    std::memcpy(copy, key.data(), key.size());
  }
  auth_hmac_sha512_init(&state.keyed, key.data(), key.size());
  state.key = copy;
  state.key_size = key.size();
  state.made = true;
  return true;
}

}  // namespace

bool hmac_sha512(std::span<const unsigned char> key, std::span<const unsigned char> message,
                 unsigned char (&digest_out)[kSha512DigestSize]) noexcept {
  KeyedHmac* state = thread_state();
  if (state == nullptr || !use_key(*state, key)) {
    return false;
  }
  auth_hmac_sha512(&state->keyed, message.data(), message.size(), digest_out);
  return true;
}

}  // namespace auth
