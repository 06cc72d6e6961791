// Symbol visibility for the host services library: exported from the shared
// library, imported by its users (on Windows a DLL and its import library).
#pragma once

#if defined(_WIN32)
#if defined(RKHOST_BUILDING)
#define HK_API __declspec(dllexport)
#else
#define HK_API __declspec(dllimport)
#endif
#elif defined(RKHOST_BUILDING)
#define HK_API __attribute__((visibility("default")))
#else
#define HK_API
#endif

// printf-style argument checks where the compiler offers them (GCC, Clang,
// mingw-w64); MSVC has no such attribute.
#if defined(__GNUC__)
#define HK_PRINTF_FORMAT(formatIndex, firstArg) __attribute__((format(printf, formatIndex, firstArg)))
#else
#define HK_PRINTF_FORMAT(formatIndex, firstArg)
#endif
