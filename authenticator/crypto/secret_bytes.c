#include "crypto/hmac_sha512.h"

#include <string.h>

int auth_equal_bytes(const void *a, const void *b, size_t size) {
  const unsigned char *x = a;
  const unsigned char *y = b;
  unsigned char differ = 0;
  for (size_t i = 0; i < size; ++i) {
    differ |= (unsigned char)(x[i] ^ y[i]);
  }
  /* The compiler cannot see the value through the barrier, so it cannot
   * stop the loop at the first difference. */
  __asm__ __volatile__("" : "+r"(differ));
  return (int)((1u & (((unsigned)differ - 1u) >> 8)));
}

void auth_wipe(void *data, size_t size) {
  memset(data, 0, size);
  /* The barrier may read the memory, so the stores before it stay. */
  __asm__ __volatile__("" : : "r"(data) : "memory");
}
