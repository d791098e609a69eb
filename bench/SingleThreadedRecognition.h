#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Tesseract sizes its OpenMP pool when the library loads, long before main could set this,
// so the program restarts itself with it set.
inline void ensureSingleThreadedRecognition(char** argv)
{
    if (std::getenv("OMP_THREAD_LIMIT"))
        return;
    setenv("OMP_THREAD_LIMIT", "1", 1);
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "%s: could not restart with OMP_THREAD_LIMIT=1: ", argv[0]);
    std::perror(nullptr);
}
