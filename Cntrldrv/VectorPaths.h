// Which vector instructions driver code may use where it runs. SSE registers
// are the kernel's own on x64; AVX registers only inside a save of the
// extended processor state, since the kernel saves none for a driver.
#pragma once

enum class VectorPaths { All, NoAvx };

#if defined(__x86_64__) || defined(__i386__)
#define KORALIN_X86 1
#endif

struct CpuFeatures {
#ifdef KORALIN_X86
    bool avx2 = __builtin_cpu_supports("avx2");
    bool ssse3 = __builtin_cpu_supports("ssse3");
#else
    bool avx2 = false;
    bool ssse3 = false;
#endif
};

inline const CpuFeatures& Cpu() {
    static const CpuFeatures cpu;
    return cpu;
}

// Whether code given these paths runs AVX instructions on this processor.
inline bool UsesAvx(VectorPaths paths) { return paths == VectorPaths::All && Cpu().avx2; }
