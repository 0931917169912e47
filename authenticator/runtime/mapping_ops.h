// The dictionary methods the operations call on the caller's payloads, on
// decoded claims and on display data. A plain `dict` is served directly by the
// C API, which does exactly what its methods do; any other mapping has its
// methods looked up by name and called.
#pragma once

#include "runtime/ref.h"

namespace auth {

// mapping.pop(key, fallback)
[[nodiscard]] Ref pop_entry(Borrowed mapping, PyObject* key, Borrowed fallback) noexcept;

// mapping.get(key, fallback)
[[nodiscard]] Ref get_entry(Borrowed mapping, PyObject* key, Borrowed fallback) noexcept;

// mapping.pop(key, {}) and mapping.get(key, {}): the new dictionary is made
// only when it is needed.
[[nodiscard]] Ref pop_entry_or_new_dict(Borrowed mapping, PyObject* key) noexcept;
[[nodiscard]] Ref get_entry_or_new_dict(Borrowed mapping, PyObject* key) noexcept;

// target.update(source), its answer dropped: 0, or -1 with an exception set.
[[nodiscard]] int update_from(Borrowed target, Borrowed source) noexcept;

}  // namespace auth
