#include "services/password_fingerprint.h"

#include <array>
#include <cstring>
#include <span>

#include "crypto/hmac_sha512.h"
#include "services/hmac_sha512.h"

namespace auth {

namespace {

constexpr size_t kDigestSize = kSha512DigestSize;
constexpr size_t kHexSize = 2 * kDigestSize;

using Hex = std::array<char, kHexSize>;

// The bytes of a text or bytes value, or an exception naming `what`.
AUTH_COLD int not_text_or_bytes(Borrowed value, const char* what) noexcept {
  PyErr_Format(PyExc_TypeError, "password fingerprint: the %s must be str or bytes, not %.200s",
               what, Py_TYPE(value)->tp_name);
  return -1;
}

int bytes_of(Borrowed value, const char* what, std::span<const unsigned char>& bytes) noexcept {
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) {
      return -1;
    }
    bytes = {reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(size)};
    return 0;
  }
  if (PyBytes_Check(value)) {
    bytes = {reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(value.get())),
             static_cast<size_t>(PyBytes_GET_SIZE(value.get()))};
    return 0;
  }
  return not_text_or_bytes(value, what);
}

// "00" to "ff": each byte of the digest becomes its two digits at once.
constexpr auto kHexPairs = [] {
  std::array<std::array<char, 2>, 256> pairs{};
  constexpr char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < 256; ++i) {
    pairs[i] = {digits[i >> 4], digits[i & 0x0f]};
  }
  return pairs;
}();

int compute(Borrowed key, Borrowed stored_hash, Hex& hex) noexcept {
  std::span<const unsigned char> key_bytes;
  std::span<const unsigned char> hash_bytes;
  if (bytes_of(key, "key", key_bytes) < 0) {
    return -1;
  }
  if (bytes_of(stored_hash, "stored password hash", hash_bytes) < 0) {
    return -1;
  }
  unsigned char digest[kDigestSize];
  if (!hmac_sha512(key_bytes, hash_bytes, digest)) {
    PyErr_SetString(PyExc_RuntimeError, "password fingerprint: HMAC-SHA512 failed");
    return -1;
  }
  for (size_t i = 0; i < kDigestSize; ++i) {
    std::memcpy(&hex[2 * i], kHexPairs[digest[i]].data(), 2);
  }
  auth_wipe(digest, sizeof digest);
  return 0;
}

}  // namespace

Ref password_fingerprint(Borrowed key, Borrowed stored_hash) noexcept {
  Hex hex;
  if (compute(key, stored_hash, hex) < 0) {
    return Ref();
  }
  // Hexadecimal digits are ASCII: the text is made without decoding them.
  Ref text = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(hex.size()), 127));
  if (text) {
    std::memcpy(PyUnicode_DATA(text.get()), hex.data(), hex.size());
  }
  return text;
}

int fingerprint_matches(Borrowed key, Borrowed stored_hash, Borrowed claim) noexcept {
  Hex expected;
  if (compute(key, stored_hash, expected) < 0) {
    return -1;
  }
  if (!PyUnicode_Check(claim)) {
    return 0;
  }
  Py_ssize_t size = 0;
  const char* given = PyUnicode_AsUTF8AndSize(claim, &size);
  if (given == nullptr) {
    // A text with a lone surrogate has no UTF-8 form, and is no fingerprint.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
      return -1;
    }
    PyErr_Clear();
    return 0;
  }
  // The length of a fingerprint is no secret; its content is compared in
  // constant time, since the claim comes from whoever holds the token.
  if (static_cast<size_t>(size) != expected.size()) {
    return 0;
  }
  return auth_equal_bytes(given, expected.data(), expected.size());
}

}  // namespace auth
