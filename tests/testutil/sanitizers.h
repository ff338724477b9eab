// Whether this test binary was built with AddressSanitizer or
// ThreadSanitizer. Tests skip under them what the sanitizers distort (time
// on very large data, resident memory) or what only the shipped build can
// show (the package made from the build's binaries).
#pragma once

namespace meshgather::testing {

#ifdef MESHGATHER_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace meshgather::testing
