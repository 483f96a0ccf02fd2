// The firmware's writable globals as the program loads them. A copy is taken during
// static initialisation, before any test runs, and every fixture built on SocTest puts
// it back before its test: a test then sees no state another test left behind, however
// the test program orders them or runs them in one process.
#pragma once

void firmware_globals_restore();
