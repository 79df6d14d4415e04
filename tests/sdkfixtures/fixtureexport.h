/*
 * Exports a fixture's function under its unmangled C name.
 */
#pragma once

#include "sdkinterface.h"

#ifdef _WIN32
#define FIXTURE_EXPORT extern "C" __declspec(dllexport)
#else
#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))
#endif
