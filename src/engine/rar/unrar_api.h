// The UnRAR library's C interface, included only by the files of this folder.
#pragma once

// The header picks its Unix type names under this macro.
#ifndef _UNIX
#define _UNIX
#endif
#include <dll.hpp>
