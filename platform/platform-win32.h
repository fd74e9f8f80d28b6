// What the Windows platform file decides on its own and the tests check
// directly; nothing above platform/ uses it.
#ifndef DOVUVIDU_PLATFORM_PLATFORM_WIN32_H
#define DOVUVIDU_PLATFORM_PLATFORM_WIN32_H

#include <windows.h>

// Does a file with these attributes and reparse tag lead somewhere else?
// Junctions, symbolic links and mount points do: their tags are name
// surrogates. Deduplicated, WOF-compressed and cloud placeholder files and
// folders carry reparse points that do not, and are used as they are.
int IsRedirection(DWORD attributes, DWORD reparse_tag);

#endif  // DOVUVIDU_PLATFORM_PLATFORM_WIN32_H
