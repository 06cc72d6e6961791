// Symbol visibility: the module is built with hidden visibility and exports
// only what a host uses.
#pragma once

#if defined(_WIN32)
// A DLL exports what is marked and nothing else, so internal helpers need
// no mark; a host imports the rest through the import library.
#if defined(RK_BUILDING_MODULE)
#define RK_EXPORT __declspec(dllexport)
#else
#define RK_EXPORT __declspec(dllimport)
#endif
#define RK_INTERNAL
#elif defined(RK_BUILDING_MODULE)
#define RK_EXPORT __attribute__((visibility("default")))
// Pins the module's own helpers to hidden visibility even where a template
// argument or an enclosing exported class would otherwise make them visible.
#define RK_INTERNAL __attribute__((visibility("hidden")))
#else
#define RK_EXPORT
#define RK_INTERNAL
#endif

// The project's own test suites reach private state through one declared
// accessor class, and only in the builds made for them. The installed
// headers define this empty.
#if defined(RK_TEST_HOOKS)
#define RK_TEST_FRIEND friend class RK_TEST_Access
#else
#define RK_TEST_FRIEND static_assert(true, "")
#endif
