// The module's imports, made as `from MODULE import NAME` or `import MODULE`
// would make them from inside the module.
#pragma once

#include "runtime/ref.h"

namespace auth {

class Importer {
 public:
  explicit Importer(Borrowed globals) noexcept : globals_(globals) {}

  // __import__(module, globals, None, from_list, 0): the module itself, or
  // with `from_name` its attribute of that name.
  [[nodiscard]] Ref import(const char* module, const char* from_name) noexcept;

 private:
  Borrowed globals_;
  Ref import_function_;  // the builtin __import__, taken at the first import
};

}  // namespace auth
