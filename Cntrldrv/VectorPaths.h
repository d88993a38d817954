// Which vector instructions driver code may use where it runs. SSE registers
// are the kernel's own on x64; AVX registers only inside a save of the
// extended processor state, since the kernel saves none for a driver.
#pragma once

#include "wdm.h"

enum class VectorPaths { All, NoAvx };

#if defined(__x86_64__) || defined(__i386__)
#define KORALIN_X86 1
#endif

// As the kernel reports them (AVX2 only where the OS has the AVX state on),
// asked once: the period path consults them several times per period.
struct CpuFeatures {
    bool avx2 = ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) != FALSE;
    bool ssse3 = ExIsProcessorFeaturePresent(PF_SSSE3_INSTRUCTIONS_AVAILABLE) != FALSE;
};

inline const CpuFeatures& Cpu() {
    static const CpuFeatures cpu;
    return cpu;
}

// Whether code given these paths runs AVX instructions on this processor.
inline bool UsesAvx(VectorPaths paths) { return paths == VectorPaths::All && Cpu().avx2; }
