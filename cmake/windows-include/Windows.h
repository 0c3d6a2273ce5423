// Some Boost headers spell it with a capital W, which a case-sensitive file system does not
// find among mingw's headers.
#pragma once
#include <windows.h>
