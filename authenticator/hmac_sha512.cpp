#include "hmac_sha512.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace auth {

namespace {

constexpr size_t kBlockSize = 128;  // SHA-512's block

struct PadStates {
  EVP_MD* sha512 = nullptr;
  EVP_MD_CTX* inner = nullptr;  // SHA-512 after (K0 ^ ipad)
  EVP_MD_CTX* outer = nullptr;  // SHA-512 after (K0 ^ opad)
  EVP_MD_CTX* work = nullptr;
  unsigned char block_key[kBlockSize] = {};  // K0 of the key the states are for
  bool ready = false;
};

PadStates states;

bool allocate() noexcept {
  if (states.work != nullptr) {
    return true;
  }
  states.sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  states.inner = EVP_MD_CTX_new();
  states.outer = EVP_MD_CTX_new();
  states.work = EVP_MD_CTX_new();
  if (states.sha512 == nullptr || states.inner == nullptr || states.outer == nullptr ||
      states.work == nullptr) {
    EVP_MD_CTX_free(states.inner);
    EVP_MD_CTX_free(states.outer);
    EVP_MD_CTX_free(states.work);
    EVP_MD_free(states.sha512);
    states = PadStates{};
    return false;
  }
  return true;
}

bool digest(std::span<const unsigned char> data, unsigned char (&out)[kSha512DigestSize]) noexcept {
  unsigned int size = 0;
  return EVP_DigestInit_ex(states.work, states.sha512, nullptr) == 1 &&
         EVP_DigestUpdate(states.work, data.data(), data.size()) == 1 &&
         EVP_DigestFinal_ex(states.work, out, &size) == 1 && size == kSha512DigestSize;
}

// K0: the key padded with zeros to a block, or its digest so padded when it
// is longer than a block. Keys with the same K0 give the same HMAC.
bool block_key_of(std::span<const unsigned char> key, unsigned char (&block)[kBlockSize]) noexcept {
  std::memset(block, 0, kBlockSize);
  if (key.size() <= kBlockSize) {
    if (!key.empty()) {
      std::memcpy(block, key.data(), key.size());
    }
    return true;
  }
  unsigned char hashed[kSha512DigestSize];
  if (!digest(key, hashed)) {
    return false;
  }
  std::memcpy(block, hashed, sizeof hashed);
  OPENSSL_cleanse(hashed, sizeof hashed);
  return true;
}

bool absorb_pad(EVP_MD_CTX* context, const unsigned char (&block)[kBlockSize],
                unsigned char pad) noexcept {
  unsigned char padded[kBlockSize];
  for (size_t i = 0; i < kBlockSize; ++i) {
    padded[i] = static_cast<unsigned char>(block[i] ^ pad);
  }
  const bool done = EVP_DigestInit_ex(context, states.sha512, nullptr) == 1 &&
                    EVP_DigestUpdate(context, padded, kBlockSize) == 1;
  OPENSSL_cleanse(padded, sizeof padded);
  return done;
}

bool use_key(std::span<const unsigned char> key) noexcept {
  unsigned char block[kBlockSize];
  bool ready = block_key_of(key, block);
  if (ready && !(states.ready && CRYPTO_memcmp(block, states.block_key, kBlockSize) == 0)) {
    states.ready = false;
    ready = absorb_pad(states.inner, block, 0x36) && absorb_pad(states.outer, block, 0x5c);
    if (ready) {
      std::memcpy(states.block_key, block, kBlockSize);
      states.ready = true;
    }
  }
  OPENSSL_cleanse(block, sizeof block);
  return ready;
}

bool finish(EVP_MD_CTX* padded, const unsigned char* data, size_t size,
            unsigned char (&out)[kSha512DigestSize]) noexcept {
  unsigned int written = 0;
  return EVP_MD_CTX_copy_ex(states.work, padded) == 1 &&
         EVP_DigestUpdate(states.work, data, size) == 1 &&
         EVP_DigestFinal_ex(states.work, out, &written) == 1 && written == kSha512DigestSize;
}

}  // namespace

bool hmac_sha512(std::span<const unsigned char> key, std::span<const unsigned char> message,
                 unsigned char (&digest_out)[kSha512DigestSize]) noexcept {
  if (!allocate() || !use_key(key)) {
    return false;
  }
  unsigned char inner[kSha512DigestSize];
  const bool done = finish(states.inner, message.data(), message.size(), inner) &&
                    finish(states.outer, inner, sizeof inner, digest_out);
  OPENSSL_cleanse(inner, sizeof inner);
  return done;
}

}  // namespace auth
