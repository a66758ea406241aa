// The WebView2 SDK's header includes <EventToken.h>; Debian's mingw-w64
// ships that header in lower case. This file bridges the name on a
// case-sensitive file system; it is on the include path of the Windows build
// only.
#pragma once
#include <eventtoken.h>
