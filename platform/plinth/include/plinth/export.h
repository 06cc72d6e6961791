// Symbol visibility for the platform library: exported from the shared
// library, imported by its users (on Windows a DLL and its import library).
#pragma once

#if defined(_WIN32)
#if defined(PLINTH_BUILDING)
#define PLINTH_API __declspec(dllexport)
#else
#define PLINTH_API __declspec(dllimport)
#endif
#elif defined(PLINTH_BUILDING)
#define PLINTH_API __attribute__((visibility("default")))
#else
#define PLINTH_API
#endif
