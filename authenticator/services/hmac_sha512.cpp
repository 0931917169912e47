#include "services/hmac_sha512.h"

#include <cstdlib>
#include <cstring>

#include "crypto/hmac_sha512.h"
#include "runtime/process_mutex.h"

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
// One state serves the whole process, and it is never changed once made: a
// new key makes a new state outside the mutex, which then takes the place of
// the old one. A call compares the key and copies the keyed chaining values
// (128 bytes) under the mutex and computes its message from the copy, so no
// thread reads a state that another frees.
struct KeyedHmac {
  auth_hmac_sha512_key keyed;
  unsigned char* key;  // a copy of the key `keyed` was made with
  size_t key_size;
};

ProcessMutex current_mutex;
KeyedHmac* current = nullptr;

void free_state(KeyedHmac* state) noexcept {
  if (state == nullptr) {
    return;
  }
  if (state->key != nullptr) {
    auth_wipe(state->key, state->key_size);
    std::free(state->key);
  }
  auth_wipe(state, sizeof *state);
  std::free(state);
}

bool keyed_with(const KeyedHmac& state, std::span<const unsigned char> key) noexcept {
  return key.size() == state.key_size &&
         (key.empty() || std::memcmp(key.data(), state.key, key.size()) == 0);
}

// A state keyed with `key`, in the C allocator's memory (the module links no
// C++ runtime); null when it cannot be allocated.
KeyedHmac* make_state(std::span<const unsigned char> key) noexcept {
  auto* state = static_cast<KeyedHmac*>(std::malloc(sizeof(KeyedHmac)));
  if (state == nullptr) {
    return nullptr;
  }
  state->key = nullptr;
  state->key_size = key.size();
  if (!key.empty()) {
    state->key = static_cast<unsigned char*>(std::malloc(key.size()));
    if (state->key == nullptr) {
      std::free(state);
      return nullptr;
    }
    std::memcpy(state->key, key.data(), key.size());
  }
  auth_hmac_sha512_init(&state->keyed, key.data(), key.size());
  return state;
}

// Copies the chaining values keyed with `key` to `out`, keying a new state
// first when the current one has another key; false when it cannot be
// allocated.
bool keyed_for(std::span<const unsigned char> key, auth_hmac_sha512_key& out) noexcept {
  {
    Hold hold(current_mutex);
    if (current != nullptr && keyed_with(*current, key)) [[likely]] {
      out = current->keyed;
      return true;
    }
  }
  KeyedHmac* made = make_state(key);
  if (made == nullptr) {
    return false;
  }
  out = made->keyed;
  KeyedHmac* replaced;
  {
    Hold hold(current_mutex);
    replaced = current;
    current = made;
  }
  free_state(replaced);
  return true;
}

}  // namespace

bool hmac_sha512(std::span<const unsigned char> key, std::span<const unsigned char> message,
                 unsigned char (&digest_out)[kSha512DigestSize]) noexcept {
  auth_hmac_sha512_key keyed;
  if (!keyed_for(key, keyed)) {
    return false;
  }
  auth_hmac_sha512(&keyed, message.data(), message.size(), digest_out);
  auth_wipe(&keyed, sizeof keyed);
  return true;
}

}  // namespace auth
