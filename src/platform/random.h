// Cryptographic random bytes from the kernel (getrandom).
#pragma once

#include <cstddef>

#include "types/error.h"

namespace zok {

// Fills buf with n random bytes; blocks only until the kernel's pool is
// initialised. An error carries the system's message.
Result<void> random_bytes(void* buf, size_t n);

}  // namespace zok
