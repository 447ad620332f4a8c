#pragma once

// Marks a function to be built twice, for baseline x86-64 and for AVX2, with
// the copy chosen once when the program starts (an ifunc). The build never
// targets the machine it runs on, so this is how hot host loops use wider
// vectors. Under ThreadSanitizer the chooser would run before the
// sanitizer's runtime is ready and crash the program at load, so sanitized
// builds keep the baseline copy only.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define PELORIN_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#else
#define PELORIN_AVX2_CLONE
#endif
