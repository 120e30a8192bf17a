// What the files of the Win32 layer share: the Windows headers, stream set-up and open files.
#pragma once

#ifndef _CRT_SECURE_NO_WARNINGS
#define _CRT_SECURE_NO_WARNINGS  // getenv is the runtime's own view of the environment we want
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>

#include <cstdio>

namespace win32 {

// Puts standard input and output into the modes and buffering the program relies on; every
// function that touches them calls it first.
void prepare_streams();

}  // namespace win32

struct file {
    std::FILE* stream;
};
